#!/usr/bin/env bash
# The DLL exports exactly its functions (the fourteen first ones, then
# VQLGetPortInfo, VQLWaitStatusChange and the status decoder VQLDecodeStatus)
# by undecorated name and imports only system DLLs.
set -u
arch=$1 dll=$2
case "$arch" in
  x86_64|AMD64) objdump=x86_64-w64-mingw32-objdump ;;
  *) objdump=i686-w64-mingw32-objdump ;;
esac
want="VQLCancelError VQLCreateComMemory VQLDecodeStatus VQLDeleteComMemory VQLDirectIO VQLDirectIOEx VQLGetPortInfo VQLGetRTSOffline VQLGetScnMemAddr VQLGetStatus VQLReqEnableASB VQLResetPrinter VQLSCNCreateComMem VQLSCNDeleteComMem VQLSetPrnMonInterval VQLSetReadWaitTimeOut VQLWaitStatusChange"
got=$($objdump -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/{t=1;next} t&&/^[ \t]*\[/{print $NF} t&&/^$/{t=0}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$got" != "$want" ]; then
  echo "exports differ:"; echo " want: $want"; echo " got:  $got"; exit 1
fi
bad=$($objdump -p "$dll" | awk '/DLL Name:/{print $3}' | grep -viE '^(kernel32|advapi32|msvcrt|user32|ntdll|setupapi)\.dll$')
if [ -n "$bad" ]; then echo "non-system imports: $bad"; exit 1; fi
echo "exports: 17 undecorated names; imports: $($objdump -p "$dll" | awk '/DLL Name:/{print $3}' | tr '\n' ' ')"
