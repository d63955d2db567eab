// The module object: what the library does when it is loaded and unloaded.
#pragma once

#include "platform/win32.h"

namespace kav {

// The small application base that the module object derives from: the loader
// drives InitInstance at process attach and ExitInstance at detach.
class CAppBase {
 public:
  virtual ~CAppBase() = default;
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }
};

class CLoifApp : public CAppBase {
 public:
  CLoifApp();  // records PlatformId
  BOOL InitInstance() override;  // TraceInit(2), then the base
  int ExitInstance() override;   // TraceClose, then the base
};

// The one instance, constructed while the library loads.
CLoifApp& TheApp();

}  // namespace kav
