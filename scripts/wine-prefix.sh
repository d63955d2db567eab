#!/usr/bin/env bash
# Creates the project's Wine prefix (64-bit, so that 32-bit and 64-bit
# programs share it) once, inside the build tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${KAV_WINEPREFIX:-$root/build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "== creating the Wine prefix $WINEPREFIX (once, about 10 s)"
  mkdir -p "$WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -w
fi

# Claim every COM number in the registry, so that Wine never maps one to a
# real serial device of this machine (scripts/wine-ports.sh). Also done to an
# existing prefix; a server that runs must restart for the claims to count.
source "$root/scripts/wine-ports.sh"
kav_preload
if kav_register_ports; then
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # One start with the claims in place rewrites the com links.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
fi
kav_strip_real_ports
