// The loader's entry: drives the module object's start and stop.
#include "interface/module.h"
#include "platform/win32.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: return kav::TheApp().InitInstance();
    case DLL_PROCESS_DETACH: kav::TheApp().ExitInstance(); break;
    default: break;
  }
  return TRUE;
}
