#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's own prefix.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX=${KAV_WINEPREFIX:-$here/build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=d;mshtml=d}
# The modem-line shim and the printer simulator's directory (scripts/wine-ports.sh).
source "$here/scripts/wine-ports.sh"
kav_preload
exec wine "$@"
