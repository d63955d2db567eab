#!/usr/bin/env bash
# Installs a Windows build into a staging prefix, then builds the examples
# the way an application would: with CMake's find_package(KavLoif), and with
# the compiler and pkg-config alone. The programs are run once (usage only)
# beside the staged DLL, so that their imports resolve.
#   check-package.sh BUILD_DIR TOOLCHAIN_FILE SOURCE_DIR
set -euo pipefail
build=$1 toolchain=$2 src=$3
stage=$build/package-test/stage
rm -rf "$build/package-test"
mkdir -p "$build/package-test"

cmake --install "$build" --prefix "$stage" >/dev/null
for f in bin/KavLoif.dll bin/kavprofile.exe lib/libKavLoif.dll.a lib/libKavLoifProfile.a include/KavLoif.h \
         lib/libKavLoifStatus.a include/KavLoifStatus.h lib/KavLoif.lib lib/KavLoif.def \
         include/KavLoifProfile.h include/kavloif-stock/model-printer.h share/KavLoif/profiles/model-printer.prof \
         lib/cmake/KavLoif/KavLoifConfig.cmake lib/cmake/KavLoif/KavLoifConfigVersion.cmake \
         lib/pkgconfig/kavloif.pc lib/pkgconfig/kavloif-profile.pc; do
  [ -f "$stage/$f" ] || { echo "not installed: $f"; exit 1; }
done

run() {  # exe: with no argument each example prints its usage and ends with 2
  local exe=$1 rc=0
  cp "$stage/bin/KavLoif.dll" "$(dirname "$exe")/"
  "$src/cmake/wine-run.sh" "$exe" >"$exe.out" 2>&1 </dev/null || rc=$?
  if [ "$rc" -ne 2 ] || ! grep -q "usage:" "$exe.out"; then
    echo "$exe: exit $rc"; cat "$exe.out"; exit 1
  fi
}

for ex in c cpp; do
  out=$build/package-test/cmake-$ex
  if ! cmake -S "$src/examples/$ex" -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
         -DCMAKE_PREFIX_PATH="$stage" -DCMAKE_BUILD_TYPE=Release >"$out.log" 2>&1 \
     || ! cmake --build "$out" >>"$out.log" 2>&1; then
    echo "find_package build of examples/$ex failed:"; cat "$out.log"; exit 1
  fi
  run "$out/example_$ex.exe"
done

# pkg-config, with the cross compilers named by the toolchain file.
cc=$(sed -nE 's/^set\(CMAKE_C_COMPILER ([^ )]+)\)/\1/p' "$toolchain")
cxx=$(sed -nE 's/^set\(CMAKE_CXX_COMPILER ([^ )]+)\)/\1/p' "$toolchain")
export PKG_CONFIG_LIBDIR=$stage/lib/pkgconfig
out=$build/package-test/pkgconfig
mkdir -p "$out"
# shellcheck disable=SC2046
"$cc" -Wall -Wextra -Werror -o "$out/example_c.exe" "$src/examples/c/main.c" $(pkg-config --cflags --libs kavloif)
# shellcheck disable=SC2046
"$cxx" -std=c++20 -Wall -Wextra -Werror -static -o "$out/example_cpp.exe" "$src/examples/cpp/main.cpp" \
  $(pkg-config --cflags --libs kavloif-profile)
run "$out/example_c.exe"
run "$out/example_cpp.exe"
# The import library for MSVC's linker, as such a linker reads it.
bash "$src/tests/system/check-import-lib.sh" "$stage/lib/KavLoif.lib" "$src/include/KavLoif.h" "$out/msvc"
echo "package: installed, found by find_package and pkg-config, examples built and started"
