#!/usr/bin/env bash
# Starts (and warms) or stops the wine server of the project's prefix.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${KAV_WINEPREFIX:-$here/build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
case "$1" in
  start)
    wineserver -p5 </dev/null >/dev/null 2>&1
    # The first program pays the cold start; later ones start warm.
    timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
    exit 0 ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1
    exit 0 ;;
esac
