#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset app >/dev/null
cmake --build --preset app -j "$(nproc)"
if [ ! -x build/app/app/brindle ]; then
  echo "The desktop program is not part of this build yet; only the engine and its tests are." >&2
  exit 1
fi
# The web engine's sandbox cannot run as root; only then is it switched off.
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi
exec build/app/app/brindle "$@"
