#!/usr/bin/env bash
# check_package.sh <CPackConfig.cmake>: builds both packages into a scratch
# folder and checks them; prints what failed and exits 1 on the first fault.
set -euo pipefail

config=$1
scratch=$(mktemp -d /tmp/brindle-package.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

id=com.brindle.trellis
sizes=(16 22 24 32 48 64 128 256 512)
# What both packages hold, below their prefix.
expected=(bin/brindle share/applications/$id.desktop share/metainfo/$id.metainfo.xml
  share/icons/hicolor/scalable/apps/$id.svg share/doc/brindle/copyright share/doc/brindle/changelog.gz
  share/man/man1/brindle.1.gz share/lintian/overrides/brindle)
for s in "${sizes[@]}"; do expected+=("share/icons/hicolor/${s}x${s}/apps/$id.png"); done

cpack --config "$config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
deb=$(ls "$scratch"/out/brindle_*_*.deb)
tgz=$(ls "$scratch"/out/brindle-*-Linux.tar.gz)

# The .deb: files under /usr, nothing else of the build, dependencies from
# the libraries the program links and the one it loads (libcurl4).
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$scratch/deb.list"
for f in "${expected[@]}"; do grep -qx "usr/$f" "$scratch/deb.list" || fail "the .deb lacks usr/$f"; done
[ "$(wc -l <"$scratch/deb.list")" -eq "${#expected[@]}" ] || { cat "$scratch/deb.list"; fail "the .deb holds other files"; }
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqt6webenginecore6 libqt6webenginecore6-bin libqt6widgets6 libsqlite3-0 libssl3 qt6-qpa-plugins \
  qt6-translations-l10n libcurl4; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = brindle ] || fail "package name"
# The copyright file is machine-readable (DEP-5).
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/brindle/copyright >"$scratch/copyright"
head -1 "$scratch/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright file is not machine-readable: $(head -1 "$scratch/copyright")"
grep -qx 'Files: \*' "$scratch/copyright" || fail "the copyright file has no Files: * paragraph"

# Debian's own checker finds no error and no warning; a tag the package
# overrides must say why in a comment right above it.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 \
  || { cat "$scratch/lintian.log" >&2; fail "lintian"; }
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/brindle >"$scratch/overrides"
awk '/^#/ { said = 1; next } /^[[:space:]]*$/ { said = 0; next } !said { print; bad = 1 } END { exit bad }' \
  "$scratch/overrides" >&2 || fail "a lintian override without a comment that explains it"

# The tarball: one folder with the same files.
tar tzf "$tgz" | grep -v '/$' | sort >"$scratch/tgz.list"
top=$(head -1 "$scratch/tgz.list" | cut -d/ -f1)
for f in "${expected[@]}" share/brindle/release-files; do grep -qx "$top/$f" "$scratch/tgz.list" || fail "the tarball lacks $top/$f"; done
[ "$(wc -l <"$scratch/tgz.list")" -eq "$((${#expected[@]} + 1))" ] || { cat "$scratch/tgz.list"; fail "the tarball holds other files"; }
# Its list of shipped files names exactly what it holds, folders included,
# so that an update can tell the user's own files from the program's.
tar tzf "$tgz" | sed "s|^$top/||; s|/\$||" | grep -v "^$top\$" | grep -v '^$' | LC_ALL=C sort >"$scratch/tgz.names"
tar xzf "$tgz" -O "$top/share/brindle/release-files" | LC_ALL=C sort >"$scratch/release-files"
diff "$scratch/tgz.names" "$scratch/release-files" >&2 || fail "the release's file list differs from the tarball"

# Installed into a scratch root; the entry and the metainfo validate.
root=$scratch/root
dpkg -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" || fail "appstreamcli validate"
for s in "${sizes[@]}"; do
  file "$root/usr/share/icons/hicolor/${s}x${s}/apps/$id.png" | grep -q "PNG image data, $s x $s," || fail "icon ${s}x${s}"
done
wmclass=$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/$id.desktop")

# The tarball unpacked somewhere else entirely.
mkdir -p "$scratch/elsewhere/deeper"
tar xzf "$tgz" -C "$scratch/elsewhere/deeper"

# Starts `bin` under its own display and data folders, waits for its main
# window, checks the window's class against the desktop entry, then ends it
# with SIGTERM, which must give exit code 0.
start_and_stop() {
  local bin=$1 name=$2 home=$scratch/home-$2
  mkdir -p "$home"/{data,state,config,cache,runtime}
  chmod 700 "$home/runtime"
  env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
    QTWEBENGINE_DISABLE_SANDBOX=1 QT_QUICK_BACKEND=software QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu \
    QT_QPA_PLATFORM=xcb BRINDLE_INSTANCE_KEY="package-$name-$$" LANG=C.UTF-8 \
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
      "$1" >"$2/program.log" 2>&1 & app=$!
      win=$(timeout 60 xdotool search --sync --onlyvisible --name "^Brindle$" | head -1) || { echo "no window" >&2; kill -9 $app; exit 3; }
      xprop -id "$win" WM_CLASS >"$2/wmclass"
      kill -TERM $app
      wait $app' _ "$bin" "$home" &
  pids+=($!)
  local rc=0
  wait $! || rc=$?
  [ "$rc" -eq 0 ] || { cat "$home/program.log" >&2 || true; fail "$name: the program did not come up and end with 0 (rc $rc)"; }
  grep -q "\"$wmclass\"" "$home/wmclass" || fail "$name: window class $(cat "$home/wmclass") is not $wmclass"
  [ -d "$home/data/$id/webview" ] || fail "$name: no web view storage in the data folder"
  [ "$(stat -c %a "$home/data/$id/webview")" = 700 ] || fail "$name: the web view storage is not 0700"
}
start_and_stop "$root/usr/bin/brindle" deb
start_and_stop "$scratch/elsewhere/deeper/$top/bin/brindle" tarball
echo "packages: $(basename "$deb"), $(basename "$tgz"): ok"
