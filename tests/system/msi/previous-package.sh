#!/usr/bin/env bash
# Builds the package as it shipped before the runtime/SDK split
# (previous.wxs beside this file), from today's build trees: one feature with
# every installed file, the debug files and the SDK included. The upgrade
# test starts from it, as a till that has it installed would.
#   previous-package.sh SOURCE_DIR WIN32_BUILD WIN64_BUILD VERSION OUT.msi
set -euo pipefail
src=$1 b32=$2 b64=$3 version=$4 out=$(realpath -m "$5")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fact() { sed -nE "s/.*constexpr char $2\[\] = \"(.*)\";.*/\1/p" "$1" | head -n 1 | sed 's/\\\\/\\/g'; }
service=$(fact "$src/monitor/service_setup.h" kServiceName)
display=$(fact "$src/monitor/service_setup.h" kServiceDisplayName)
key=$(fact "$src/base/product_key.h" kProductKey)
for v in service display key; do
  [ -n "${!v}" ] || { echo "previous-package.sh: no $v in the sources" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavloif-previous.XXXXXX")
trap 'rm -rf "$work"' EXIT
tree=$work/tree
cmake --install "$b32" --prefix "$tree" >/dev/null
cmake --install "$b64" --prefix "$tree/x64" >/dev/null
mkdir -p "$work/mon" "$tree/doc"
mv "$tree/bin/KavStmMon.exe" "$work/mon/"
rm -f "$tree/x64/bin/KavStmMon.exe"
cp "$src/README.md" "$src"/docs/*.md "$tree/doc/"
find "$tree" -type f | sort | wixl-heat -p "$tree/" --component-group Files --var var.Src --directory-ref INSTALLDIR \
  >"$work/files.wxs"
cp "$here/previous.wxs" "$work/kavloif.wxs"
(cd "$work" && wixl -a x86 -o "$out" \
  -D Version="$version" -D ServiceName="$service" -D ServiceDisplayName="$display" -D FixedKey="$key" \
  -D Monitor=mon/KavStmMon.exe -D Src=tree kavloif.wxs files.wxs)
