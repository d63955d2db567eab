# Serial ports under Wine, sourced by the Wine scripts (bash).
#
# Wine gives each COM number either the path that HKLM\Software\Wine\Ports
# names for it or, at every server start, one of the machine's serial devices
# (/dev/ttyS0 first) in the first number the registry leaves free. This
# machine has a real /dev/ttyS0 that no test may touch, so the prefix claims
# every number the registry can hold (COM1 to COM255): the printer
# simulator's ports map to its pty links, all others to "" (no device at
# all). The detected devices are then left only COM256, which the registry
# cannot claim. The modem-line shim, preloaded into every Wine process that
# these scripts start (kav_preload), hides the machine's serial devices from
# that detection, and kav_strip_real_ports removes such a link should a server
# have started without the shim: no com link of the prefix leads to a real
# serial device.
#
# Expects WINEPREFIX to be set.
kav_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The simulator's ports. A port name reaches CreateFileA as it stands, and
# only COM1 to COM9 are device names there (COM10 and up need \\.\COMn), so
# they lie in COM5 to COM9; COM1 to COM4 stay without a device.
KAV_SIM_PORTS=${KAV_SIM_PORTS:-"COM5 COM6 COM7 COM8 COM9"}
# Its network printers: TCP on 127.0.0.1, each at the port in sim-NAME.addr.
KAV_SIM_NET_PORTS=${KAV_SIM_NET_PORTS:-"NET1 NET2 NET3 NET4 NET5 NET6 NET7 NET8 NET9 NET10 NET11 NET12 NET13"}
KAV_PTY_DIR=$(realpath -m "${KAV_PTY_DIR:-$kav_root/build/pty}")  # absolute: the registry and the shim use it
KAV_NATIVE_BUILD=${KAV_NATIVE_BUILD:-$kav_root/build/native}
export KAV_PTY_DIR

# The registry lines as system.reg keeps them, one per COM number: the
# simulator's ports to its links, the others to "".
kav_port_lines() {
  local i p value
  for i in $(seq 1 255); do
    value=""
    for p in $KAV_SIM_PORTS; do
      [ "$p" = "COM$i" ] && value="$KAV_PTY_DIR/$p"
    done
    printf '"COM%d"="%s"\n' "$i" "$value"
  done
}

kav_ports_registered() {
  [ -f "$WINEPREFIX/system.reg" ] || return 1
  local want have
  want=$(kav_port_lines | sort -u)
  have=$(grep -Fx -f <(kav_port_lines) "$WINEPREFIX/system.reg" | sort -u || true)
  [ "$want" = "$have" ]
}

# Writes the claims (one reg import) when they are not all there. Returns 0
# when it wrote them: a running server must then restart before they count.
kav_register_ports() {
  kav_ports_registered && return 1
  local reg="$WINEPREFIX/kav-ports.reg"
  {
    printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n'
    kav_port_lines | sed 's/$/\r/'
  } >"$reg"
  wine reg import "$(winepath -w "$reg" 2>/dev/null || echo "Z:${reg//\//\\}")" </dev/null >/dev/null 2>&1
  rm -f "$reg"
  return 0
}

# Removes every com link of the prefix that leads to a real serial device.
kav_strip_real_ports() {
  local link target
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] || continue
    target=$(readlink "$link")
    case "$target" in
      /dev/ttyS* | /dev/ttyUSB* | /dev/ttyACM*) rm -f "$link" ;;
    esac
  done
}

# The modem-line shim for every Wine process, when it is built: one entry
# that the dynamic loader expands ($LIB) to the build of the process's own
# word size.
kav_preload() {
  local shim="$KAV_NATIVE_BUILD/tests/modemshim"
  if [ -f "$shim/lib/i386-linux-gnu/libkavmodem.so" ] && [ -f "$shim/lib/x86_64-linux-gnu/libkavmodem.so" ]; then
    case ":${LD_PRELOAD:-}:" in
      *libkavmodem.so*) ;;
      *) export LD_PRELOAD="$shim/\$LIB/libkavmodem.so${LD_PRELOAD:+:$LD_PRELOAD}" ;;
    esac
  fi
}
