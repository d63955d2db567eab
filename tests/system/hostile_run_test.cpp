// The real DLL under Wine as a hostile caller uses it: VQLGetPortInfo in a
// loop in one thread while another deletes the block and makes it again, a
// tag that ends where the caller's memory ends, and scanner buffers too
// large for any 32-bit process (refused at once on both word sizes).
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using systest::Dll;

std::vector<unsigned char> Script(unsigned char total, unsigned char reply, unsigned char fill) {
  std::vector<unsigned char> s(total, fill);
  s[0] = total;
  s[1] = reply;
  s[2] = 0;
  return s;
}

struct Blocks {
  std::vector<unsigned char> rts = Script(12, 8, 0xA1), status = Script(40, 100, 0xA2),
                             prelude = Script(10, 0, 0xA3), bitmap = Script(21, 0, 0xA4),
                             cancel = Script(9, 0, 0xA5);
  int Create(Dll& d, const std::string& name, const char* tag = "hostile run") const {
    return d.CreateComMemory(name.c_str(), tag, 1000, rts.data(), status.data(), prelude.data(), bitmap.data(),
                             cancel.data(), 64);
  }
};

class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dll_.found, 14);
    ASSERT_EQ(dll_.foundBeyond, 2);
    port_ = systest::UniqueName("HRUN");
    block_ = VQL_BLOCK_PREFIX + port_;
  }
  Dll dll_;
  Blocks blocks_;
  std::string port_, block_;
};

// Each delete waits 5 s for a monitor that is not there; a few rounds are
// enough: the call beside it faulted within the first ones.
TEST_F(HostileRun, PortInfoBesideADeleteAndARemake) {
  ASSERT_EQ(blocks_.Create(dll_, block_), VQL_OK);
  std::atomic<bool> done{false};
  std::atomic<int> calls{0}, unexpected{0};
  std::thread caller([&] {
    while (!done.load()) {
      VQL_PORT_INFO info{};
      info.size = sizeof info;
      const int r = dll_.GetPortInfo(port_.c_str(), &info);
      if (r != VQL_OK && r != VQL_ERR_FAILED) ++unexpected;
      ++calls;
    }
  });
  for (int round = 0; round < 3; ++round) {
    dll_.DeleteComMemory(block_.c_str());
    ASSERT_EQ(blocks_.Create(dll_, block_), VQL_OK);
  }
  done = true;
  caller.join();
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  dll_.DeleteComMemory(block_.c_str());
}

// 5000 characters without a terminator, ending at a page that is not there:
// the tag is never read, so the block is made.
TEST_F(HostileRun, AnUnterminatedTagIsNeverRead) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  const DWORD page = si.dwPageSize;
  const DWORD span = (5000 + page - 1) / page * page;
  auto* base = static_cast<char*>(VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(base + span, page, PAGE_NOACCESS, &old));
  char* tag = base + span - 5000;
  std::memset(tag, 't', 5000);
  EXPECT_EQ(blocks_.Create(dll_, block_, tag), VQL_OK);
  dll_.DeleteComMemory(block_.c_str());
  VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(HostileRun, ScannerBuffersAboveTheLimitAreRefusedAtOnce) {
  ASSERT_EQ(blocks_.Create(dll_, block_), VQL_OK);
  ASSERT_EQ(dll_.SCNCreateComMem(port_.c_str(), 64), 1);
  for (unsigned size : {VQL_MAX_SCANNER_BUFFER + 1u, 0xFFFFFFFFu}) {
    const DWORD start = GetTickCount();
    EXPECT_EQ(dll_.SCNCreateComMem(port_.c_str(), size), 0) << size;
    EXPECT_LT(GetTickCount() - start, 500u) << size;
  }
  dll_.SCNDeleteComMem(port_.c_str());
  dll_.DeleteComMemory(block_.c_str());
}

}  // namespace
