#!/usr/bin/env bash
# Installs a Windows build into a staging prefix and checks what landed: every
# installed file, the shipped binaries stripped with their debug files beside
# and importing only system DLLs. Then builds the examples the way an
# application would: with CMake's find_package(KavLoif) and the installed
# toolchain file, and with the compiler and pkg-config alone. The programs
# are run once (usage only) beside the staged DLL, so that their imports
# resolve.
#   check-package.sh BUILD_DIR TOOLCHAIN_FILE SOURCE_DIR
set -euo pipefail
build=$1 toolchain=$2 src=$3
stage=$build/package-test/stage
rm -rf "$build/package-test"
mkdir -p "$build/package-test"

cmake --install "$build" --prefix "$stage" >/dev/null
shipped="KavLoif.dll KavStmMon.exe kavstat.exe kavblock.exe kavprofile.exe"
for f in lib/libKavLoif.dll.a lib/libKavLoifProfile.a include/KavLoif.h \
         lib/libKavLoifStatus.a include/KavLoifStatus.h lib/KavLoif.lib lib/KavLoif.def \
         include/KavLoifProfile.h include/kavloif-stock/model-printer.h share/KavLoif/profiles/model-printer.prof \
         lib/cmake/KavLoif/KavLoifConfig.cmake lib/cmake/KavLoif/KavLoifConfigVersion.cmake \
         lib/pkgconfig/kavloif.pc lib/pkgconfig/kavloif-profile.pc share/doc/KavLoif/LICENSE \
         share/doc/KavLoif/CHANGELOG.md share/KavLoif/cmake/toolchain-i686.cmake \
         share/KavLoif/cmake/toolchain-x86_64.cmake; do
  [ -f "$stage/$f" ] || { echo "not installed: $f"; exit 1; }
done
grep -q '^MIT License' "$stage/share/doc/KavLoif/LICENSE" || { echo "LICENSE is not the MIT license"; exit 1; }

objdump=$(sed -nE 's/^set\(CMAKE_C_COMPILER ([^ )]+)-gcc-posix\)/\1-objdump/p' "$toolchain")
build_type=$(sed -nE 's/^CMAKE_BUILD_TYPE:[A-Z]+=(.*)$/\1/p' "$build/CMakeCache.txt")
for exe in $shipped; do
  f=$stage/bin/$exe
  [ -f "$f" ] || { echo "not installed: bin/$exe"; exit 1; }
  bad=$($objdump -p "$f" | awk '/DLL Name:/{print $3}' |
        grep -viE '^(kernel32|advapi32|msvcrt|user32|ntdll|setupapi|ws2_32|KavLoif)\.dll$' || true)
  [ -z "$bad" ] || { echo "$exe imports non-system DLLs: $bad"; exit 1; }
  [ "$build_type" = Debug ] && continue
  if $objdump -h "$f" | grep -q '\.debug_info'; then echo "$exe is installed with its debug information"; exit 1; fi
  $objdump -h "$f" | grep -q '\.gnu_debuglink' || { echo "$exe names no debug file"; exit 1; }
  [ -f "$stage/bin/.debug/$exe.debug" ] || { echo "not installed: bin/.debug/$exe.debug"; exit 1; }
  if [ "$build_type" = RelWithDebInfo ] && ! $objdump -h "$stage/bin/.debug/$exe.debug" | grep -q '\.debug_info'; then
    echo "bin/.debug/$exe.debug holds no debug information"; exit 1
  fi
done
# The installed toolchain file is what the examples are built with below.
toolchain=$stage/share/KavLoif/cmake/$(basename "$toolchain")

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
