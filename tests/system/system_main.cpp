/*
 * Loads KavLoif.dll and resolves its exports by name for as long as a Dll object lives, and runs
 * the GoogleTest tests.
 */
#include <gtest/gtest.h>

#include "support.h"

namespace systest {

Dll::Dll() {
  module = LoadLibraryA((HereDir() + "KavLoif.dll").c_str());
  // After a failed load every pointer stays null and both counts stay 0.
  if (!module) return;
  auto get = [&](auto& fn, const char* name) {
    // decltype(fn) is a reference here; Export is given the plain pointer type.
    fn = Export<std::remove_reference_t<decltype(fn)>>(module, name);
    if (fn) ++found;
  };
  get(CreateComMemory, "VQLCreateComMemory");
  get(DeleteComMemory, "VQLDeleteComMemory");
  get(GetStatus, "VQLGetStatus");
  get(GetRTSOffline, "VQLGetRTSOffline");
  get(DirectIO, "VQLDirectIO");
  get(DirectIOEx, "VQLDirectIOEx");
  get(ResetPrinter, "VQLResetPrinter");
  get(CancelError, "VQLCancelError");
  get(ReqEnableASB, "VQLReqEnableASB");
  get(SetPrnMonInterval, "VQLSetPrnMonInterval");
  get(SetReadWaitTimeOut, "VQLSetReadWaitTimeOut");
  get(GetScnMemAddr, "VQLGetScnMemAddr");
  get(SCNCreateComMem, "VQLSCNCreateComMem");
  get(SCNDeleteComMem, "VQLSCNDeleteComMem");
  // Looked up without `get`, so `found` peaks at 14 whether or not these two exist.
  GetPortInfo = Export<decltype(GetPortInfo)>(module, "VQLGetPortInfo");
  WaitStatusChange = Export<decltype(WaitStatusChange)>(module, "VQLWaitStatusChange");
  foundBeyond = (GetPortInfo ? 1 : 0) + (WaitStatusChange ? 1 : 0);
}

Dll::~Dll() {
  // Pointers copied from this object must not be called afterwards.
  if (module) FreeLibrary(module);
}

}  // namespace systest

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
