// The 32-bit DLL's own pthread_once, put in place of the static thread
// runtime's by the linker (--wrap). The unwinder registers this module's
// frame tables while the DLL loads, behind a once; the runtime's once makes a
// record of the calling thread (a duplicate of its handle and an event) that
// it frees only when that thread ends, so every load and unload on one
// thread left two handles behind. This one needs no record.
//
// The states are the runtime's own (0 not yet, 1 done), with 2 for a first
// call under way; the later callers wait for it. Nothing this DLL runs under
// a once throws or is cancelled.
#include "platform/win32.h"

extern "C" int __wrap_pthread_once(volatile long* once, void (*run)(void)) {
  for (;;) {
    const long state = InterlockedCompareExchange(once, 2, 0);
    if (state == 0) {
      run();
      InterlockedExchange(once, 1);
      return 0;
    }
    if (state == 1) return 0;
    Sleep(0);
  }
}
