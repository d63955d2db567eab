#!/usr/bin/env bash
# Builds the Windows Installer package kavloif.msi on Linux with wixl
# (package/kavloif.wxs): the 32-bit and 64-bit installs of the build trees,
# KavStmMon as the service, the docs; the runtime by default, the
# development files as the feature SDK. The debug information of the shipped
# binaries goes beside it, into OUT-debug-symbols.tar.xz (kept in their
# bin/.debug and x64/bin/.debug folders, where a debugger looks for them).
#   package.sh [--no-build] [OUT.msi]     (default: build/kavloif.msi)
# --no-build packages build/win32 and build/win64 as they are (the package
# test does so). KAV_PACKAGE_VERSION gives the package another version than
# the project's; KAV_WIN32_BUILD and KAV_WIN64_BUILD name other build trees.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=1
if [ "${1:-}" = --no-build ]; then build=0; shift; fi
out=$(realpath -m "${1:-$root/build/kavloif.msi}")
symbols=${out%.msi}-debug-symbols.tar.xz
win32=${KAV_WIN32_BUILD:-$root/build/win32}
win64=${KAV_WIN64_BUILD:-$root/build/win64}

if [ $build -eq 1 ]; then
  bash "$root/scripts/build.sh"
else
  command -v wixl >/dev/null || { echo "package.sh: wixl is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }
fi

# The facts the package shares with the code, read from where the code keeps them.
fact() {  # file, C++ constant: its string value, with C escapes undone
  sed -nE "s/.*constexpr char $2\[\] = \"(.*)\";.*/\1/p" "$1" | head -n 1 | sed 's/\\\\/\\/g'
}
version=${KAV_PACKAGE_VERSION:-$(sed -nE 's/^project\(KavLoif VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")}
service=$(fact "$root/monitor/service_setup.h" kServiceName)
display=$(fact "$root/monitor/service_setup.h" kServiceDisplayName)
key=$(fact "$root/base/product_key.h" kProductKey)
portsValue=$(fact "$root/monitor/monitor.h" kPortsValue)
upgrade_code=E7533A3D-7761-46D1-AC2C-CF49DD0DCE83  # the product's, for good: an upgrade finds the old one by it
for v in version service display key portsValue; do
  [ -n "${!v}" ] || { echo "package.sh: could not read the $v" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavloif-package.XXXXXX")
[ -n "${KAV_PACKAGE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
# One tree as it lands in the install folder: the 32-bit install, the
# 64-bit one under x64, the docs under doc.
tree=$work/tree
cmake --install "$win32" --prefix "$tree" >/dev/null
cmake --install "$win64" --prefix "$tree/x64" >/dev/null
# One monitor, the 32-bit one, serves 32-bit and 64-bit applications alike;
# it has a component of its own, for the service. The debug files leave the
# tree for the symbols archive, but the unshipped 64-bit monitor's.
mkdir -p "$work/mon" "$tree/doc" "$work/symbols"
mv "$tree/bin/KavStmMon.exe" "$work/mon/"
rm -f "$tree/x64/bin/KavStmMon.exe" "$tree/x64/bin/.debug/KavStmMon.exe.debug"
for d in bin/.debug x64/bin/.debug; do
  if [ -d "$tree/$d" ]; then mkdir -p "$work/symbols/$d" && mv "$tree/$d"/* "$work/symbols/$d/" && rmdir "$tree/$d"; fi
done
# The static libraries ship without their debug information, a tenth of
# their size; the archive keeps them whole at the same places.
for t in "$win32:" "$win64:x64/"; do
  strip_tool=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "${t%%:*}/CMakeCache.txt")
  [ -n "$strip_tool" ] || { echo "package.sh: no strip tool in ${t%%:*}" >&2; exit 1; }
  for a in "$tree/${t#*:}"lib/*.a; do
    case $a in *.dll.a) continue ;; esac
    rel=${a#"$tree/"}
    mkdir -p "$work/symbols/$(dirname "$rel")"
    cp -p "$a" "$work/symbols/$rel"
    "$strip_tool" --strip-debug "$a"
  done
done
cp "$root/README.md" "$root"/docs/*.md "$tree/doc/"
find "$tree" -type f | sort | wixl-heat -p "$tree/" --component-group Files --var var.Src --directory-ref INSTALLDIR \
  | python3 "$root/package/files.py" "$upgrade_code" >"$work/files.wxs"

# wixl takes sources relative to where it runs.
cp "$root/package/kavloif.wxs" "$work/"
(cd "$work" && wixl -a x86 -o "$out" \
  -D Version="$version" -D UpgradeCode="$upgrade_code" -D ServiceName="$service" -D ServiceDisplayName="$display" \
  -D FixedKey="$key" -D PortsValue="$portsValue" -D Monitor=mon/KavStmMon.exe -D Src=tree kavloif.wxs files.wxs)
# Two things wixl cannot say, set in its tables. The Upgrade table: the
# range that removes an installed KavLoif includes this version (a rebuild
# of it upgrades in place instead of installing beside it), and its features
# migrate (attributes: 256 lower end included, 512 upper end included, 1
# features); wixl writes only the 256. The Property table: the deployer's
# properties are secure, so that they reach the installation's server side
# also in a managed (pushed) install.
mkdir -p "$work/idt"
msiinfo export "$out" Upgrade | sed -E $'s/\t256\t\tOLDERFOUND(\r?)$/\t769\t\tOLDERFOUND\\1/' >"$work/idt/Upgrade.idt"
msiinfo export "$out" Property \
  | sed -E $'s/^SecureCustomProperties\t([^\r]*)(\r?)$/SecureCustomProperties\t\\1;PORTS;METRICS;TRACELEVEL;LOGFOLDER;REMOVESETTINGS\\2/' \
  >"$work/idt/Property.idt"
grep -q $'\t769\t\tOLDERFOUND' "$work/idt/Upgrade.idt" || { echo "package.sh: no upgrade range in the Upgrade table" >&2; exit 1; }
grep -q $'^SecureCustomProperties\t.*;PORTS;' "$work/idt/Property.idt" || { echo "package.sh: no SecureCustomProperties" >&2; exit 1; }
msibuild "$out" -i "$work/idt/Upgrade.idt" -i "$work/idt/Property.idt"

rm -f "$symbols"
tar -C "$work/symbols" -cJf "$symbols" --owner=0 --group=0 --sort=name .
echo "package: $out (version $version), debug symbols: $symbols"
