// Trace settings from the registry: the fixed key, the application key it
// names, the log-directory value, and the trace mutex.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "interface/module.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"
#include "trace/trace_config.h"
#include "trace/trace_writer.h"

namespace {

using kav::Trace;

// Spelled out, not taken from base/product_key.h: installed machines hold
// their settings under this key, so a change to the definition fails here.
const std::string kFixed = "HKEY_LOCAL_MACHINE\\Software\\KAVRO\\ZU ORB";

// Trace is one global for the whole process and outlives a simulated registry, so the fixture has
// to put it back itself. start_ comes from the base class and is the count of live objects that
// tests compare with after TraceClose.
class TraceConfigTest : public kavtest::SimTest {
 protected:
  // The mutex handle is given back first, while the simulation that counts it still stands.
  // TraceClose leaves the settings as they were, so they are overwritten here; otherwise the next
  // test would start with this one's directory and level.
  void TearDown() override {
    kav::TraceClose();
    Trace = kav::TraceSettings{};
    SimTest::TearDown();
  }
  // A fresh simulation between the cases of a table.
  void Fresh() {
    // Same order as in TearDown: the handle must be closed before the reset discards the world it
    // belongs to.
    kav::TraceClose();
    Trace = kav::TraceSettings{};
    sim::Reset();
    sim::UseVirtualClock();
  }
  // Creates the key when it is not there yet, so a case needs no separate step for it. Being
  // static, it can be called from the case lambdas that capture nothing.
  static void Str(const std::string& key, const char* name, const std::string& text) {
    EXPECT_TRUE(sim::SetRegString(key, name, text)) << key;
  }
  static void Num(const std::string& key, const char* name, DWORD v) {
    EXPECT_TRUE(sim::SetRegDword(key, name, v)) << key;
  }
};

// result is what TraceInit returns: 1 once the fixed key could be opened, even if tracing ends up
// off, and 0 otherwise. An empty logPath means tracing is off. Level 1, 5120 and 3 are the
// defaults, so these numbers in a case mean that the value was absent or rejected.
struct Expect {
  int result;
  std::string logPath;
  DWORD level;
  DWORD maxLog;
  DWORD maxBin;
};

// The names for roles other than 1. They exist only together with a directory: with an empty one
// both names must be empty too, not a bare file name.
std::string LogName(const std::string& dir) { return dir.empty() ? "" : dir + "\\KavStmMon.log"; }
std::string BackupName(const std::string& dir) { return dir.empty() ? "" : dir + "\\KavStmMon_BAK.log"; }

// Table test: each case plants registry values and directories, then compares the return value and
// every derived setting. A case that expects a value to be ignored plants a usable one, so that a
// wrong reading would show.
TEST_F(TraceConfigTest, RegistryContentsGiveTheSettings) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    Expect want;
  };
  // The application key most cases use. It exists only in cases that write a value to it or create
  // it.
  const std::string app = "HKEY_CURRENT_USER\\Software\\App";
  auto logs = [] { sim::MakeDirectory("C:\\Logs"); };
  // The directory has to exist before TraceInit runs, since a path that is not found leaves
  // LogPath empty.
  auto fixedLogs = [&] {
    logs();
    Str(kFixed, "LogPath", "C:\\Logs");
  };
  const Case cases[] = {
      {"no fixed key", [] {}, {0, "", 1, 5120, 3}},
      {"empty fixed key", [] { sim::CreateRegKey(kFixed); }, {1, "", 1, 5120, 3}},
      {"directory with a trailing backslash",
       [&] {
         logs();
         Str(kFixed, "LogPath", "C:\\Logs\\");
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"two trailing backslashes lose one",
       [&] {
         // In the literal each pair is one backslash, so the stored text ends in two. One is
         // removed and one stays, and the log name then has two in a row before KavStmMon.log.
         logs();
         Str(kFixed, "LogPath", "C:\\Logs\\\\");
       },
       {1, "C:\\Logs\\", 1, 5120, 3}},
      {"directory that does not exist", [] { Str(kFixed, "LogPath", "C:\\NoSuch"); }, {1, "", 1, 5120, 3}},
      {"empty directory text", [] { Str(kFixed, "LogPath", ""); }, {1, "", 1, 5120, 3}},
      {"an existing file is accepted too",
       [] {
         sim::PutFile("C:\\Logs\\file", "x");
         Str(kFixed, "LogPath", "C:\\Logs\\file");
       },
       {1, "C:\\Logs\\file", 1, 5120, 3}},
      {"directory as binary bytes (type not examined)",
       [&] {
         logs();
         // Seven characters and the terminator make 8 bytes. The explicit length keeps the zero
         // byte in the string.
         sim::SetRegBytes(kFixed, "LogPath", REG_BINARY, std::string("C:\\Logs\0", 8));
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"numbers in range",
       [&] {
         fixedLogs();
         // 0x110 is two level bits together, 0x10 and 0x100. 10240 and 9 are the upper bounds: the
         // case with 10241 and 10 gets the defaults.
         Num(kFixed, "LogLevel", 0x110);
         Num(kFixed, "MaxLogSize", 10240);
         Num(kFixed, "MaxBinFile", 9);
       },
       {1, "C:\\Logs", 0x110, 10240, 9}},
      {"smallest numbers",
       [&] {
         fixedLogs();
         // A level with both its lowest and its highest accepted bit; the sizes are at their lower
         // bound of 1, as 0 is refused.
         Num(kFixed, "LogLevel", 0x10000001);
         Num(kFixed, "MaxLogSize", 1);
         Num(kFixed, "MaxBinFile", 1);
       },
       {1, "C:\\Logs", 0x10000001, 1, 1}},
      {"zeros rejected",
       [&] {
         fixedLogs();
         // Zero does not mean off or unlimited: each of the three falls back to its default, and
         // the directory is used all the same.
         Num(kFixed, "LogLevel", 0);
         Num(kFixed, "MaxLogSize", 0);
         Num(kFixed, "MaxBinFile", 0);
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"out of range rejected",
       [&] {
         fixedLogs();
         // Level 2 is a single bit outside the accepted ones; the other two are one past their
         // upper bounds. Each number is judged by itself, so the directory still stands.
         Num(kFixed, "LogLevel", 2);
         Num(kFixed, "MaxLogSize", 10241);
         Num(kFixed, "MaxBinFile", 10);
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"level with a bit outside the mask", [&] { Num(kFixed, "LogLevel", 0x20000010); }, {1, "", 1, 5120, 3}},
      {"8-byte level rejected whatever its first four bytes",
       [&] {
         // Cut to four bytes this would read as 0x10, a valid level. The default in the result
         // shows that the size is tested, not just the start of the data.
         const unsigned char q[8] = {0x10, 0, 0, 0, 0, 0, 0, 0};
         sim::SetRegBytes(kFixed, "LogLevel", REG_QWORD, q, sizeof q);
       },
       {1, "", 1, 5120, 3}},
      {"2-byte size rejected",
       [&] {
         // Widened to four bytes this would be 16, a valid size, yet 5120 stays.
         const unsigned char w[2] = {0x10, 0};
         sim::SetRegBytes(kFixed, "MaxLogSize", REG_BINARY, w, sizeof w);
       },
       {1, "", 1, 5120, 3}},
      {"4 bytes of any type are a little-endian number",
       [&] {
         // Lowest byte first: 00 01 00 00 is 0x100, and 00 04 00 00 below is 0x400, which is 1024.
         // The string needs its explicit length because it begins with a zero byte.
         const unsigned char b[4] = {0x00, 0x01, 0x00, 0x00};
         sim::SetRegBytes(kFixed, "LogLevel", REG_BINARY, b, sizeof b);
         sim::SetRegBytes(kFixed, "MaxLogSize", REG_SZ, std::string("\x00\x04\x00\x00", 4));
       },
       {1, "", 0x100, 1024, 3}},
      {"value names are case-insensitive",
       [&] {
         logs();
         Str(kFixed, "logpath", "C:\\Logs");
         Num(kFixed, "LOGLEVEL", 0x10);
       },
       {1, "C:\\Logs", 0x10, 5120, 3}},
      {"application key without LogPath turns tracing off, its valid numbers replace",
       [&] {
         fixedLogs();
         Num(kFixed, "LogLevel", 0x110);
         Num(kFixed, "MaxLogSize", 64);
         // Once the application key opens, its LogPath counts even when it is missing, so the
         // fixed directory is dropped. Numbers merge one by one: level 0x110 becomes 0x10, size 64
         // survives the invalid 0, and MaxBinFile becomes 5.
         Str(kFixed, "APRegKey", app);
         Num(app, "LogLevel", 0x10);
         Num(app, "MaxLogSize", 0);  // invalid: the fixed key's value stays
         Num(app, "MaxBinFile", 5);
       },
       {1, "", 0x10, 64, 5}},
      {"application key's LogPath replaces the fixed key's",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         Str(kFixed, "APRegKey", app);
         Str(app, "LogPath", "D:\\AppLogs\\");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
      {"application key is not searched for APRegKey or APLogKey",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         Str(kFixed, "APRegKey", app);
         // The same directory as the fixed key's, so D:\AppLogs can only appear if one of the two
         // values below is followed. The chain stops after one step.
         Str(app, "LogPath", "C:\\Logs");
         Str("HKEY_CURRENT_USER\\Other", "LogPath", "D:\\AppLogs");
         Str(app, "APRegKey", "HKEY_CURRENT_USER\\Other");
         Str(app, "APLogKey", "HKEY_CURRENT_USER\\Other\\LogPath");
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"missing application key: the fixed key stands",
       [&] {
         fixedLogs();
         Num(kFixed, "LogLevel", 0x10);
         Str(kFixed, "APRegKey", "HKEY_CURRENT_USER\\Software\\Missing");
       },
       {1, "C:\\Logs", 0x10, 5120, 3}},
      {"missing application key: APLogKey is not applied",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         // LogDir is complete and its directory exists. That C:\Logs still wins shows that a
         // failed APRegKey ends the search before APLogKey is looked at.
         Str(app, "LogDir", "D:\\AppLogs");
         Str(kFixed, "APRegKey", "HKEY_CURRENT_USER\\Software\\Missing");
         Str(kFixed, "APLogKey", app + "\\LogDir");
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"APRegKey of backslashes only: the fixed key stands, APLogKey not applied",
       [&] {
         fixedLogs();
         // Three backslashes. Leading ones are skipped, which leaves no key name at all. The
         // APLogKey below names nothing that exists and would turn tracing off if it were applied,
         // so the kept directory proves that it is not.
         Str(kFixed, "APRegKey", "\\\\\\");
         Str(kFixed, "APLogKey", "HKEY_CURRENT_USER\\Nothing\\Here");
       },
       {1, "C:\\Logs", 1, 5120, 3}},
      {"APLogKey replaces the directory",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         Str(app, "LogDir", "D:\\AppLogs");
         // The text is split at its last backslash: the key is HKEY_CURRENT_USER\Software\App and
         // the value name is LogDir.
         Str(kFixed, "APLogKey", app + "\\LogDir");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
      {"APLogKey after a valid application key",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         sim::MakeDirectory("E:\\Other");
         Str(kFixed, "APRegKey", app);
         // Three directories compete here. The fixed key's gives way to this one, and this one to
         // the directory that APLogKey leads to, which is applied last.
         Str(app, "LogPath", "E:\\Other");
         Str(app, "LogDir", "D:\\AppLogs");
         Str(kFixed, "APLogKey", app + "\\LogDir");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
      {"APLogKey supplies a directory the application key lacks",
       [&] {
         fixedLogs();
         sim::MakeDirectory("D:\\AppLogs");
         Str(kFixed, "APRegKey", app);
         // The application key opens but has no LogPath, which by itself would turn tracing off.
         // APLogKey comes afterwards and fills the directory in again.
         Str(app, "LogDir", "D:\\AppLogs");
         Str(kFixed, "APLogKey", app + "\\LogDir");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
      {"APLogKey naming a missing value turns tracing off",
       [&] {
         fixedLogs();
         // Creates the key without values, so that it opens and the value lookup is what fails.
         // There is no way back to C:\Logs: an APLogKey that leads nowhere clears the directory.
         sim::CreateRegKey(app);
         Str(kFixed, "APLogKey", app + "\\NoValue");
       },
       {1, "", 1, 5120, 3}},
      {"APLogKey naming a missing key turns tracing off",
       [&] {
         fixedLogs();
         Str(kFixed, "APLogKey", "HKEY_CURRENT_USER\\Software\\Missing\\LogDir");
       },
       {1, "", 1, 5120, 3}},
      {"APLogKey value that is no directory turns tracing off",
       [&] {
         fixedLogs();
         Str(app, "LogDir", "D:\\NoSuch");
         Str(kFixed, "APLogKey", app + "\\LogDir");
       },
       {1, "", 1, 5120, 3}},
      {"APLogKey without any backslash turns tracing off",
       [&] {
         fixedLogs();
         // A decoy directly on the root, for a reading that takes the whole text as a value name
         // there.
         Str("HKEY_LOCAL_MACHINE", "LogDir", "C:\\Logs");
         Str(kFixed, "APLogKey", "LogDir");
       },
       {1, "", 1, 5120, 3}},
      {"APLogKey on a root itself",
       [&] {
         sim::MakeDirectory("D:\\AppLogs");
         // What stands before the last backslash is the root alone, so the value is read from the
         // root without a subkey.
         Str("HKEY_CURRENT_USER", "LogDir", "D:\\AppLogs");
         Str(kFixed, "APLogKey", "HKEY_CURRENT_USER\\LogDir");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
      {"APLogKey with an unknown root reads HKEY_LOCAL_MACHINE",
       [&] {
         sim::MakeDirectory("D:\\AppLogs");
         // The short form HKLM is not recognised as a root name. It is dropped as the first
         // component, and the remaining Software\App is looked up under HKEY_LOCAL_MACHINE.
         Str("HKEY_LOCAL_MACHINE\\Software\\App", "LogDir", "D:\\AppLogs");
         Str(kFixed, "APLogKey", "HKLM\\Software\\App\\LogDir");
       },
       {1, "D:\\AppLogs", 1, 5120, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the setup, which writes into the new simulation. Values of the previous
    // case would otherwise still be in the registry.
    Fresh();
    c.setup();
    EXPECT_EQ(kav::TraceInit(2), c.want.result);
    EXPECT_EQ(std::string(Trace.LogPath), c.want.logPath);
    EXPECT_EQ(Trace.LogLevel, c.want.level);
    EXPECT_EQ(Trace.MaxLogSize, c.want.maxLog);
    EXPECT_EQ(Trace.MaxBinFile, c.want.maxBin);
    EXPECT_EQ(std::string(Trace.LogFileName), LogName(c.want.logPath));
    EXPECT_EQ(std::string(Trace.BackupFileName), BackupName(c.want.logPath));
    // With all mask bits set the answer is the level itself. Without a directory it must be 0
    // although the level is never 0.
    EXPECT_EQ(kav::TraceEnabled(0xFFFFFFFFu), c.want.logPath.empty() ? 0u : c.want.level);
    kav::TraceClose();
    EXPECT_EQ(sim::Counts(), start_) << c.what;  // every key closed
  }
}

// Where each form of APRegKey leads: the application key found there holds a
// directory of its own, and a decoy sits where a wrong reading would look.
TEST_F(TraceConfigTest, ApplicationKeyPathForms) {
  struct Case {
    const char* apRegKey;
    // Where the directory D:\AppLogs is planted, which is the key that the text in apRegKey must
    // lead to.
    const char* keyRead;  // "" for none: the fixed key's directory stays
  };
  // Root names are matched with their case, subkeys without: hkey_current_user is an unknown root,
  // gets dropped, and App is read under HKEY_LOCAL_MACHINE. Software\App loses its first part in
  // the same way. Leading backslashes are skipped, but a doubled one inside the path makes the key
  // unusable.
  const Case cases[] = {
      {"HKEY_CURRENT_USER\\Software\\App", "HKEY_CURRENT_USER\\Software\\App"},
      {"HKEY_CLASSES_ROOT\\App", "HKEY_CLASSES_ROOT\\App"},
      {"HKEY_USERS", "HKEY_USERS"},
      {"HKEY_USERS\\", "HKEY_USERS"},
      {"Software\\App", "HKEY_LOCAL_MACHINE\\App"},
      {"hkey_current_user\\App", "HKEY_LOCAL_MACHINE\\App"},
      {"HKEY_LOCAL_MACHINE\\Software\\App", "HKEY_LOCAL_MACHINE\\Software\\App"},
      {"\\\\HKEY_CURRENT_USER\\Software\\App", "HKEY_CURRENT_USER\\Software\\App"},
      {"HKEY_CURRENT_USER\\software\\APP", "HKEY_CURRENT_USER\\Software\\App"},  // key names fold case
      {"HKEY_CURRENT_USER\\\\Software", ""},                                       // a bad subkey path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.apRegKey);
    Fresh();
    sim::MakeDirectory("C:\\Fixed");
    sim::MakeDirectory("D:\\AppLogs");
    sim::MakeDirectory("E:\\Decoy");
    Str(kFixed, "LogPath", "C:\\Fixed");
    // The decoys go in first, because the line that plants D:\AppLogs may overwrite one of them.
    // Written afterwards, they would replace the directory the case expects.
    for (const char* decoy : {"HKEY_CURRENT_USER\\Software\\App", "HKEY_CLASSES_ROOT\\App", "HKEY_LOCAL_MACHINE\\App",
                              "HKEY_LOCAL_MACHINE\\Software\\App", "HKEY_CURRENT_USER\\App", "HKEY_USERS"}) {
      Str(decoy, "LogPath", "E:\\Decoy");
    }
    Str(kFixed, "APRegKey", c.apRegKey);
    if (*c.keyRead) Str(c.keyRead, "LogPath", "D:\\AppLogs");
    EXPECT_EQ(kav::TraceInit(2), 1);
    EXPECT_STREQ(Trace.LogPath, *c.keyRead ? "D:\\AppLogs" : "C:\\Fixed");
    // A key that was used keeps its text as stored, leading backslashes included. One that could
    // not be opened is cleared, so the settings do not name a key that had no part in them.
    EXPECT_STREQ(Trace.APRegKey, *c.keyRead ? c.apRegKey : "");
    kav::TraceClose();
  }
}

// Builds a directory path of exactly `length` characters under C:\ and
// creates it.
std::string DirectoryOfLength(std::size_t length) {
  std::string path = "C:\\";
  while (path.size() < length) {
    // For 240: 3 characters to begin with, then two parts of 101 make 104 and 205, and a last part
    // of 35 fills up to 240.
    const std::size_t room = length - path.size();
    // With exactly 101 left, a full part and its backslash would reach the length but end the path
    // in a backslash. Such a rest becomes one last name of 101 characters instead.
    if (room > 101) {
      path += std::string(100, 'd') + "\\";
    } else {
      path += std::string(room, 'e');
    }
  }
  EXPECT_EQ(path.size(), length);
  EXPECT_TRUE(sim::MakeDirectory(path));
  return path;
}

TEST_F(TraceConfigTest, DirectoryOf240CharactersIsTheLongestAccepted) {
  const std::string d240 = DirectoryOfLength(240);
  Str(kFixed, "LogPath", d240);
  kav::TraceInit(2);
  EXPECT_EQ(std::string(Trace.LogPath), d240);
  EXPECT_EQ(std::string(Trace.BackupFileName), d240 + "\\KavStmMon_BAK.log");  // 258 characters
  EXPECT_EQ(std::strlen(Trace.BackupFileName), 258u);

  Fresh();
  // The directory does exist, so its length is the only ground for refusing it.
  const std::string d241 = DirectoryOfLength(241);
  Str(kFixed, "LogPath", d241);
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.LogPath, "");
  EXPECT_STREQ(Trace.LogFileName, "");

  // The length is tested before the trailing backslash goes: 240 characters
  // of directory plus the backslash are too many.
  Fresh();
  const std::string d = DirectoryOfLength(240);
  Str(kFixed, "LogPath", d + "\\");
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.LogPath, "");

  Fresh();
  const std::string d239 = DirectoryOfLength(239);
  // With the backslash this is exactly 240, which passes the length test; only then is the
  // backslash removed, leaving 239.
  Str(kFixed, "LogPath", d239 + "\\");
  kav::TraceInit(2);
  EXPECT_EQ(std::string(Trace.LogPath), d239);
}

// String values are outside input: a value that fills its buffer without a
// terminator is too long for it; a shorter one without terminator ends where
// the value ends, not where an earlier, longer text in the buffer did.
TEST_F(TraceConfigTest, StringValuesWithoutTerminatorStayWithinTheirBuffers) {
  sim::MakeDirectory("C:\\Logs");
  sim::MakeDirectory("C:\\Logs\\Longer\\Path");
  // 18 characters for the root and its backslash, 200, one more backslash, and 59 make 278.
  const std::string app = "HKEY_CURRENT_USER\\" + std::string(200, 'k') + "\\" + std::string(59, 'q');
  ASSERT_EQ(app.size(), 278u);
  Str(kFixed, "LogPath", "C:\\Logs\\Longer\\Path");
  Str(app, "LogPath", "C:\\Logs");  // a key that a read past the buffer would reach
  // Stores the bytes as given, with no terminator added. All 278 are taken by text, so there is no
  // room left for an end and the value is not used.
  sim::SetRegBytes(kFixed, "APRegKey", REG_SZ, app);  // 278 bytes, no terminator
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.APRegKey, "");  // counts as empty
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs\\Longer\\Path");

  // With one character less and its terminator it fits and is used.
  Fresh();
  sim::MakeDirectory("C:\\Logs");
  // 277 characters and the terminator are 278 bytes, the most that is accepted.
  const std::string app277 = app.substr(0, 277);
  Str(kFixed, "APRegKey", app277);
  Str(app277, "LogPath", "C:\\Logs");
  kav::TraceInit(2);
  EXPECT_EQ(std::string(Trace.APRegKey), app277);
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs");

  // An application LogPath shorter than the fixed key's, stored without a
  // terminator, replaces it whole.
  Fresh();
  sim::MakeDirectory("C:\\Logs\\Longer\\Path");
  Str(kFixed, "LogPath", "C:\\Logs\\Longer\\Path");
  Str(kFixed, "APRegKey", "HKEY_CURRENT_USER\\App");
  // Seven bytes over a buffer that held the longer path. Were the old rest still there, the text
  // would read C:\Logs\Longer\Path again, and since that directory exists the mistake would pass
  // the directory check.
  sim::SetRegBytes("HKEY_CURRENT_USER\\App", "LogPath", REG_SZ, std::string("C:\\Logs"));
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs");

  // LogPath of 261 bytes without terminator, and APLogKey of 534.
  Fresh();
  sim::MakeDirectory("C:\\Logs");
  sim::SetRegBytes(kFixed, "LogPath", REG_SZ, std::string(261, 'p'));
  std::string logKey = "HKEY_CURRENT_USER\\" + std::string(500, 'k') + "\\";
  // The root, 500 characters and a backslash make 519, so 15 more fill up to 534.
  logKey += std::string(534 - logKey.size(), 'v');
  ASSERT_EQ(logKey.size(), 534u);
  sim::SetRegBytes(kFixed, "APLogKey", REG_SZ, logKey);
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.LogPath, "");
  EXPECT_STREQ(Trace.APLogKey, "");

  // Values too long for their buffers (the query reports ERROR_MORE_DATA and
  // leaves a partial copy behind) count as empty as well.
  Fresh();
  sim::MakeDirectory("C:\\Logs");
  Str(kFixed, "LogPath", "C:\\Logs");
  Str(kFixed, "APRegKey", std::string(400, 'r'));
  // An overlong APLogKey counts as absent, not as one that leads nowhere. The latter would have
  // turned tracing off, but C:\Logs stays.
  Str(kFixed, "APLogKey", std::string(600, 'l'));
  kav::TraceInit(2);
  EXPECT_STREQ(Trace.APRegKey, "");
  EXPECT_STREQ(Trace.APLogKey, "");
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs");
}

TEST_F(TraceConfigTest, ApiRoleNamesItsOwnLogs) {
  sim::MakeDirectory("C:\\Logs");
  Str(kFixed, "LogPath", "C:\\Logs");
  kav::TraceInit(1);
  EXPECT_STREQ(Trace.LogFileName, "C:\\Logs\\KavVuzOvu.log");
  EXPECT_STREQ(Trace.BackupFileName, "C:\\Logs\\KavVuzOvu_BAK.log");
  // TraceInit runs again without a close in between and must build the names anew each time; only
  // role 1 has its own. The cast in the message prints the role as a number, as a uint8_t would
  // come out as a character.
  for (std::uint8_t role : {0, 2, 3, 255}) {
    kav::TraceInit(role);
    EXPECT_STREQ(Trace.LogFileName, "C:\\Logs\\KavStmMon.log") << int(role);
  }
}

TEST_F(TraceConfigTest, FixedKeyThatCannotBeOpenedKeepsTheDefaultsButMakesTheMutex) {
  sim::MakeDirectory("C:\\Logs");
  Str(kFixed, "LogPath", "C:\\Logs");
  Num(kFixed, "LogLevel", 0x10);
  // The first key opened is the fixed one. The values planted above are valid, so the defaults
  // below show that nothing was read.
  sim::FailCall("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(kav::TraceInit(2), 0);
  EXPECT_STREQ(Trace.LogPath, "");
  EXPECT_EQ(Trace.LogLevel, 1u);
  EXPECT_EQ(sim::Counts().handles, start_.handles + 1);  // the mutex
  kav::TraceClose();
  EXPECT_EQ(sim::Counts(), start_);
}

TEST_F(TraceConfigTest, MutexSerialisesAndGoesAwayWithTraceClose) {
  kav::TraceInit(2);
  ASSERT_EQ(sim::Counts().handles, start_.handles + 1);
  {
    const kav::TraceHold outer;
    const kav::TraceHold inner;  // the owner may take it again
    EXPECT_TRUE(outer.Held() && inner.Held());
  }
  EXPECT_EQ(sim::CallsOf("WaitForSingleObject"), 2u);
  EXPECT_EQ(sim::CallsOf("ReleaseMutex"), 2u);

  // A second initialisation does not leak the first mutex.
  kav::TraceInit(2);
  EXPECT_EQ(sim::Counts().handles, start_.handles + 1);

  kav::TraceClose();
  EXPECT_EQ(sim::Counts(), start_);
  sim::ClearFaults();
  {
    const kav::TraceHold nothing;  // nothing left to wait on
    EXPECT_FALSE(nothing.Held());
  }
  kav::TraceClose();
  EXPECT_EQ(sim::CallsOf("WaitForSingleObject") + sim::CallsOf("ReleaseMutex"), 0u);
}

TEST_F(TraceConfigTest, WithoutAMutexTheSettingsAreStillReadAndLockingDoesNothing) {
  sim::MakeDirectory("C:\\Logs");
  Str(kFixed, "LogPath", "C:\\Logs");
  sim::FailCall("CreateMutexA", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(kav::TraceInit(2), 1);
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs");
  EXPECT_EQ(sim::Counts(), start_);
  { const kav::TraceHold nothing; }
  EXPECT_EQ(sim::CallsOf("WaitForSingleObject") + sim::CallsOf("ReleaseMutex"), 0u);
}

// Every registry and file call of a full configuration failing in turn: the
// result is always a consistent set of settings and no key stays open.
TEST_F(TraceConfigTest, EveryFailingCallLeavesConsistentSettingsAndNoOpenKey) {
  // Goes through all three stages, fixed key, application key and APLogKey, so that the run
  // reaches the calls of each of them.
  auto configure = [] {
    sim::MakeDirectory("C:\\Logs");
    sim::MakeDirectory("D:\\AppLogs");
    Str(kFixed, "LogPath", "C:\\Logs");
    Num(kFixed, "LogLevel", 0x110);
    Str(kFixed, "APRegKey", "HKEY_CURRENT_USER\\Software\\App");
    Str(kFixed, "APLogKey", "HKEY_CURRENT_USER\\Software\\App\\LogDir");
    Num("HKEY_CURRENT_USER\\Software\\App", "MaxLogSize", 100);
    Str("HKEY_CURRENT_USER\\Software\\App", "LogDir", "D:\\AppLogs");
  };
  configure();
  ASSERT_EQ(kav::TraceInit(2), 1);
  ASSERT_STREQ(Trace.LogPath, "D:\\AppLogs");
  // How often an undisturbed run calls each function. The loop below then fails the first, second
  // and further calls up to that number, one per run.
  std::vector<std::pair<std::string, std::uint64_t>> points;
  for (const char* f : {"CreateMutexA", "RegOpenKeyExA", "RegQueryValueExA", "GetFileAttributesA"}) {
    points.emplace_back(f, sim::CallsOf(f));
  }
  kav::TraceClose();
  for (const auto& [function, calls] : points) {
    for (std::uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE(function + " #" + std::to_string(k));
      Fresh();
      configure();
      sim::FailCall(function, static_cast<int>(k), ERROR_ACCESS_DENIED);
      kav::TraceInit(2);
      const std::string path = Trace.LogPath;
      // Which one remains depends on how far the search got: a refused fixed key leaves none,
      // while a refused mutex does not keep it from reaching D:\AppLogs.
      EXPECT_TRUE(path.empty() || path == "C:\\Logs" || path == "D:\\AppLogs") << path;
      // The names have to belong to the directory that was finally kept. A name left over from an
      // earlier stage would fail here.
      EXPECT_EQ(std::string(Trace.LogFileName), LogName(path));
      EXPECT_EQ(std::string(Trace.BackupFileName), BackupName(path));
      kav::TraceClose();
      EXPECT_EQ(sim::Counts(), start_);
    }
  }
}

TEST_F(TraceConfigTest, ModuleStartReadsTheSettingsAndModuleStopClosesTheMutex) {
  sim::MakeDirectory("C:\\Logs");
  Str(kFixed, "LogPath", "C:\\Logs\\");
  Num(kFixed, "LogLevel", 0x10);
  // Nothing here calls TraceInit directly; the module start has to do it, with a role that gives
  // the KavStmMon names.
  ASSERT_TRUE(kav::TheApp().InitInstance());
  EXPECT_STREQ(Trace.LogFileName, "C:\\Logs\\KavStmMon.log");
  EXPECT_EQ(kav::TraceEnabled(kav::kTracePortMask), 0x10u);
  EXPECT_EQ(sim::Counts().handles, start_.handles + 1);
  kav::TheApp().ExitInstance();
  EXPECT_EQ(sim::Counts(), start_);
  EXPECT_STREQ(Trace.LogPath, "C:\\Logs");  // the settings outlive the mutex
}

}  // namespace
