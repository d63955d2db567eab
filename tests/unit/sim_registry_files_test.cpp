// The simulated registry and file system: the Windows behaviours that the
// library's tests rely on and that the trace tests do not show by themselves.
#include <string>

#include "fixture.h"
#include "sim/sim_files.h"
#include "sim/sim_registry.h"

namespace {

using kavtest::SimTest;

// Drives the simulated registry and file calls through the ordinary Windows functions and checks
// what comes back in return codes, out-parameters and the last error. Each test prepares state
// either with sim helpers or with the API itself, acts, and then inspects the result through the
// other route where one exists. Registry functions return their error directly, while the file
// functions report failure by their result and leave the reason in GetLastError, so that value is
// read right after the call it belongs to. Within a test the steps build on each other, because
// keys, files and handles left by one step are the input of the next.
TEST_F(SimTest, RegistryQueriesReportSizesAndTooSmallBuffers) {
  sim::SetRegString("HKEY_CURRENT_USER\\Software\\App", "Dir", "C:\\Logs");
  HKEY k = nullptr;
  // The key was stored as "Software\\App", so opening "SOFTWARE\\app" shows that key names match
  // without regard to case; the query for "dir" below shows the same for value names.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\app", 0, KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(sim::Counts().handles, 1u);  // an open key is a live handle
  DWORD type = 0;
  DWORD size = 0;
  // With a null data pointer the query only reports the type and the size. "C:\\Logs" has 7
  // characters and the stored string counts its terminating null, hence 8.
  EXPECT_EQ(RegQueryValueExA(k, "dir", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 8u);
  char buf[8];
  // The size goes in as the room offered and comes out as the room needed: 4 is offered, 8 is
  // written back along with ERROR_MORE_DATA.
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "Dir", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  // An exact fit, 8 bytes for 8, has to succeed; only less room than that is an error.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k, "Dir", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, "C:\\Logs");
  EXPECT_EQ(RegQueryValueExA(k, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  // Opened for reading only.
  const DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(k, "New", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(sim::Counts().handles, 0u);
  // The handle value is stale after the first close, so the second one is refused and the live
  // count stays at 0.
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

TEST_F(SimTest, RegistryKeysAreCreatedDeletedAndPathsChecked) {
  HKEY k = nullptr;
  DWORD disposition = 0;
  // One call creates the missing parents as well: "Software\\A" is never created by itself, yet
  // the deletion below finds it there with B as its subkey.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const BYTE q[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(RegSetValueExA(k, "Q", 0, REG_QWORD, q, sizeof q), ERROR_SUCCESS);
  auto got = sim::GetRegValue("HKEY_LOCAL_MACHINE\\software\\a\\b", "q");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, static_cast<DWORD>(REG_QWORD));
  EXPECT_EQ(got->bytes.size(), 8u);
  EXPECT_EQ(RegDeleteValueA(k, "Q"), ERROR_SUCCESS);
  // Deleting is not idempotent: a value that is already gone is reported, not ignored.
  EXPECT_EQ(RegDeleteValueA(k, "Q"), ERROR_FILE_NOT_FOUND);

  // A key with subkeys cannot be deleted; a deleted key's handle is dead.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A\\B"), ERROR_SUCCESS);
  // k was opened before the deletion and not closed, so it is still a handle, but one to a deleted
  // key. Writing through it gives ERROR_KEY_DELETED, not ERROR_INVALID_HANDLE, and it still has to
  // be closed.
  EXPECT_EQ(RegSetValueExA(k, "Q", 0, REG_QWORD, q, sizeof q), ERROR_KEY_DELETED);
  RegCloseKey(k);
  EXPECT_FALSE(sim::RegKeyExists("HKEY_LOCAL_MACHINE\\Software\\A\\B"));

  // A predefined key opened by itself is handed back; bad paths fail.
  HKEY self = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_READ, &self), ERROR_SUCCESS);
  EXPECT_EQ(self, HKEY_USERS);
  // An empty path component is rejected, whether it comes from a leading backslash or from two in
  // the middle. One trailing backslash is tolerated, as the third call shows, and that call also
  // proves that A outlived the deletion of B.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "\\Software", 0, KEY_READ, &self), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\\\A", 0, KEY_READ, &self), ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A\\", 0, KEY_READ, &self), ERROR_SUCCESS);
  RegCloseKey(self);
  // Counting starts when the fault is armed: RegOpenKeyExA has run several times in this test
  // already, yet 1 means the very next call.
  sim::FailCall("RegOpenKeyExA", 1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &self), ERROR_ACCESS_DENIED);
  // self still held the handle closed above, so the null was written by the failing call; a caller
  // cannot go on to use an old handle by mistake.
  EXPECT_EQ(self, nullptr);
  // "Software" came into being with the keys below it and was never deleted, so its absence
  // afterwards is the work of Reset.
  sim::Reset();
  EXPECT_FALSE(sim::RegKeyExists("HKEY_LOCAL_MACHINE\\Software"));
}

// Existing open (access, share) against a second open (access, share).
TEST_F(SimTest, ShareModesDecideWhetherASecondOpenGetsIn) {
  // The check runs both ways: each open's share mode must admit the other's access. In the second
  // row the first open shares the reading that the second wants, but the second shares only
  // reading while the first also writes, so it fails. That is why the order of the two opens makes
  // no difference between the first and fourth rows.
  struct Case {
    DWORD access1, share1, access2, share2;
    bool ok;
  };
  constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
  const Case cases[] = {
      {R | W, SR, R, SR | SW, true},   // the trace writer and a tolerant reader
      {R | W, SR, R, SR, false},       // a reader that does not share writing
      {R | W, SR, W, SR | SW, false},  // a second writer
      {R, SR | SW, R | W, SR, true},   // the writer after a tolerant reader
      {R, SR, R | W, SR, false},       // the writer after a strict reader
      {R, 0, R, SR | SW, false},       // exclusive
      {0, 0, R | W, 0, true},          // no data access conflicts with nothing
  };
  // One file serves all the rows, since every open uses OPEN_EXISTING and none of them writes.
  sim::PutFile("C:\\f.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.access1) + "/" + std::to_string(c.share1) + " then " + std::to_string(c.access2) +
                 "/" + std::to_string(c.share2));
    // The hold ends with the loop body, and a second handle that got in is closed below; otherwise
    // one row's opens would decide the next row's outcome.
    sim::HeldFile first("C:\\f.txt", c.access1, c.share1);
    ASSERT_TRUE(first.Ok());
    HANDLE h = CreateFileA("C:\\f.txt", c.access2, c.share2, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
}

TEST_F(SimTest, FilesOpenReadWriteAndReportLikeWindows) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Logs", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\Logs", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Only the last component is created. "C:\\No" is missing, so this is a path error and no parent
  // is made on the way.
  EXPECT_FALSE(CreateDirectoryA("C:\\No\\Logs", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(CreateFileA("C:\\Logs\\a.log", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // OPEN_ALWAYS may create the file but not its directory. A missing file in an existing directory
  // gives FILE_NOT_FOUND, as above, while a missing directory gives PATH_NOT_FOUND.
  EXPECT_EQ(CreateFileA("C:\\No\\a.log", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  HANDLE h = CreateFileA("C:\\Logs\\a.log", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful OPEN_ALWAYS sets the last error too: 0 when it created the file, even though the
  // call before left an error behind, and ERROR_ALREADY_EXISTS when it opened an existing one, as
  // checked further down. The handle alone does not tell the two apart.
  EXPECT_EQ(GetLastError(), 0u);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  // Setting the end at offset 5 cuts "hello world" down to "hello". Two back from the new end is 5
  // - 2 = 3, so the read that follows gets the last two characters.
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(SetFilePointer(h, -2, nullptr, FILE_END), 3u);
  char buf[16] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "lo");
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  CloseHandle(h);
  EXPECT_EQ(sim::FileBytes("C:\\Logs\\a.log"), "hello");

  h = CreateFileA("C:\\Logs\\a.log", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));  // opened for reading
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  h = CreateFileA("C:\\Logs\\a.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(h);
  // The old "hello" is gone. The CREATE_NEW below then fails because a file is there, which shows
  // that it was emptied and not removed.
  EXPECT_EQ(sim::FileBytes("C:\\Logs\\a.log"), "");
  EXPECT_EQ(CreateFileA("C:\\Logs\\a.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // CreateFileA opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; without it the answer is
  // access denied, not file not found.
  EXPECT_EQ(CreateFileA("C:\\Logs", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  EXPECT_EQ(GetFileAttributesA("C:\\Logs"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\Logs\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  // Forward slashes, doubled trailing separators and a lower-case drive letter are all accepted,
  // but the directory's own name must match in case.
  EXPECT_EQ(GetFileAttributesA("c:/Logs//"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("C:\\Logs\\a.log"), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  // A trailing separator asks for a directory, so it turns the name of an existing file into a
  // failure.
  EXPECT_EQ(GetFileAttributesA("C:\\Logs\\a.log\\"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\logs"), INVALID_FILE_ATTRIBUTES);  // case as given
  EXPECT_EQ(GetFileAttributesA("C:\\Logs\\missing"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\Missing\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // 3 characters of "C:\\" and 257 more make 260, which leaves no room for the terminating null
  // within MAX_PATH.
  EXPECT_EQ(GetFileAttributesA(("C:\\" + std::string(257, 'x')).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  // The directory still holds a.log here; it can only be removed once the file is deleted.
  EXPECT_FALSE(RemoveDirectoryA("C:\\Logs"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  EXPECT_TRUE(DeleteFileA("C:\\Logs\\a.log"));
  EXPECT_FALSE(DeleteFileA("C:\\Logs\\a.log"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryA("C:\\Logs"));
}

TEST_F(SimTest, MovingAndDeletingRespectOpenFilesAndNeverReplace) {
  sim::PutFile("C:\\d\\a", "A");
  sim::PutFile("C:\\d\\b", "B");
  EXPECT_FALSE(MoveFileA("C:\\d\\a", "C:\\d\\b"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(MoveFileA("C:\\d\\none", "C:\\d\\c"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  {
    // The hold shares reading and writing but not deletion, and both moving and deleting need
    // FILE_SHARE_DELETE from every open handle. The block ends the hold before the next one
    // begins.
    sim::HeldFile held("C:\\d\\a", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(MoveFileA("C:\\d\\a", "C:\\d\\c"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA("C:\\d\\a"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  {
    sim::HeldFile held("C:\\d\\a", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    EXPECT_TRUE(MoveFileA("C:\\d\\a", "D:\\c"));  // the open handle follows the file
    // The moved file is still open: a writer that does not share reading
    // cannot get at it under its new name.
    EXPECT_EQ(CreateFileA("D:\\c", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(sim::FileBytes("D:\\c"), "A");
  EXPECT_FALSE(sim::FileExists("C:\\d\\a"));
}

TEST_F(SimTest, DrivePathsStayInsideTheDirectoryAndDevicesAreNotClaimed) {
  const std::string root = sim::FilesRoot();
  // The expected paths below are built on the root, so an empty one would turn them into paths
  // from the host's own root.
  ASSERT_FALSE(root.empty());
  // A ".." at the top of a drive has nowhere to go and is dropped, so the result stays below the
  // drive's directory.
  EXPECT_EQ(sim::HostPath("C:\\..\\..\\x"), root + "/C/x");
  // The drive letter becomes upper case, "." vanishes, "b" and ".." cancel out and the trailing
  // dot of "c." is trimmed, which leaves Z/a/c.
  EXPECT_EQ(sim::HostPath("z:\\a\\.\\b\\..\\c."), root + "/Z/a/c");
  // An empty result means the name has no place on the host: here there is no drive, and in the
  // next line a character that Windows does not allow in names.
  EXPECT_EQ(sim::HostPath("Logs\\x"), "");
  EXPECT_EQ(sim::HostPath("C:\\a<b"), "");
  HANDLE h = CreateFileA("C:\\..\\..\\escape.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(sim::FileExists("C:\\escape.txt"));

  // Device names go past the file opener to whatever else is registered;
  // a device name inside a directory is a device too.
  ASSERT_TRUE(sim::MakeDirectory("C:\\dir"));
  // OPEN_ALWAYS is used on purpose: if the file opener took one of these names, it would create a
  // file, and the FileExists checks below would find it.
  for (const char* name : {"COM1", "LPT1:", "\\\\.\\COM10", "\\\\?\\usb#vid_0000", "C:\\dir\\COM3",
                           "C:\\dir\\lpt2:"}) {
    SCOPED_TRACE(name);
    HANDLE d = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (d != INVALID_HANDLE_VALUE) CloseHandle(d);  // a device opener may have it
  }
  EXPECT_FALSE(sim::FileExists("C:\\dir\\COM3"));
  EXPECT_FALSE(sim::FileExists("C:\\dir\\lpt2"));
  EXPECT_EQ(CreateFileA("C:\\dir\\COM3", GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);

  // Reset empties the directory.
  sim::PutFile("C:\\keep\\me", "x");
  sim::Reset();
  EXPECT_FALSE(sim::FileExists("C:\\keep\\me"));
  EXPECT_FALSE(sim::FileExists("C:\\escape.txt"));
}

}  // namespace
