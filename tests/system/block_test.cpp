// The real DLL under Wine: its exports, and a block that a second process reads.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "support.h"

namespace {

using systest::Dll;
using systest::RunProgram;

std::vector<unsigned char> Script(unsigned char total, unsigned char reply, unsigned char fill) {
  std::vector<unsigned char> s(total, fill);
  s[0] = total;
  s[1] = reply;
  s[2] = 0;
  return s;
}

// A block with every part (scripts of 12, 40, 10, 21 and 9 bytes, replies of
// 8 and 100, a 64-byte extended area): 832 bytes with the cancel script,
// 823 without.
struct Example {
  std::vector<unsigned char> rts = Script(12, 8, 0xA1), status = Script(40, 100, 0xA2),
                             prelude = Script(10, 0, 0xA3), bitmap = Script(21, 0, 0xA4),
                             cancel = Script(9, 0, 0xA5);
  int Create(Dll& d, const char* name, bool withCancel) {
    return d.CreateComMemory(name, "system test", 1000, rts.data(), status.data(), prelude.data(), bitmap.data(),
                             withCancel ? cancel.data() : nullptr, 64);
  }
};

std::vector<unsigned char> Unhex(const std::string& s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

unsigned U16(const std::vector<unsigned char>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

bool Zero(const std::vector<unsigned char>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Another process's view of a named mapping, as hex.
std::vector<unsigned char> PeerDump(const std::string& peer, const std::string& name) {
  auto out = RunProgram(peer, "dump " + name);
  EXPECT_EQ(out.exitCode, 0u) << out.text;
  return Unhex(out.text);
}

// Tests run in parallel: each uses block names of its own.

// The peers to ask: this build's, and the other word size's when the test
// run names it (a 32-bit and a 64-bit process share one block).
std::vector<std::string> Peers() {
  std::vector<std::string> peers{"kavpeer.exe"};
  if (const char* other = std::getenv("KAV_OTHER_PEER"); other && *other) peers.push_back(other);
  return peers;
}

TEST(Dll, LoadsAndExportsAllFourteenByName) {
  Dll d;
  ASSERT_NE(d.module, nullptr) << GetLastError();
  EXPECT_EQ(d.found, 14);
}

// Handles open in this process, counted one by one (Wine answers
// GetProcessHandleCount with 0).
unsigned OpenHandles() {
  unsigned n = 0;
  for (ULONG_PTR h = 4; h < 0x2000; h += 4) {  // a test program holds far fewer
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
  }
  return n;
}

// An application that loads the DLL for each job and unloads it afterwards
// must not lose handles with every round.
TEST(Dll, LoadingAndUnloadingLeavesNoHandlesBehind) {
  const std::string port = systest::UniqueName("UNLOAD"), name = std::string(VQL_BLOCK_PREFIX) + port;
  Example ex;
  std::unique_ptr<systest::Companion> monitor;  // answers each deletion's detach at once
  auto round = [&] {
    Dll d;
    ASSERT_EQ(d.found, 14);
    ASSERT_EQ(ex.Create(d, name.c_str(), true), VQL_OK);
    if (!monitor) {
      monitor = std::make_unique<systest::Companion>("testmonitor.exe", name + " " + port + " 120");
      ASSERT_TRUE(monitor->WaitFor("serving"));
    }
    d.DeleteComMemory(name.c_str());
  };
  round();  // the first load brings in what Wine keeps for good
  ASSERT_FALSE(HasFatalFailure());
  const unsigned before = OpenHandles();
  for (int i = 0; i < 10 && !HasFatalFailure(); ++i) round();
  EXPECT_EQ(OpenHandles(), before);
  const std::string served = monitor->Stop().text;
  size_t detaches = 0;
  for (size_t at = served.find("DETACH"); at != std::string::npos; at = served.find("DETACH", at + 1)) ++detaches;
  EXPECT_EQ(detaches, 11u) << served;
}

TEST(Block, ASecondProcessReadsABlockWithEveryPart) {
  Dll d;
  ASSERT_EQ(d.found, 14);
  Example ex;
  ASSERT_EQ(ex.Create(d, "VQSTMComMemCOM4", true), VQL_OK);
  for (const auto& peer : Peers()) {
    SCOPED_TRACE(peer);
    auto b = PeerDump(peer, "VQSTMComMemCOM4");
    ASSERT_EQ(b.size(), 832u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "0100");
    EXPECT_EQ(U16(b, 4), 832u);
    const unsigned offsets[] = {568, 576, 588, 688, 728, 738, 759, 768};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(U16(b, 12 + 2 * i), offsets[i]) << i;
    EXPECT_EQ(U16(b, 10), 1000u);
    EXPECT_EQ(U16(b, 548), 5000u);
    EXPECT_EQ(U16(b, 558), 64u);
    EXPECT_TRUE(Zero(b, 6, 10));
    EXPECT_TRUE(Zero(b, 28, 548));
    EXPECT_TRUE(Zero(b, 550, 558));
    EXPECT_TRUE(Zero(b, 560, 576));
    EXPECT_TRUE(Zero(b, 588, 688));
    EXPECT_TRUE(Zero(b, 768, 832));
    EXPECT_EQ(std::memcmp(&b[576], ex.rts.data(), 12), 0);
    EXPECT_EQ(std::memcmp(&b[759], ex.cancel.data(), 9), 0);
  }
  d.DeleteComMemory("VQSTMComMemCOM4");
  EXPECT_NE(RunProgram("kavpeer.exe", "dump VQSTMComMemCOM4").exitCode, 0u);  // gone with its last holder
}

TEST(Block, WithoutCancelScriptTheBlockIs823Bytes) {
  Dll d;
  Example ex;
  ASSERT_EQ(ex.Create(d, "VQSTMComMemCOM2", false), VQL_OK);
  auto b = PeerDump("kavpeer.exe", "VQSTMComMemCOM2");
  ASSERT_EQ(b.size(), 823u);
  EXPECT_EQ(U16(b, 24), 0u);
  EXPECT_EQ(U16(b, 26), 759u);
  d.DeleteComMemory("VQSTMComMemCOM2");
}

TEST(Block, SettingsWrittenByOneProcessAreSeenByAnother) {
  Dll d;
  Example ex;
  ASSERT_EQ(ex.Create(d, "VQSTMComMemCOM3", true), VQL_OK);
  d.SetPrnMonInterval("VQSTMComMemCOM3", 70000);
  d.SetReadWaitTimeOut("VQSTMComMemCOM3", 1234);
  auto b = PeerDump("kavpeer.exe", "VQSTMComMemCOM3");
  ASSERT_GE(b.size(), 568u);
  EXPECT_EQ(U16(b, 10), 4464u);
  EXPECT_EQ(U16(b, 548), 1234u);
  // A second create in this process is refused and changes nothing.
  EXPECT_EQ(ex.Create(d, "VQSTMComMemCOM3", true), VQL_CREATE_EXISTS);
  EXPECT_EQ(U16(PeerDump("kavpeer.exe", "VQSTMComMemCOM3"), 10), 4464u);
  d.DeleteComMemory("VQSTMComMemCOM3");
}

TEST(Block, AuxiliaryBuffersOfCOM1AreNamedForThePortAndZeroFilled) {
  Dll d;
  Example ex;
  ASSERT_EQ(ex.Create(d, "VQSTMComMemCOM1", true), VQL_OK);
  ASSERT_EQ(d.SCNCreateComMem("COM1", 300), 1);
  auto b = PeerDump("kavpeer.exe", "KAVComMemSCNBuffCOM1 300");
  ASSERT_EQ(b.size(), 300u);
  EXPECT_TRUE(Zero(b, 0, 300));
  // Dirtied by another process, then made again: zero once more.
  ASSERT_EQ(RunProgram("kavpeer.exe", "poke KAVComMemSCNBuffCOM1 0 41 42 43").exitCode, 0u);
  EXPECT_EQ(PeerDump("kavpeer.exe", "KAVComMemSCNBuffCOM1 3"), (std::vector<unsigned char>{0x41, 0x42, 0x43}));
  ASSERT_EQ(d.SCNCreateComMem("COM1", 300), 1);
  EXPECT_TRUE(Zero(PeerDump("kavpeer.exe", "KAVComMemSCNBuffCOM1 300"), 0, 300));
  auto block = PeerDump("kavpeer.exe", "VQSTMComMemCOM1");
  ASSERT_GE(block.size(), 568u);
  EXPECT_EQ(block[560] | (block[561] << 8), 300);  // ScnBufferSize
  d.SCNDeleteComMem("COM1");
  EXPECT_NE(RunProgram("kavpeer.exe", "dump KAVComMemSCNBuffCOM1").exitCode, 0u);

  // The large-read and large-write buffers live for one VQLDirectIOEx call on
  // Windows NT: look at them from another process while the call waits for a
  // monitor that never comes.
  std::vector<unsigned char> send(300), recv(300, 0xEE);
  for (size_t i = 0; i < send.size(); ++i) send[i] = static_cast<unsigned char>(i * 7);
  unsigned int count = 300;
  int result = 1;
  std::thread call([&] { result = d.DirectIOEx("COM1", 300, send.data(), &count, recv.data(), 1000, 0, 0); });
  std::vector<unsigned char> written, readBuf;
  for (int i = 0; i < 100 && written.empty(); ++i) {
    Sleep(20);
    auto out = RunProgram("kavpeer.exe", "dump KAVComMemWriteBuffCOM1 300");
    if (out.exitCode == 0) written = Unhex(out.text);
  }
  readBuf = PeerDump("kavpeer.exe", "KAVComMemReadBuffCOM1 300");
  call.join();
  EXPECT_EQ(result, VQL_ERR_FAILED);  // nobody served it
  EXPECT_EQ(written, send);
  ASSERT_EQ(readBuf.size(), 300u);
  EXPECT_TRUE(Zero(readBuf, 0, 300));
  EXPECT_NE(RunProgram("kavpeer.exe", "dump KAVComMemWriteBuffCOM1").exitCode, 0u);  // released by the call
  EXPECT_NE(RunProgram("kavpeer.exe", "dump KAVComMemReadBuffCOM1").exitCode, 0u);
  d.DeleteComMemory("VQSTMComMemCOM1");
}

}  // namespace
