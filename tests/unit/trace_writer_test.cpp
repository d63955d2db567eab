// The trace writer: line format, hex dumps, the line buffer and its heap
// fallback, open-append-close with rotation, many threads, and what tracing
// costs while it is off.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/product_key.h"
#include "fixture.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

using kav::Trace;

// Drives the trace writer against a simulated file system, registry and clock and compares the log
// and its backup byte for byte. Most tests call Configure, which puts the settings into the
// registry, runs TraceInit and then clears the call counts and takes the baseline of live objects.
// Line sends one line through TraceWriteLine, and Log and Backup read the files back. The settings
// live in the global Trace, so a test or loop round that starts over closes the trace before it
// resets the simulation. Faults are set by function name and call number, which is why they come
// after Configure.
const std::string kFixed = std::string("HKEY_LOCAL_MACHINE\\") + kav::kProductKey;
const char kLog[] = "C:\\Logs\\KavStmMon.log";
const char kBackup[] = "C:\\Logs\\KavStmMon_BAK.log";

class TraceWriterTest : public kavtest::SimTest {
 protected:
  // Also called in the middle of a test by loops that need a fresh simulation for each case; they
  // call TraceClose first.
  void SetUp() override {
    SimTest::SetUp();
    kavtest::SetTraceTestTime();
    live_ = start_;
  }
  // Trace is global: without the reset, the directory and level set here would still be in force
  // in the next test.
  void TearDown() override {
    kav::TraceClose();
    Trace = kav::TraceSettings{};
    SimTest::TearDown();
  }
  // Tracing into C:\Logs through the registry, as the module start does it.
  void Configure(DWORD level = 0x110, DWORD maxLogSize = 5120) {
    // MaxLogSize counts units of 1024 bytes: 1 puts the limit at 1024 bytes, the default 5120 at 5
    // MiB.
    sim::MakeDirectory("C:\\Logs");
    sim::SetRegString(kFixed, "LogPath", "C:\\Logs");
    sim::SetRegDword(kFixed, "LogLevel", level);
    sim::SetRegDword(kFixed, "MaxLogSize", maxLogSize);
    // A failed ASSERT leaves only this helper, not the test that called it, so look at the first
    // failure reported.
    ASSERT_EQ(kav::TraceInit(2), 1);
    ASSERT_STREQ(Trace.LogFileName, kLog);
    sim::ClearFaults();  // call counts from here on
    // Taken after TraceInit, so that what the initialisation keeps open belongs to the baseline
    // and a later difference can only come from writing lines.
    live_ = sim::Counts();  // the trace mutex
  }
  // Eight hex digits with leading zeros and the terminator, so 0x1A4 gives 000001A4. It names the
  // calling thread and has to run on the thread that writes the line.
  static std::string Tid() {
    char id[9];
    std::snprintf(id, sizeof id, "%.8X", static_cast<unsigned>(GetCurrentThreadId()));
    return id;
  }
  sim::Live live_;
  // The marker keeps a missing log apart from an empty one, which reads as ""; the failure tests
  // expect one or the other.
  static std::string Log() { return sim::FileBytes(kLog).value_or("<no log>"); }
  static std::string Backup() { return sim::FileBytes(kBackup).value_or("<no backup>"); }
  // The length goes along explicitly, so zero bytes inside the data reach the writer. Without a
  // time text the writer takes the clock.
  static void Line(std::uint8_t code, const std::string& data, const char* time = nullptr) {
    kav::TraceWriteLine(code, data.data(), static_cast<std::uint32_t>(data.size()), time);
  }
};

// A to Z over and over, so that a cut or shifted piece shows up in the comparison: index 25 is Z,
// 26 is A again.
std::string Pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

