#!/usr/bin/env bash
# Builds the Windows Installer package kavloif.msi on Linux with wixl
# (package/kavloif.wxs): the 32-bit and 64-bit installs of the build trees,
# KavStmMon as the service, the docs.
#   package.sh [--no-build] [OUT.msi]     (default: build/kavloif.msi)
# --no-build packages build/win32 and build/win64 as they are (the package
# test does so). KAV_PACKAGE_VERSION gives the package another version than
# the project's (the upgrade test builds a higher one); KAV_WIN32_BUILD and
# KAV_WIN64_BUILD name other build trees.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=1
if [ "${1:-}" = --no-build ]; then build=0; shift; fi
out=$(realpath -m "${1:-$root/build/kavloif.msi}")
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
# it has a component of its own, for the service.
mkdir -p "$work/mon" "$tree/doc"
mv "$tree/bin/KavStmMon.exe" "$work/mon/"
rm -f "$tree/x64/bin/KavStmMon.exe"
cp "$root/README.md" "$root"/docs/*.md "$tree/doc/"
find "$tree" -type f | sort | wixl-heat -p "$tree/" --component-group Files --var var.Src --directory-ref INSTALLDIR \
  >"$work/files.wxs"

# wixl takes sources relative to where it runs.
cp "$root/package/kavloif.wxs" "$work/"
(cd "$work" && wixl -a x86 -o "$out" \
  -D Version="$version" -D ServiceName="$service" -D ServiceDisplayName="$display" -D FixedKey="$key" -D PortsValue="$portsValue" \
  -D Monitor=mon/KavStmMon.exe -D Src=tree kavloif.wxs files.wxs)
echo "package: $out (version $version)"
