#include "interface/module.h"

#include "base/platform_id.h"
#include "trace/trace_config.h"

namespace kav {

CLoifApp::CLoifApp() { RecordPlatformId(); }

BOOL CLoifApp::InitInstance() {
  TraceInit(2);
  return CAppBase::InitInstance();
}

int CLoifApp::ExitInstance() {
  TraceClose();
  return CAppBase::ExitInstance();
}

namespace {
CLoifApp theApp;
}

CLoifApp& TheApp() { return theApp; }

}  // namespace kav
