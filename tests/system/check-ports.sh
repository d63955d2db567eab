#!/usr/bin/env bash
# The prefix's serial ports while the system tests run: every COM number is
# claimed in the registry, no com link leads to a real serial device, and
# each of the printer simulator's ports leads to its pty.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${KAV_WINEPREFIX:-$here/build/wineprefix}
source "$here/scripts/wine-ports.sh"
status=0
fail() { echo "FAIL: $*"; status=1; }

kav_ports_registered || fail "HKLM\\Software\\Wine\\Ports does not claim COM1 to COM255"
for link in "$WINEPREFIX"/dosdevices/com*; do
  [ -L "$link" ] || continue
  case "$(readlink "$link")" in
    /dev/ttyS* | /dev/ttyUSB* | /dev/ttyACM*) fail "$(basename "$link") -> $(readlink "$link")" ;;
  esac
done
for p in $KAV_SIM_PORTS; do
  [ "$(readlink "$WINEPREFIX/dosdevices/${p,,}")" = "$KAV_PTY_DIR/$p" ] || fail "${p,,} does not lead to $KAV_PTY_DIR/$p"
  case "$(readlink "$KAV_PTY_DIR/$p")" in
    /dev/pts/*) ;;
    *) fail "$KAV_PTY_DIR/$p is not the simulator's pty" ;;
  esac
done
ls -l "$WINEPREFIX/dosdevices"
exit $status
