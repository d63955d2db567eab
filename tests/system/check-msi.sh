#!/usr/bin/env bash
# The MSI package for real under Wine's msiexec, in a copy of the project's
# prefix (an install leaves a service, files and settings that the other
# tests must not see): it installs with PORTS, the service serves the
# printer simulator's port, the examples (32-bit and 64-bit) read the status
# through the installed DLLs, an upgrade to a higher version keeps the
# settings, an uninstall leaves no file, no service and no event source but
# the settings, and REMOVESETTINGS=1 takes those too.
#   check-msi.sh SOURCE_DIR WIN32_BUILD WIN64_BUILD
set -euo pipefail
src=$1 b32=$2 b64=$3
port=COM9
work=$b32/msi-test
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAIL: $*"; exit 1; }

version=$(sed -nE 's/^project\(KavLoif VERSION ([0-9]+)\.([0-9]+)\.([0-9]+).*/\1.\2.\3/p' "$src/CMakeLists.txt")
higher=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
export KAV_WIN32_BUILD=$b32 KAV_WIN64_BUILD=$b64
bash "$src/scripts/package.sh" --no-build "$work/old.msi" >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package"; }
KAV_PACKAGE_VERSION=$higher bash "$src/scripts/package.sh" --no-build "$work/new.msi" >>"$work/package.log" 2>&1 \
  || { cat "$work/package.log"; fail "package $higher"; }

export WINEPREFIX=$work/prefix
cp -a "${KAV_WINEPREFIX:-$src/build/wineprefix}" "$WINEPREFIX"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
source "$src/scripts/wine-ports.sh"
kav_preload
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

dir="$WINEPREFIX/drive_c/Program Files (x86)/KAVRO/KavLoif"
settings='HKLM\Software\KAVRO\ZU ORB'  # as the 32-bit monitor and reg.exe see it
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
ports_value() { wine reg query "$settings" /v Ports 2>/dev/null | sed -nE 's/.*Ports +REG_SZ +(.*)\r?$/\1/p' | tr -d '\r'; }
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

msi install /i "$(winpath "$work/old.msi")" PORTS=$port
for f in bin/KavLoif.dll bin/KavStmMon.exe bin/kavstat.exe bin/kavblock.exe bin/kavprofile.exe lib/libKavLoif.dll.a \
         include/KavLoif.h include/KavLoifProfile.h lib/cmake/KavLoif/KavLoifConfig.cmake lib/pkgconfig/kavloif.pc \
         share/KavLoif/profiles/model-printer.prof x64/bin/KavLoif.dll x64/lib/libKavLoif.dll.a \
         x64/lib/cmake/KavLoif/KavLoifConfig.cmake x64/lib/pkgconfig/kavloif.pc doc/README.md doc/monitor.md; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
[ "$(ports_value)" = "$port" ] || fail "Ports is '$(ports_value)'"
wait_running
wine reg query "$source_key" /v EventMessageFile 2>/dev/null | grep -qi 'KavStmMon.exe' || fail "no event source"
wine reg query "$source_key" /v TypesSupported 2>/dev/null | grep -q 0x7 || fail "event types"
reads_status "$b32/bin/example_c.exe" "$dir/bin/KavLoif.dll"
reads_status "$b64/bin/example_c.exe" "$dir/x64/bin/KavLoif.dll"

# The upgrade: no PORTS given, the settings stay, one product of the new version.
wine reg add "$settings" /v TraceLevel /t REG_DWORD /d 0 /f >/dev/null 2>&1
msi upgrade /i "$(winpath "$work/new.msi")"
[ "$(ports_value)" = "$port" ] || fail "the upgrade lost Ports ('$(ports_value)')"
wine reg query "$settings" /v TraceLevel >/dev/null 2>&1 || fail "the upgrade lost TraceLevel"
versions=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s 2>/dev/null \
  | grep -A3 'DisplayName *REG_SZ *KavLoif' | sed -nE 's/.*DisplayVersion +REG_SZ +([0-9.]+).*/\1/p' | tr -d '\r')
[ "$versions" = "$higher" ] || fail "installed versions after the upgrade: $versions"
wait_running
reads_status "$b32/bin/example_c.exe" "$dir/bin/KavLoif.dll"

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
stop_service
msi uninstall /x "$(winpath "$work/new.msi")"
left=$(find "$dir" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "files left: $left"
[ -z "$(service_state)" ] || fail "the service is still there"
! wine reg query "$source_key" >/dev/null 2>&1 || fail "the event source is still registered"
[ "$(ports_value)" = "$port" ] || fail "the uninstall took the settings"

# Asked to, an uninstall takes the settings as well.
msi reinstall /i "$(winpath "$work/new.msi")"
msi purge /x "$(winpath "$work/new.msi")" REMOVESETTINGS=1
! wine reg query "$settings" >/dev/null 2>&1 || fail "REMOVESETTINGS=1 left the settings"
echo "msi: installed, served, upgraded ($version to $higher), uninstalled"