TEST_F(TraceWriterTest, EnabledNeedsADirectoryAndACommonLevelBit) {
  EXPECT_EQ(kav::TraceEnabled(0x110), 0u);  // before any initialisation
  struct Case {
    const char* path;
    std::uint32_t level;
    std::uint32_t mask;
    std::uint32_t want;
  };
  // The result is the set of common bits, not just 0 or 1: 0x1111 and 0x110 share 0x110. An empty
  // path gives 0 even with every bit set.
  const Case cases[] = {
      {"C:\\Logs", 1, 0x110, 0},      {"C:\\Logs", 0x10, 0x110, 0x10},       {"C:\\Logs", 0x100, 0x110, 0x100},
      {"C:\\Logs", 0x1111, 0x110, 0x110}, {"", 0x110, 0x110, 0},            {"", 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {"C:\\Logs", 0x10000000, 0x10000000, 0x10000000},
  };
  for (const auto& c : cases) {
    std::strcpy(Trace.LogPath, c.path);
    Trace.LogLevel = c.level;
    EXPECT_EQ(kav::TraceEnabled(c.mask), c.want) << c.path << " " << c.level;
  }
}

TEST_F(TraceWriterTest, HexDumpFormsAndExactCapacities) {
  const std::uint8_t bytes[] = {0x1B, 0x40, 0x0A};
  struct Case {
    std::uint32_t count;
    std::uint32_t capacity;
    std::uint8_t form;
    const char* want;  // nullptr: nothing written, capacity 0
  };
  // Form 2 needs 3 characters a byte, two digits and a space, the last space giving its place to
  // the terminator: 3 bytes need 9. The other forms need 2 a byte and the terminator, 7 for 3
  // bytes. One character less, and nothing is written.
  const Case cases[] = {
      {3, 9, 2, "1B 40 0A"}, {3, 8, 2, nullptr}, {3, 100, 2, "1B 40 0A"}, {1, 3, 2, "1B"},
      {3, 7, 1, "1B400A"},   {3, 6, 1, nullptr}, {3, 7, 0, "1B400A"},     {3, 7, 3, "1B400A"},
      {0, 9, 2, nullptr},    {3, 0, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + "/" + std::to_string(c.capacity) + "/" + std::to_string(c.form));
    char out[128];
    std::memset(out, '#', sizeof out);
    std::uint32_t cap = c.capacity;
    kav::TraceHexDump(bytes, c.count, out, &cap, c.form);
    if (c.want) {
      EXPECT_STREQ(out, c.want);
      // The capacity goes in as room and comes back as the length written, without the terminator;
      // callers add it to their own offset.
      EXPECT_EQ(cap, std::strlen(c.want));
    } else {
      EXPECT_EQ(cap, 0u);
      EXPECT_EQ(out[0], '#');
    }
  }
  // Absent pieces, and counts whose needed room wraps around 32 bits.
  char out[16] = "#";
  std::uint32_t cap = sizeof out;
  kav::TraceHexDump(nullptr, 3, out, &cap, 2);
  EXPECT_EQ(cap, 0u);
  cap = sizeof out;
  kav::TraceHexDump(bytes, 3, nullptr, &cap, 2);
  EXPECT_EQ(cap, 0u);
  // Without a capacity there is no result to look at; the call only has to return and, as checked
  // at the end, leave out alone.
  kav::TraceHexDump(bytes, 3, out, nullptr, 2);
  cap = 8;
  // The wrapped need of 2 would seem to fit into 8, so this passes only if the size is worked out
  // in more than 32 bits or the count is limited first.
  kav::TraceHexDump(bytes, 0x55555556u, out, &cap, 2);  // 3 * count is 2 in 32 bits
  EXPECT_EQ(cap, 0u);
  cap = 8;
  kav::TraceHexDump(bytes, 0x80000000u, out, &cap, 1);  // 2 * count + 1 is 1 in 32 bits
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(out[0], '#');
}

TEST_F(TraceWriterTest, LinesAreByteExact) {
  Configure();
  const std::string t = Tid();
  Line(kav::TRACE_WDI, "00000003,1B 40 0A");
  Line(kav::TRACE_WDO, "00000003");
  // No data also means no comma after the thread number; the line ends right behind the header.
  kav::TraceWriteLine(kav::TRACE_RPN, nullptr, 0, nullptr);
  Line(kav::TRACE_RDI, "00000010", "20030214080509.111");
  Line(kav::TRACE_RDO, "", "20030214080509.111");
  EXPECT_EQ(Log(),
            "20030214080509.345,WDI," + t + ",00000003,1B 40 0A\r\n" +
            "20030214080509.345,WDO," + t + ",00000003\r\n" +
            "20030214080509.345,RPN," + t + "\r\n" +
            "20030214080509.111,RDI," + t + ",00000010\r\n" +
            "20030214080509.111,RDO," + t + "\r\n");
}

TEST_F(TraceWriterTest, EveryCodeHasItsNameAndOthersAreQuestionMarks) {
  Configure();
  // The index is the code. 0 and 14 lie just outside the named codes 1 to 13, and 255 below is the
  // largest a byte can hold.
  const char* names[] = {"???", "FUI", "FUO", "CBI", "CBO", "WDI", "WDO", "WPI",
                         "WPO", "RDI", "RDO", "STD", "EDD", "RPN", "???"};
  std::string want;
  for (int code = 0; code <= 14; ++code) {
    Line(static_cast<std::uint8_t>(code), "x");
    want += std::string("20030214080509.345,") + names[code] + "," + Tid() + ",x\r\n";
  }
  Line(255, "");
  want += "20030214080509.345,???," + Tid() + "\r\n";
  EXPECT_EQ(Log(), want);
}

TEST_F(TraceWriterTest, HeaderIsAlways31Characters) {
  char line[64];
  // Filled with a visible character, so the length below is right only if the header writes its
  // own terminator.
  std::memset(line, '#', sizeof line);
  kav::FormatLineHeader(kav::TRACE_WDI, line, nullptr);
  EXPECT_EQ(std::string(line), "20030214080509.345,WDI," + Tid());
  // 18 for the time, 3 for the name, 8 for the thread number and 2 commas.
  EXPECT_EQ(std::strlen(line), 31u);
  // A given time text is taken as far as a time text goes.
  kav::FormatLineHeader(14, line, "20991231235959.999 and more");
  EXPECT_EQ(std::string(line), "20991231235959.999,???," + Tid());
  char time[19];
  // 08:05:09.345 plus 16 hours is 00:05:09.345 on the 15th, and 655 ms more carry into the
  // seconds: 00:05:10.000.
  sim::AdvanceClock(1000 * 60 * 60 * 16 + 655);  // into the next day
  kav::FormatTimeText(time);
  EXPECT_STREQ(time, "20030215000510.000");
}

TEST_F(TraceWriterTest, DataUpTo989CharactersUsesTheStackAndMoreAnAllocatedBlock) {
  Configure();
  const std::string head = "20030214080509.345,WDI," + Tid() + ",";
  // The longest data for the stack: 31 of header, a comma, 989 of data and CR LF make 1023
  // characters.
  const std::string d989 = Pattern(989);
  Line(kav::TRACE_WDI, d989);
  EXPECT_EQ(sim::CallsOf("GlobalAlloc"), 0u);
  EXPECT_EQ(Log(), head + d989 + "\r\n");
  EXPECT_EQ(Log().size(), 1023u);

  // Removed so that the log holds the next line alone.
  sim::RemovePath(kLog);
  const std::string d990 = Pattern(990);
  Line(kav::TRACE_WDI, d990);
  // The count runs on from Configure, and the first line added nothing to it, so this one call
  // belongs to the 990 characters.
  EXPECT_EQ(sim::CallsOf("GlobalAlloc"), 1u);
  EXPECT_EQ(Log(), head + d990 + "\r\n");

  sim::RemovePath(kLog);
  const std::string big = Pattern(70000);
  Line(kav::TRACE_RDO, big);
  EXPECT_EQ(Log(), "20030214080509.345,RDO," + Tid() + "," + big + "\r\n");
  EXPECT_EQ(sim::Counts(), live_);  // every block freed
}

TEST_F(TraceWriterTest, WithoutAHeapBlockTheDataIsCutTo989Characters) {
  Configure();
  // The writer then falls back to the stack buffer, which is why the cut comes at the same 989
  // characters. The line still gets its CR LF.
  sim::FailCall("GlobalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  const std::string d2000 = Pattern(2000);
  Line(kav::TRACE_WDI, d2000);
  EXPECT_EQ(Log(), "20030214080509.345,WDI," + Tid() + "," + d2000.substr(0, 989) + "\r\n");
  EXPECT_EQ(sim::Counts(), live_);
}

TEST_F(TraceWriterTest, DataEndsAtAZeroByteAndTheLineKeepsItsEnd) {
  Configure();
  // The explicit length keeps all five bytes; from the bare literal the string would stop after
  // AB.
  const std::string data("AB\0CD", 5);
  Line(kav::TRACE_WDI, data);
  // A second line shows that the first one was closed with CR LF and that nothing of CD slipped in
  // between.
  Line(kav::TRACE_WDO, "1");
  EXPECT_EQ(Log(), "20030214080509.345,WDI," + Tid() + ",AB\r\n" + "20030214080509.345,WDO," + Tid() + ",1\r\n");
}

TEST_F(TraceWriterTest, TheLogIsOpenOnlyDuringALineAndSharesOnlyReading) {
  Configure();
  std::vector<std::string> seen;
  // The hook runs inside the writer's own CreateFileA call, the moment at which the log is held
  // open.
  sim::OnFileCall([&](const std::string& function, const std::string& path, bool ok) {
    if (function != "CreateFileA" || !ok) return;
    // While the writer holds the log: a reader that shares writing gets in,
    // a second writer does not.
    sim::HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // It offers every sharing a second writer could need, so the refusal comes from the writer's
    // own share mode. 32 is ERROR_SHARING_VIOLATION.
    sim::HeldFile writer(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    seen.push_back(std::string(reader.Ok() ? "reader in" : "reader out") + ", " +
                   (writer.Ok() ? "writer in" : "writer out " + std::to_string(writer.Error())));
  });
  Line(kav::TRACE_WDO, "00000001");
  EXPECT_EQ(seen, std::vector<std::string>{"reader in, writer out 32"});
  EXPECT_EQ(sim::Counts(), live_);  // closed after the line
  // The hook holds seen by reference and would go on adding to it in the steps below.
  sim::OnFileCall(nullptr);

  // Another process reading the log: sharing writing lets the lines in, not
  // sharing it loses them.
  {
    // The handle closes at the end of its block, so each step has just one other holder of the
    // log.
    sim::HeldFile tail(kLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(tail.Ok());
    Line(kav::TRACE_WDO, "00000002");
  }
  {
    // Sharing only reading refuses the writer's open for writing. The line is dropped and not kept
    // for later: 00000003 is missing from the log below.
    sim::HeldFile viewer(kLog, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(viewer.Ok());
    Line(kav::TRACE_WDO, "00000003");
  }
  const std::string t = Tid();
  EXPECT_EQ(Log(), "20030214080509.345,WDO," + t + ",00000001\r\n" + "20030214080509.345,WDO," + t +
                       ",00000002\r\n");
}

TEST_F(TraceWriterTest, RotationAtTheLimitAndNotBefore) {
  const std::string line = "20030214080509.345,WDO," + Tid() + ",00000001\r\n";
  struct Case {
    const char* what;
    long logSize;  // -1: no log
    const char* backup;
    bool rotates;
  };
  // The size is checked before the line is written, and reaching the limit is enough to rotate. At
  // 1023 bytes the 42-byte line still goes in, and the log ends at 1065.
  const Case cases[] = {
      {"no log yet", -1, nullptr, false},
      {"empty log", 0, nullptr, false},
      {"one byte under the limit", 1023, nullptr, false},
      {"exactly at the limit", 1024, nullptr, true},
      {"over the limit", 5000, nullptr, true},
      {"at the limit with a backup, which is replaced", 1024, "old backup", true},
      {"under the limit with a backup, which stays", 10, "old backup", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kav::TraceClose();
    SetUp();
    Configure(0x110, 1);
    const std::string old = c.logSize < 0 ? "" : std::string(static_cast<std::size_t>(c.logSize), 'o');
    // Size 0 makes an empty file, -1 leaves the log absent, so that the writer has to create it.
    if (c.logSize >= 0) sim::PutFile(kLog, old);
    if (c.backup) sim::PutFile(kBackup, c.backup);
    Line(kav::TRACE_WDO, "00000001");
    if (c.rotates) {
      EXPECT_EQ(Log(), line);
      EXPECT_EQ(Backup(), old);
    } else {
      EXPECT_EQ(Log(), old + line);  // may go past the limit by this line
      EXPECT_EQ(Backup(), c.backup ? c.backup : "<no backup>");
    }
    EXPECT_EQ(sim::Counts(), live_);
  }
}

TEST_F(TraceWriterTest, RotationFailuresLoseTheLineAndNothingElse) {
  const std::string full(1024, 'o');
  const std::string line = "20030214080509.345,WDO," + Tid() + ",00000001\r\n";
  struct Case {
    const char* what;
    const char* function;
    int nth;
    std::string log;     // before
    std::string wantLog;
    std::string wantBackup;
  };
  // The call numbers follow one rotating line: open the log, read its size, delete the backup,
  // move the log onto it, open a new log, read that size, write. An unreadable size counts as a
  // full log: at the first reading even "small" rotates, at the second the line is given up.
  const Case cases[] = {
      {"move fails: the old backup is gone, the log stays", "MoveFileA", 1, full, full, "<no backup>"},
      {"delete fails: the move then finds the backup and fails", "DeleteFileA", 1, full, full, "previous"},
      {"re-open fails", "CreateFileA", 2, full, "<no log>", full},
      {"size of the new log unreadable", "GetFileSize", 2, full, "", full},
      {"size unreadable: the log rotates whatever its size", "GetFileSize", 1, "small", line, "small"},
      {"write fails: ignored, the line is missing", "WriteFile", 1, full, "", full},
      {"first open fails: nothing is touched", "CreateFileA", 1, full, full, "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kav::TraceClose();
    SetUp();
    Configure(0x110, 1);
    sim::PutFile(kLog, c.log);
    sim::PutFile(kBackup, "previous");
    // Set after Configure, which ends by clearing faults.
    sim::FailCall(c.function, c.nth, ERROR_ACCESS_DENIED);
    Line(kav::TRACE_WDO, "00000001");
    EXPECT_EQ(Log(), c.wantLog);
    EXPECT_EQ(Backup(), c.wantBackup);
    EXPECT_EQ(sim::Counts(), live_);
  }
}

TEST_F(TraceWriterTest, AnotherWriterFillingTheNewLogMeanwhileLosesTheLine) {
  Configure(0x110, 1);
  const std::string old(1024, 'o');
  const std::string other(1024, 'x');
  sim::PutFile(kLog, old);
  // Plays another process that fills the new log between the move and the second open. The writer
  // finds it full again and gives up the line. A second rotation would replace the backup, and the
  // old lines would be lost.
  sim::OnFileCall([&](const std::string& function, const std::string&, bool ok) {
    if (function == "MoveFileA" && ok) sim::PutFile(kLog, other);
  });
  Line(kav::TRACE_WDO, "00000001");
  EXPECT_EQ(Log(), other);
  EXPECT_EQ(Backup(), old);
  EXPECT_EQ(sim::Counts(), live_);
}

TEST_F(TraceWriterTest, AReaderWithoutDeleteSharingBlocksRotation) {
  Configure(0x110, 1);
  const std::string old(1024, 'o');
  sim::PutFile(kLog, old);
  sim::PutFile(kBackup, "previous");
  {
    // Moving a file needs delete access to it, which this reader's handle does not share.
    sim::HeldFile tail(kLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    Line(kav::TRACE_WDO, "00000001");
  }
  EXPECT_EQ(Log(), old);
  // The old backup is deleted before the move is tried, so a blocked move costs the backup while
  // the log stays as it was.
  EXPECT_EQ(Backup(), "<no backup>");
  {
    // With delete sharing the move succeeds while the reader still has the file open; its handle
    // then follows the file that is now the backup.
    sim::HeldFile tail(kLog, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    Line(kav::TRACE_WDO, "00000002");
  }
  EXPECT_EQ(Log(), "20030214080509.345,WDO," + Tid() + ",00000002\r\n");
  EXPECT_EQ(Backup(), old);
}

TEST_F(TraceWriterTest, ALogBeyond4GiBIsRotatedNotCut) {
  Configure(0x110, 10240);
  sim::PutFile(kLog, "");
  // The low 32 bits of this size are 100, far under the 10 MiB limit, so the log rotates only if
  // the high half counts too.
  ASSERT_TRUE(sim::SetFileLength(kLog, (std::uint64_t{1} << 32) + 100));  // sparse
  Line(kav::TRACE_WDO, "00000001");
  EXPECT_EQ(Log(), "20030214080509.345,WDO," + Tid() + ",00000001\r\n");
  std::error_code ec;
  // Asks the host for the length instead of reading more than 4 GiB into a string.
  EXPECT_EQ(std::filesystem::file_size(sim::HostPath(kBackup), ec), (std::uint64_t{1} << 32) + 100);
  sim::RemovePath(kBackup);
}

TEST_F(TraceWriterTest, NoLogFileNameOrNoDirectoryDropsTheLineQuietly) {
  Line(kav::TRACE_WDO, "00000001");  // not initialised: no file name
  EXPECT_EQ(sim::CallsOf("CreateFileA"), 0u);
  Configure();
  sim::RemovePath("C:\\Logs");
  Line(kav::TRACE_WDO, "00000001");
  // The writer does not make the directory again; only the line is lost.
  EXPECT_FALSE(sim::DirectoryExists("C:\\Logs"));
  EXPECT_EQ(sim::Counts(), live_);
}

// Every fault point of a rotating line failing in turn: no handle or block
// left behind, and whatever reached the files is whole lines.
TEST_F(TraceWriterTest, EveryFailingCallOfARotatingLineLeavesWholeLinesAndNoLeak) {
  const std::string big = Pattern(1500);  // allocated line buffer
  auto run = [&] {
    Configure(0x110, 1);
    sim::PutFile(kLog, std::string(1024, 'o'));
    sim::PutFile(kBackup, "previous");
    Line(kav::TRACE_RDO, big);
  };
  // One round without faults gives the expected line and the number of calls of each function.
  run();
  const std::string want = "20030214080509.345,RDO," + Tid() + "," + big + "\r\n";
  ASSERT_EQ(Log(), want);
  // Copied before the loop, since every round below clears the counts. A function that was not
  // called gets no round.
  std::vector<std::pair<std::string, std::uint64_t>> points;
  for (const char* f : {"GlobalAlloc", "CreateFileA", "GetFileSize", "DeleteFileA", "MoveFileA", "SetFilePointer",
                        "WriteFile", "SetEndOfFile"}) {
    points.emplace_back(f, sim::CallsOf(f));
  }
  for (const auto& [function, calls] : points) {
    for (std::uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(function + " #" + std::to_string(k));
      kav::TraceClose();
      SetUp();
      // The steps of Configure(0x110, 1), without its checks.
      sim::MakeDirectory("C:\\Logs");
      sim::SetRegString(kFixed, "LogPath", "C:\\Logs");
      sim::SetRegDword(kFixed, "LogLevel", 0x110);
      sim::SetRegDword(kFixed, "MaxLogSize", 1);
      kav::TraceInit(2);
      sim::ClearFaults();
      live_ = sim::Counts();
      sim::PutFile(kLog, std::string(1024, 'o'));
      sim::PutFile(kBackup, "previous");
      sim::FailCall(function, static_cast<int>(k), ERROR_ACCESS_DENIED);
      Line(kav::TRACE_RDO, big);
      const std::string log = Log();
      // Whole line; new log left empty; new log not opened; old log not moved or not opened; and,
      // when the block is refused, the line cut to 989 characters but properly ended.
      EXPECT_TRUE(log == want || log == "" || log == "<no log>" || log == std::string(1024, 'o') ||
                  log == "20030214080509.345,RDO," + Tid() + "," + big.substr(0, 989) + "\r\n")
          << log.substr(0, 80);
      EXPECT_EQ(sim::Counts(), live_);
    }
  }
}

// A trace step as the port drivers write it.
void PortTraceStep(const std::uint8_t* bytes, std::uint32_t count) {
  // Held from the level check to the end of the write, and taken before it is known whether
  // tracing is on, so a step costs two calls even when it writes nothing.
  const kav::TraceHold hold;
  if (kav::TraceEnabled(kav::kTracePortMask)) {
    // Nine characters for the count and its comma, then three a byte; the dump starts on the
    // terminator that snprintf leaves at index 9.
    std::vector<char> text(9 + 3 * static_cast<std::size_t>(count));
    std::snprintf(text.data(), 10, "%.8X,", static_cast<unsigned>(count));
    std::uint32_t cap = 3 * count;
    kav::TraceHexDump(bytes, count, text.data() + 9, &cap, 2);
    // For 400 bytes the capacity goes in as 1200 and comes back as 1199, so the line carries 1208
    // characters of data, more than the 989 that fit without a heap block.
    kav::TraceWriteLine(kav::TRACE_WDI, text.data(), 9 + cap, nullptr);
  }
}

TEST_F(TraceWriterTest, TracingOffCostsNoFormattingNoAllocationAndNoFile) {
  std::vector<std::uint8_t> bytes(400, 0x5A);  // a dump that would need a heap block
  // Levels that share no bit with the port mask; the directory is set, so the level alone keeps
  // tracing off.
  for (DWORD level : {1u, 0x1000u, 0x10000000u}) {
    SCOPED_TRACE(level);
    kav::TraceClose();
    Trace = kav::TraceSettings{};
    sim::Reset();
    sim::UseVirtualClock();
    Configure(level);
    for (int i = 0; i < 100; ++i) PortTraceStep(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // A line header without a given time text reads the clock, so 0 means that no header was
    // formatted.
    EXPECT_EQ(sim::LocalTimeCalls(), 0u);
    EXPECT_EQ(sim::CallsOf("GlobalAlloc"), 0u);
    EXPECT_EQ(sim::CallsOf("CreateFileA"), 0u);
    // The lock and its release are the only calls a step makes.
    EXPECT_EQ(sim::FaultPointCalls(), 200u);
    EXPECT_FALSE(sim::FileExists(kLog));
  }
  // No directory at all.
  kav::TraceClose();
  Trace = kav::TraceSettings{};
  sim::Reset();
  sim::UseVirtualClock();
  // The level would allow tracing here; only LogPath is missing.
  sim::SetRegDword(kFixed, "LogLevel", 0x110);
  kav::TraceInit(2);
  sim::ClearFaults();
  PortTraceStep(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(sim::LocalTimeCalls(), 0u);
  EXPECT_EQ(sim::FaultPointCalls(), 2u);

  // The same step with tracing on does all of it.
  kav::TraceClose();
  sim::Reset();
  sim::UseVirtualClock();
  // One bit of the port mask is enough.
  Configure(0x10);
  PortTraceStep(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_EQ(sim::LocalTimeCalls(), 1u);
  EXPECT_EQ(sim::CallsOf("GlobalAlloc"), 1u);
  EXPECT_EQ(sim::CallsOf("CreateFileA"), 1u);
  EXPECT_TRUE(sim::FileExists(kLog));
}

// Many threads of one process tracing at once under the trace mutex, on the
// real clock: every line is whole and none is lost, also when the log
// rotates once on the way.
TEST_F(TraceWriterTest, ManyThreadsWriteWholeLinesAndLoseNone) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  // A line takes 162 + 30 * t bytes, so 200 lines from each of the 8 threads come to 427200. That
  // stays below 5120 KiB and passes 256 KiB exactly once. With a second rotation the first backup
  // would be gone, so check this sum when changing the counts or sizes.
  for (DWORD maxLogSize : {5120u, 256u}) {
    SCOPED_TRACE(maxLogSize);
    kav::TraceClose();
    Trace = kav::TraceSettings{};
    sim::Reset();
    sim::UseRealClock();
    Configure(0x110, maxLogSize);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::string> tids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes only its own element, and the main thread reads them after the joins,
        // so they need no lock.
        tids[t] = Tid();
        std::vector<std::uint8_t> bytes(40 + 10 * t, static_cast<std::uint8_t>(t));
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kLines; ++i) {
          // Released at the end of each round, so that the threads take turns line by line.
          const kav::TraceHold hold;
          if (kav::TraceEnabled(kav::kTracePortMask)) {
            char text[512];
            int n = std::snprintf(text, sizeof text, "T%d,L%04d,", t, i);
            // The room left behind the prefix: 512 - 9 = 503, while the longest dump, 110 bytes,
            // needs 330.
            std::uint32_t cap = sizeof text - static_cast<std::uint32_t>(n);
            kav::TraceHexDump(bytes.data(), static_cast<std::uint32_t>(bytes.size()), text + n, &cap, 2);
            kav::TraceWriteLine(kav::TRACE_RDO, text, static_cast<std::uint32_t>(n) + cap, nullptr);
          }
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();

    // The backup holds the older lines, so it has to come first for the order check below.
    const std::string all = sim::FileBytes(kBackup).value_or("") + Log();
    std::map<int, int> next;  // per thread: the line number expected next
    std::size_t start = 0;
    int lines = 0;
    while (start < all.size()) {
      const std::size_t end = all.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "a line without its end";
      const std::string l = all.substr(start, end - start);
      start = end + 2;
      ++lines;
      int t = -1;
      int i = -1;
      // Makes sure that the text behind the header, which starts at index 32, is there before it
      // is parsed.
      ASSERT_GT(l.size(), 43u) << l;
      ASSERT_EQ(std::sscanf(l.c_str() + 32, "T%d,L%d,", &t, &i), 2) << l;
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      char hex[3];
      std::snprintf(hex, sizeof hex, "%.2X", t);
      std::string dump = hex;
      for (int b = 1; b < 40 + 10 * t; ++b) dump += std::string(" ") + hex;
      char head[64];
      std::snprintf(head, sizeof head, ",RDO,%s,T%d,L%04d,", tids[t].c_str(), t, i);
      // The time comes from the real clock and cannot be foretold, so the comparison starts behind
      // its 18 characters.
      EXPECT_EQ(l.substr(18), head + dump) << l;
      EXPECT_EQ(l[14], '.');
      // A gap within a thread shows a lost line, a step back a wrong order. The order between
      // threads is left open.
      EXPECT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
      next[t] = i + 1;
    }
    // Finds lines lost at the end of a thread, which leave no gap in the numbering.
    EXPECT_EQ(lines, kThreads * kLines);
    if (maxLogSize == 256u) {
      EXPECT_TRUE(sim::FileExists(kBackup));
    }
    EXPECT_EQ(sim::Counts(), live_);
  }
}

}  // namespace
