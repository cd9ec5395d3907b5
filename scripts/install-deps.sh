#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Skips apt entirely when everything is present already, so repeated runs are quick.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libsqlite3-dev libssl-dev libcurl4-openssl-dev
  libbrotli-dev brotli gperf libicu-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webchannel6 libqt6svg6 qt6-translations-l10n
  xvfb xauth openbox trayer xdotool x11-utils libgl1-mesa-dri fonts-dejavu-core fonts-wqy-microhei
  dbus ca-certificates openssl
  dosfstools
  zlib1g-dev minisign
  librsvg2-bin desktop-file-utils appstream dpkg-dev file lintian
  at-spi2-core python3-gi gir1.2-atspi-2.0
)
# The end-to-end tests run on Node.js. A machine that has node already keeps
# it: its node may come with its own npm, which Debian's npm conflicts with.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
