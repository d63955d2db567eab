#!/usr/bin/env bash
# Proves the import library for MSVC's linker: an object compiled for the
# MSVC ABI (clang) that takes every export of KavLoif.h links against it with
# lld-link, and the program's import table then names KavLoif.dll with each
# of the header's functions by its undecorated name; on 32-bit the library's
# symbols carry the cdecl underscore and no stdcall @N. lld-link links a
# 32-bit program with /SAFESEH, as Visual Studio's projects do, so a library
# whose members that refuses fails here too.
#   check-import-lib.sh KavLoif.lib include/KavLoif.h WORK_DIR
set -euo pipefail
lib=$1 header=$2 work=$3
rm -rf "$work"
mkdir -p "$work"

machine=$(llvm-readobj --file-headers "$lib" | sed -nE 's/^ *Machine: IMAGE_FILE_MACHINE_([A-Z0-9]+).*/\1/p' | head -n 1)
case "$machine" in
  I386) target=i686-pc-windows-msvc link_machine=x86 sym=_ ;;
  AMD64) target=x86_64-pc-windows-msvc link_machine=x64 sym= ;;
  *) echo "$lib: unexpected machine '$machine'"; exit 1 ;;
esac

# The function names as the header declares them.
grep -oE 'VQLAPI +VQL[A-Za-z]+\(' "$header" | sed -E 's/VQLAPI +//; s/\($//' | sort >"$work/header.txt"
# The fourteen first exports and the three beyond them (VQLGetPortInfo, VQLWaitStatusChange,
# VQLDecodeStatus).
[ "$(wc -l <"$work/header.txt")" -eq 17 ] || { echo "$header: expected 17 functions"; cat "$work/header.txt"; exit 1; }

{
  echo '#include "KavLoif.h"'
  echo 'void* const kUses[] = {'
  sed -E 's/.*/  (void*)\&&,/' "$work/header.txt"
  echo '};'
  echo 'int __cdecl start(void) { return kUses[0] != 0; }'
} >"$work/uses.c"
clang --target="$target" -ffreestanding -fno-builtin -O0 -I"$(dirname "$header")" -c "$work/uses.c" -o "$work/uses.obj"
lld-link /nologo /machine:"$link_machine" /entry:start /subsystem:console /nodefaultlib "$work/uses.obj" "$lib" \
  /out:"$work/uses.exe"

llvm-readobj --coff-imports "$work/uses.exe" >"$work/imports.txt"
grep -q 'Name: KavLoif.dll' "$work/imports.txt" || { echo "no import of KavLoif.dll"; cat "$work/imports.txt"; exit 1; }
sed -nE 's/^ *Symbol: ([^ ]+) .*/\1/p' "$work/imports.txt" | sort >"$work/imported.txt"
if ! diff -u "$work/header.txt" "$work/imported.txt"; then
  echo "the program's imports are not the header's functions by their undecorated names"; exit 1
fi

# The linker-facing names: __imp_ + the C name as the MSVC ABI decorates a cdecl function.
llvm-nm "$lib" 2>/dev/null | sed -nE 's/^.* [A-Z] __imp_(.*)$/\1/p' | sort -u >"$work/symbols.txt"
sed -E "s/^/$sym/" "$work/header.txt" | diff -u - "$work/symbols.txt" \
  || { echo "the library's symbols are not the cdecl names"; exit 1; }
echo "$lib: $machine, 17 functions, linked by lld-link, imported by their undecorated names"
