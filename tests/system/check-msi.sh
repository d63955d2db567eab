#!/usr/bin/env bash
# The MSI package, first as built (the runtime at most 10 MB, no debug file
# in it, the debug symbols in their archive beside it, one upgrade code, an
# upgrade range that includes its own version), then for real under Wine's
# msiexec, twice: in a fresh prefix made for the test, and in a copy of the
# project's prefix (an install leaves a service, files and settings that the
# other tests must not see). In each, the package as tills have it today
# (one feature, the SDK and the debug files included) installs with PORTS;
# the new package upgrades it in place with the deployer's properties and
# keeps the settings; the service serves the printer simulator's port with
# its path quoted, the examples (32-bit and 64-bit) read the status through
# the installed DLLs, the metrics endpoint answers where METRICS says and the
# trace log fills the log folder; a repair restores deleted files; the same
# version rebuilt upgrades in place; ADDLOCAL=SDK adds the SDK; an uninstall
# leaves no file, no empty folder, no service and no event source but the
# settings and the logs, and REMOVESETTINGS=1 takes the settings too.
#   check-msi.sh SOURCE_DIR WIN32_BUILD WIN64_BUILD
set -euo pipefail
src=$1 b32=$2 b64=$3
port=COM9
work=$b32/msi-test
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -nE 's/^project\(KavLoif VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1.\2.\3/p' "$src/CMakeLists.txt")
previous=$(awk -F. '{ if ($3 > 0) printf "%d.%d.%d", $1, $2, $3 - 1;
                      else if ($2 > 0) printf "%d.%d.99", $1, $2 - 1; else printf "%d.99.99", $1 - 1 }' <<<"$version")
export KAV_WIN32_BUILD=$b32 KAV_WIN64_BUILD=$b64
bash "$src/tests/system/msi/previous-package.sh" "$src" "$b32" "$b64" "$previous" "$work/previous.msi" \
  >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package $previous (the previous layout)"; }
bash "$src/scripts/package.sh" --no-build "$work/new.msi" >>"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "package"; }
bash "$src/scripts/package.sh" --no-build "$work/rebuilt.msi" >>"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "package (rebuilt)"; }

# -- The package as built.
size=$(stat -c %s "$work/new.msi")
[ "$size" -le $((10 * 1024 * 1024)) ] || fail "the package is $size bytes, over 10 MB"
table() { msiinfo export "$1" "$2" | tail -n +4 | tr -d '\r'; }
! table "$work/new.msi" File | cut -f3 | grep -E '\.debug$' || fail "debug files in the package"
symbols=$(tar tJf "$work/new-debug-symbols.tar.xz" | sed 's|^\./||' | grep -E '\.debug$' | sort | tr '\n' ' ')
expected="bin/.debug/KavLoif.dll.debug bin/.debug/KavStmMon.exe.debug bin/.debug/kavblock.exe.debug"
expected+=" bin/.debug/kavprofile.exe.debug bin/.debug/kavstat.exe.debug x64/bin/.debug/KavLoif.dll.debug"
expected+=" x64/bin/.debug/kavblock.exe.debug x64/bin/.debug/kavprofile.exe.debug x64/bin/.debug/kavstat.exe.debug "
[ "$symbols" = "$expected" ] || fail "the symbols archive holds: $symbols"
code=$(table "$work/new.msi" Property | sed -n 's/^UpgradeCode\t//p')
[ "$code" = "$(tr a-f A-F <<<"$code")" ] || fail "the UpgradeCode property is not upper case: $code"
table "$work/new.msi" Upgrade | grep -qxF "$code"$'\t0.0.0\t'"$version"$'\t\t769\t\tOLDERFOUND' \
  || { table "$work/new.msi" Upgrade; fail "no upgrade range up to $version included, for $code"; }
[ "$(table "$work/new.msi" Property | sed -n 's/^ProductCode\t//p')" != \
  "$(table "$work/rebuilt.msi" Property | sed -n 's/^ProductCode\t//p')" ] || fail "the rebuild has the same ProductCode"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
source "$src/scripts/wine-ports.sh"
kav_preload
cleanup() {
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
}
trap cleanup EXIT

settings='HKLM\Software\KAVRO\ZU ORB'  # as the 32-bit monitor and reg.exe see it
service_key='HKLM\SYSTEM\CurrentControlSet\Services\KavStmMon'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KavStmMon'
winpath() { echo "Z:${1//\//\\}"; }
msi() {  # what, msiexec arguments...
  local what=$1; shift
  timeout 240 wine msiexec "$@" /qn /l*v "$(winpath "$work/$what.log")" </dev/null >/dev/null 2>&1 \
    || { tail -n 40 "$work/$what.log" 2>/dev/null | iconv -f utf-16 -t utf-8 2>/dev/null; fail "msiexec $what"; }
}
service_state() { wine sc query KavStmMon 2>/dev/null | sed -nE 's/.*STATE *: *[0-9]+ +([A-Z_]+).*/\1/p'; }
wait_running() {
  for _ in $(seq 1 100); do [ "$(service_state)" = RUNNING ] && return 0; sleep 0.1; done
  fail "the service is not running ($(service_state))"
}
reg_value() {  # key, value[, /reg:64]: its data as reg.exe prints it
  wine reg query "$1" /v "$2" ${3:-} 2>/dev/null | tr -d '\r' | sed -nE "s/^ +$2 +REG_[A-Z_]+ +(.*)$/\1/p"
}
# The KavLoif entries of the uninstall list: one version a line.
installed_versions() {
  wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null \
    | grep -A3 'DisplayName *REG_SZ *KavLoif' | sed -nE 's/.*DisplayVersion +REG_SZ +([0-9.]+).*/\1/p' | tr -d '\r'
}
# An application built from examples/ beside an installed DLL reads the
# printer's status through the service.
reads_status() {  # example exe, installed DLL
  local app="$WINEPREFIX/drive_c/kavapp"
  rm -rf "$app"; mkdir -p "$app"
  cp "$1" "$app/example.exe"; cp "$2" "$app/KavLoif.dll"
  local out; out=$(timeout 60 wine 'C:\kavapp\example.exe' "$port" </dev/null 2>&1) || { echo "$out"; fail "example on $2"; }
  grep -q "VQLGetStatus($port) = 0" <<<"$out" || { echo "$out"; fail "no status through $2"; }
  rm -rf "$app"
}
# Wine's msiexec deletes the files as soon as the service reports it has
# stopped, while its process may still be ending, and then leaves the exe it
# could not delete (Windows Installer waits for it or replaces it at the next
# start). So the service is stopped and its process gone before the uninstall.
stop_service() {
  wine sc stop KavStmMon >/dev/null 2>&1 || true
  for _ in $(seq 1 150); do
    if [ "$(service_state)" != RUNNING ] && [ "$(service_state)" != STOP_PENDING ] &&
       ! pgrep -f 'KAVRO.KavLoif.bin.KavStmMon' >/dev/null; then return 0; fi
    sleep 0.1
  done
  fail "the service did not stop ($(service_state))"
}
# The service's command line, its path quoted (it holds blanks).
quoted_image_path() {  # after what
  local image; image=$(reg_value "$service_key" ImagePath)
  [ "$image" = "\"C:\\Program Files (x86)\\KAVRO\\KavLoif\\bin\\KavStmMon.exe\" --service" ] \
    || fail "after the $1, the service's ImagePath is $image"
}
free_tcp_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
serves_metrics() {  # port
  python3 - "$1" <<'PY' || fail "no metrics on 127.0.0.1:$1"
import sys, time, urllib.request
for _ in range(100):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=2) as r:
            if r.status == 200 and r.read():
                sys.exit(0)
    except OSError:
        pass
    time.sleep(0.1)
sys.exit(1)
PY
}

runtime_files="bin/KavLoif.dll bin/KavStmMon.exe bin/kavstat.exe bin/kavblock.exe bin/kavprofile.exe
  share/KavLoif/profiles/model-printer.prof x64/bin/KavLoif.dll x64/bin/kavstat.exe x64/bin/kavblock.exe
  x64/bin/kavprofile.exe share/doc/KavLoif/LICENSE doc/README.md doc/monitor.md doc/using-the-library.md"
sdk_files="include/KavLoif.h include/KavLoifStatus.h include/KavLoifProfile.h include/kavloif-stock/model-printer.h
  lib/libKavLoif.dll.a lib/KavLoif.lib lib/KavLoif.def lib/libKavLoifProfile.a lib/libKavLoifStatus.a
  lib/cmake/KavLoif/KavLoifConfig.cmake lib/pkgconfig/kavloif.pc share/KavLoif/cmake/toolchain-i686.cmake
  x64/lib/libKavLoif.dll.a x64/lib/KavLoif.lib x64/lib/libKavLoifProfile.a x64/lib/cmake/KavLoif/KavLoifConfig.cmake
  x64/lib/pkgconfig/kavloif.pc x64/include/KavLoif.h dotnet/KavLoif.Net.dll"
has_all() {  # what, files...
  local what=$1 f; shift
  for f in "$@"; do [ -f "$dir/$f" ] || fail "$what: not installed: $f"; done
}
has_none() {  # what, files...
  local what=$1 f; shift
  for f in "$@"; do [ ! -e "$dir/$f" ] || fail "$what: installed: $f"; done
}

# One prefix through the whole life of an install.
#   scenario NAME LOGFOLDER   (LOGFOLDER: a Windows path, or empty for the default)
scenario() {
  local name=$1 logfolder=$2
  dir="$WINEPREFIX/drive_c/Program Files (x86)/KAVRO/KavLoif"
  local kavro="$WINEPREFIX/drive_c/Program Files (x86)/KAVRO" data="$WINEPREFIX/drive_c/ProgramData/KAVRO"
  local logwin=${logfolder:-'C:\ProgramData\KAVRO\KavLoif\log'}
  local logdir="$WINEPREFIX/drive_c/$(tr '\\' / <<<"${logwin#C:\\}")"
  local mport; mport=$(free_tcp_port)

  # What a till has today: every file, one feature.
  msi "$name-previous" /i "$(winpath "$work/previous.msi")" PORTS=$port
  # shellcheck disable=SC2086
  has_all previous $runtime_files $sdk_files bin/.debug/KavLoif.dll.debug x64/bin/.debug/KavStmMon.exe.debug
  [ "$(reg_value "$settings" Ports)" = "$port" ] || fail "Ports is '$(reg_value "$settings" Ports)'"
  wait_running

  # The upgrade: no PORTS given, the settings stay, the deployer's ones
  # join them, one product of the new version, the runtime only.
  wine reg add "$settings" /v MaxBinFile /t REG_DWORD /d 2 /f >/dev/null 2>&1
  msi "$name-upgrade" /i "$(winpath "$work/new.msi")" METRICS=127.0.0.1:$mport TRACELEVEL=0x110 \
    ${logfolder:+"LOGFOLDER=$logfolder"}
  [ "$(reg_value "$settings" Ports)" = "$port" ] || fail "the upgrade lost Ports ('$(reg_value "$settings" Ports)')"
  [ "$(reg_value "$settings" MaxBinFile)" = 0x2 ] || fail "the upgrade lost MaxBinFile"
  [ "$(reg_value "$settings" MetricsAddress)" = "127.0.0.1:$mport" ] || fail "MetricsAddress: $(reg_value "$settings" MetricsAddress)"
  [ "$(reg_value "$settings" LogLevel)" = 0x110 ] || fail "LogLevel: $(reg_value "$settings" LogLevel)"
  [ "$(reg_value "$settings" LogPath)" = "$logwin\\" ] || fail "LogPath: '$(reg_value "$settings" LogPath)', not '$logwin\\'"
  [ "$(reg_value "$settings" LogPath /reg:64)" = "$logwin\\" ] || fail "LogPath (64-bit view): $(reg_value "$settings" LogPath /reg:64)"
  [ "$(reg_value "$settings" LogLevel /reg:64)" = 0x110 ] || fail "LogLevel (64-bit view): $(reg_value "$settings" LogLevel /reg:64)"
  [ -d "$logdir" ] || fail "no log folder $logdir"
  [ "$(installed_versions)" = "$version" ] || fail "installed versions after the upgrade: $(installed_versions)"
  # shellcheck disable=SC2086
  has_all runtime $runtime_files
  # shellcheck disable=SC2086
  has_none runtime $sdk_files include lib x64/lib bin/.debug x64/bin/.debug x64/bin/KavStmMon.exe
  wait_running
  quoted_image_path upgrade
  wine reg query "$source_key" /v EventMessageFile 2>/dev/null | grep -qi 'KavStmMon.exe' || fail "no event source"
  wine reg query "$source_key" /v TypesSupported 2>/dev/null | grep -q 0x7 || fail "event types"
  reads_status "$b32/bin/example_c.exe" "$dir/bin/KavLoif.dll"
  reads_status "$b64/bin/example_c.exe" "$dir/x64/bin/KavLoif.dll"
  # The service traces the port traffic into the log folder.
  [ -s "$logdir/KavStmMon.log" ] || fail "the service wrote no trace log into $logdir ($(ls "$logdir"))"
  serves_metrics "$mport"

  # A repair puts back what went missing (REINSTALLMODE as msiexec /fvamus
  # sets it; Wine's msiexec refuses /f with a package path).
  rm -f "$dir/bin/kavstat.exe" "$dir/x64/bin/KavLoif.dll"
  msi "$name-repair" /i "$(winpath "$work/new.msi")" REINSTALL=ALL REINSTALLMODE=vamus
  has_all repair bin/kavstat.exe x64/bin/KavLoif.dll
  wait_running
  quoted_image_path repair

  # The same version rebuilt (another ProductCode) replaces it: one entry.
  msi "$name-rebuilt" /i "$(winpath "$work/rebuilt.msi")"
  [ "$(installed_versions)" = "$version" ] || fail "installed versions after the rebuild: $(installed_versions | tr '\n' ' ')"
  # shellcheck disable=SC2086
  has_all rebuilt $runtime_files
  wait_running
  quoted_image_path rebuild
  [ "$(reg_value "$settings" LogPath)" = "$logwin\\" ] || fail "the rebuild moved LogPath: $(reg_value "$settings" LogPath)"

  # A developer adds the SDK.
  msi "$name-sdk" /i "$(winpath "$work/rebuilt.msi")" ADDLOCAL=SDK
  # shellcheck disable=SC2086
  has_all sdk $sdk_files $runtime_files
  wait_running

  stop_service
  msi "$name-uninstall" /x "$(winpath "$work/rebuilt.msi")"
  [ ! -e "$kavro" ] || fail "left after the uninstall: $(find "$kavro" | head -n 20)"
  local left; left=$(find "$data" "$logdir" -mindepth 0 \( -type d -empty -o -type f ! -name '*.log' \) 2>/dev/null || true)
  [ -z "$left" ] || fail "left after the uninstall: $left"
  [ -z "$(service_state)" ] || fail "the service is still there"
  ! wine reg query "$source_key" >/dev/null 2>&1 || fail "the event source is still registered"
  [ "$(reg_value "$settings" Ports)" = "$port" ] || fail "the uninstall took the settings"

  # Asked to, an uninstall takes the settings as well.
  msi "$name-reinstall" /i "$(winpath "$work/new.msi")"
  wait_running
  stop_service
  msi "$name-purge" /x "$(winpath "$work/new.msi")" REMOVESETTINGS=1
  ! wine reg query "$settings" >/dev/null 2>&1 || fail "REMOVESETTINGS=1 left the settings"
  ! wine reg query "$settings" /reg:64 >/dev/null 2>&1 || fail "REMOVESETTINGS=1 left the 64-bit view's settings"
  [ ! -e "$kavro" ] || fail "left after the purge: $(find "$kavro" | head -n 20)"
  echo "msi ($name): installed $previous, upgraded to $version, served, repaired, rebuilt, added the SDK, uninstalled"
}

# A fresh prefix, as a till's Windows is before anything is installed.
export WINEPREFIX=$work/fresh-prefix
KAV_WINEPREFIX=$WINEPREFIX bash "$src/scripts/wine-prefix.sh" >"$work/fresh-prefix.log" 2>&1 \
  || { cat "$work/fresh-prefix.log"; fail "the fresh prefix"; }
scenario fresh ""
cleanup

# The project's prefix, with a log folder of the deployer's choosing (a
# space in it, no trailing backslash).
export WINEPREFIX=$work/prefix
cp -a "${KAV_WINEPREFIX:-$src/build/wineprefix}" "$WINEPREFIX"
scenario project 'C:\shop logs\kavloif'
