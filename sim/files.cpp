// The simulated file functions, over a temporary host directory that stands
// for the drives. Files are real host files; the simulation adds what the
// host does not have: drive paths, Windows' share modes, its error codes and
// its rules for moving and deleting files that are open.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/internal.h"
#include "sim/sim.h"
#include "sim/sim_files.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// GENERIC_ALL counts as reading, writing and deleting at once. A mask with none of the tested
// bits, such as 0, satisfies none of the three predicates, and Compatible relies on that.
bool Reads(DWORD a) { return (a & (GENERIC_READ | GENERIC_ALL | 0x1u /*FILE_READ_DATA*/)) != 0; }
bool Writes(DWORD a) {
  return (a & (GENERIC_WRITE | GENERIC_ALL | 0x2u /*FILE_WRITE_DATA*/ | 0x4u /*FILE_APPEND_DATA*/)) != 0;
}
bool Deletes(DWORD a) { return (a & (DELETE | GENERIC_ALL)) != 0; }

// One open of a host file, with its own access mask, share mode and position. The descriptor lives
// until the last reference to the stream goes, while the sharing claim ends as soon as
// OnHandleClosed clears the flag.
struct FileStream : Stream {
  const char* Kind() const override { return "file"; }
  ~FileStream() override {
    if (fd >= 0) ::close(fd);
  }
  void OnHandleClosed() override { open = false; }

  BOOL Read(void* buffer, DWORD count, DWORD* got) override;
  BOOL Write(const void* data, DWORD count, DWORD* put) override;
  DWORD Size(DWORD* high) override;
  DWORD Seek(LONG distance, LONG* high, DWORD method) override;
  BOOL SetEnd() override;

  int fd = -1;
  DWORD access = 0;
  DWORD share = 0;
  // Device and inode identify the host file itself, so OpensOf still matches this open after the
  // file is renamed or reached by another spelling of its path.
  dev_t dev = 0;
  ino_t ino = 0;
  // Read and Write pass this position to pread and pwrite. The descriptor's own offset plays no
  // part.
  std::uint64_t pos = 0;
  bool open = true;
};

struct Files {
  std::string root;  // made on first use
  // Weak references, so that this list does not keep a file open; OpensOf drops the dead entries
  // as it walks.
  std::vector<std::weak_ptr<FileStream>> opened;
  FileCallHook hook;
};

// Set while this thread runs the hook, so file calls made by the hook do not call it again. Other
// threads still reach it.
thread_local bool t_inHook = false;

HANDLE OpenLocked(const std::string& name, DWORD access, DWORD share, DWORD disposition, bool limit,
                  DWORD* error);
bool Opener(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD flags, HANDLE* out);

// Empties the directory but keeps it, so a root path handed out earlier stays valid after a reset.
// Errors are ignored.
void EmptyRoot(const std::string& root) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
}

// The first call registers the reset hook and the opener, once. The reset lambda calls F() again,
// which works because it runs only after this initialisation has finished.
Files& F() {
  static Files* f = [] {
    auto* files = new Files;  // never destroyed: threads may outlive static destruction
    OnReset([] {
      Guard g(Mutex());
      Files& s = F();
      // Streams opened before the reset stop counting in share checks, even if their handles are
      // still held.
      s.opened.clear();
      s.hook = nullptr;
      if (!s.root.empty()) EmptyRoot(s.root);
    });
    AddOpener(Opener);
    return files;
  }();
  return *f;
}

// Registers the opener and the reset hook before any test runs, and takes
// the directory away when the process ends.
struct Lifetime {
  Lifetime() { F(); }
  ~Lifetime() {
    Guard g(Mutex());
    std::error_code ec;
    if (!F().root.empty()) fs::remove_all(F().root, ec);
  }
} g_lifetime;

// Makes the root directory on first use, with the lock held by the caller. If it cannot be made,
// the name stays empty, MapPath answers ERROR_PATH_NOT_FOUND, and the next call tries again.
const std::string& Root() {
  Files& f = F();
  if (f.root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kavsim-files-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable,
    // zero-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data())) f.root = buf.data();
  }
  return f.root;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The tests run left to right, so null and "" stop before name[1] is read. "C:" and "C:foo" both
// count as drive paths.
bool IsDrivePath(const char* name) {
  return name && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// COMn and LPTn, with or without a trailing colon, are devices wherever they
// appear; those names belong to the device openers.
bool IsDeviceName(std::string c) {
  if (!c.empty() && c.back() == ':') c.pop_back();
  // At least one digit must follow the three letters: "COM" is no device, "com12" is one, and
  // "COM1.txt" fails the digit loop below.
  if (c.size() < 4) return false;
  std::string head = c.substr(0, 3);
  for (auto& ch : head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (head != "COM" && head != "LPT") return false;
  for (std::size_t i = 3; i < c.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(c[i]))) return false;
  }
  return true;
}

// What MapPath found out about a name; it is filled in only when MapPath returns 0.
struct Mapped {
  std::string host;
  std::string last;      // the last component, "" for a drive's root
  bool trailing = false; // the name ended in a separator
  bool isRoot = false;
};

// Turns a drive path into a host path and returns 0 or a Windows error. The name is resolved as
// text, without asking whether its parts exist: "c:\a\.\b\..\x. " gives the parts a and x, hence
// <root>/C/a/x. The drive letter is made upper case, and the other parts keep their case. The
// caller holds the lock.
DWORD MapPath(const std::string& name, Mapped* m) {
  if (!IsDrivePath(name.c_str())) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> parts;
  // Scanning starts after the colon, so "C:foo" and "C:\foo" map to the same host path.
  std::size_t i = 2;
  while (i < name.size()) {
    while (i < name.size() && IsSep(name[i])) ++i;
    std::size_t j = i;
    while (j < name.size() && !IsSep(name[j])) ++j;
    // Only separators were left, so the name has no further component.
    if (j == i) break;
    std::string c = name.substr(i, j - i);
    i = j;
    // "." and ".." must be handled before the trimming below, which would strip them to nothing
    // and report an invalid name, as it does for "...".
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();  // never above the drive's root
      continue;
    }
    while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();  // as Windows trims them
    if (c.empty()) return ERROR_INVALID_NAME;
    for (unsigned char ch : c) {
      // The test for control characters comes first for a reason: strchr would find a zero byte at
      // the end of its list. The colon in the list rejects a second colon after the drive's.
      if (ch < 32 || std::strchr("<>:\"|?*", ch)) return ERROR_INVALID_NAME;
    }
    if (c.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    parts.push_back(std::move(c));
  }
  const std::string& root = Root();
  if (root.empty()) return ERROR_PATH_NOT_FOUND;
  std::string host = root + "/";
  host += static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  ::mkdir(host.c_str(), 0755);  // every drive is there
  for (const auto& p : parts) host += "/" + p;
  m->host = host;
  m->last = parts.empty() ? std::string() : parts.back();
  m->isRoot = parts.empty();
  // A bare root such as "C:\" is not marked as trailing, since there its separator is part of the
  // name.
  m->trailing = !parts.empty() && IsSep(name.back());
  return 0;
}

enum class Kind { None, File, Dir };

// A path that stat cannot reach for whatever reason counts as None, and everything that is not a
// directory counts as File.
Kind KindOf(const std::string& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return Kind::None;
  return S_ISDIR(st.st_mode) ? Kind::Dir : Kind::File;
}

// Host paths from MapPath hold at least the slash before the drive letter. The parent of a drive's
// root is the simulation's root directory, which exists.
std::string Parent(const std::string& host) { return host.substr(0, host.rfind('/')); }

// What Windows says for a name that is not there: the file, or the path to it.
DWORD MissingError(const std::string& host) {
  // For C:\a\b this gives ERROR_FILE_NOT_FOUND when a is a directory, and ERROR_PATH_NOT_FOUND
  // when a is missing or is itself a file.
  return KindOf(Parent(host)) == Kind::Dir ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD ErrnoError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Opens without read, write or delete access take no part in sharing.
bool Compatible(DWORD access, DWORD share, const FileStream& e) {
  const auto data = [](DWORD a) { return Reads(a) || Writes(a) || Deletes(a); };
  // From here both sides take part in sharing, and the check runs both ways: the new access
  // against the older open's share mode, then the older access against the new one's. A new reader
  // sharing only reads passes the first half against a writer that shares everything, but fails
  // the second, because it does not share writing.
  if (!data(access) || !data(e.access)) return true;
  if (Reads(access) && !(e.share & FILE_SHARE_READ)) return false;
  if (Writes(access) && !(e.share & FILE_SHARE_WRITE)) return false;
  if (Deletes(access) && !(e.share & FILE_SHARE_DELETE)) return false;
  if (Reads(e.access) && !(share & FILE_SHARE_READ)) return false;
  if (Writes(e.access) && !(share & FILE_SHARE_WRITE)) return false;
  if (Deletes(e.access) && !(share & FILE_SHARE_DELETE)) return false;
  return true;
}

// The open handles on the host file at `host`, if it exists.
std::vector<std::shared_ptr<FileStream>> OpensOf(const std::string& host) {
  // Finds opens by file identity rather than by name, and prunes closed or expired entries on the
  // way. A path that does not exist has no opens, so callers see no conflict.
  std::vector<std::shared_ptr<FileStream>> out;
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return out;
  auto& list = F().opened;
  for (auto it = list.begin(); it != list.end();) {
    auto s = it->lock();
    if (!s || !s->open) {
      // erase already yields the next element, so the iterator must not be advanced again.
      it = list.erase(it);
      continue;
    }
    if (s->dev == st.st_dev && s->ino == st.st_ino) out.push_back(s);
    ++it;
  }
  return out;
}

// Moving or deleting a file needs every open handle to share deletion.
bool DeleteShared(const std::string& host) {
  for (auto& s : OpensOf(host)) {
    // Asks as if opening for deletion while sharing everything, so only the existing handle's
    // share mode can refuse.
    if (!Compatible(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, *s)) return false;
  }
  return true;
}

// The limit counts the terminating zero: with MAX_PATH at 260, the longest accepted name has 259
// characters.
bool TooLong(const char* name, std::size_t limit) { return std::strlen(name) >= limit; }

// Calls the test's hook after a file call. The hook is copied under the lock and run after this
// guard is released, so it may replace itself through OnFileCall without destroying the function
// that is running.
void After(const char* function, const char* path, bool ok) {
  FileCallHook hook;
  {
    Guard g(Mutex());
    hook = F().hook;
  }
  if (!hook || t_inHook) return;
  t_inHook = true;
  hook(function, path, ok);
  t_inHook = false;
}

// The open itself, shared by Opener and HeldFile; the caller holds the lock. *error is written on
// success too: opening an existing file with OPEN_ALWAYS or CREATE_ALWAYS gives a valid handle
// together with ERROR_ALREADY_EXISTS.
HANDLE OpenLocked(const std::string& name, DWORD access, DWORD share, DWORD disposition, bool limit,
                  DWORD* error) {
  auto fail = [&](DWORD e) {
    *error = e;
    return INVALID_HANDLE_VALUE;
  };
  if (limit && name.size() >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
  Mapped m;
  if (DWORD e = MapPath(name, &m)) return fail(e);
  const Kind kind = KindOf(m.host);
  if (kind == Kind::Dir || m.isRoot) return fail(ERROR_ACCESS_DENIED);
  if (m.trailing) return fail(ERROR_INVALID_NAME);
  const bool exists = kind == Kind::File;
  // Comes before the disposition is looked at, so the ERROR_FILE_NOT_FOUND answers below imply
  // that the directory exists.
  if (!exists && KindOf(Parent(m.host)) != Kind::Dir) return fail(ERROR_PATH_NOT_FOUND);
  bool create = false;
  // Only noted here. The file is cut after the share check has passed, or a refused open would
  // already have emptied a file that someone else holds.
  bool truncate = false;
  switch (disposition) {
    case CREATE_NEW:
      if (exists) return fail(ERROR_FILE_EXISTS);
      create = true;
      break;
    case CREATE_ALWAYS:
      create = !exists;
      truncate = exists;
      break;
    case OPEN_EXISTING:
      if (!exists) return fail(ERROR_FILE_NOT_FOUND);
      break;
    case OPEN_ALWAYS: create = !exists; break;
    case TRUNCATE_EXISTING:
      if (!exists) return fail(ERROR_FILE_NOT_FOUND);
      if (!Writes(access)) return fail(ERROR_INVALID_PARAMETER);
      truncate = true;
      break;
    default: return fail(ERROR_INVALID_PARAMETER);
  }
  // A file about to be created cannot have other opens, so only existing ones are checked.
  if (!create) {
    for (auto& e : OpensOf(m.host)) {
      if (!Compatible(access, share, *e)) return fail(ERROR_SHARING_VIOLATION);
    }
  }
  // Opened for reading and writing whatever was asked, because ftruncate needs a writable
  // descriptor; Read, Write and SetEnd enforce the requested access themselves. O_EXCL makes
  // creation fail if the file has appeared since the check above.
  const int fd = ::open(m.host.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0644);
  if (fd < 0) return fail(ErrnoError(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (truncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return fail(ERROR_GEN_FAILURE);
  }
  auto s = std::make_shared<FileStream>();
  s->fd = fd;
  s->access = access;
  s->share = share;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  // From here on the open counts in later share checks, for as long as its handle is open.
  F().opened.push_back(s);
  *error = exists && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS : 0;
  return AddHandle(s);
}

// False means the name is not one for this opener. True means the call was answered, even if the
// answer is INVALID_HANDLE_VALUE and an error.
bool Opener(LPCSTR name, DWORD access, DWORD share, DWORD disposition, DWORD, HANDLE* out) {
  if (!IsDrivePath(name)) return false;
  {
    Guard g(Mutex());
    Mapped m;
    // A name such as C:\dir\COM1 is declined. If the mapping fails, the name is not declined:
    // OpenLocked maps it again and reports the error.
    if (MapPath(name, &m) == 0 && IsDeviceName(m.last)) return false;
    DWORD error = 0;
    *out = OpenLocked(name, access, share, disposition, true, &error);
    SetLastError(error);
  }
  // The hook may make calls that change the last error, so it is saved before and put back after.
  const DWORD error = GetLastError();
  After("CreateFileA", name, *out != INVALID_HANDLE_VALUE);
  SetLastError(error);
  return true;
}

BOOL FileStream::Read(void* buffer, DWORD count, DWORD* got) {
  Guard g(Mutex());
  if (!Reads(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && count) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // At or beyond the end of the file pread returns 0, which is a success with *got set to 0. The
  // position moves by what was really read, not by count.
  const ssize_t n = count ? ::pread(fd, buffer, count, static_cast<off_t>(pos)) : 0;
  if (n < 0) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  pos += static_cast<std::uint64_t>(n);
  *got = static_cast<DWORD>(n);
  return TRUE;
}

BOOL FileStream::Write(const void* data, DWORD count, DWORD* put) {
  Guard g(Mutex());
  if (!Writes(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!data && count) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // A short write still succeeds, with *put telling how much went in. Writing beyond the end
  // leaves a gap that reads as zeros.
  const ssize_t n = count ? ::pwrite(fd, data, count, static_cast<off_t>(pos)) : 0;
  if (n < 0) {
    SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return FALSE;
  }
  pos += static_cast<std::uint64_t>(n);
  *put = static_cast<DWORD>(n);
  return TRUE;
}

DWORD FileStream::Size(DWORD* high) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_FILE_SIZE;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A size of 5 GiB, 0x140000000, gives 1 here and 0x40000000 as the return value.
  if (high) *high = static_cast<DWORD>(size >> 32);
  SetLastError(NO_ERROR);  // a low part of 0xFFFFFFFF is then told apart from failure
  return static_cast<DWORD>(size);
}

DWORD FileStream::Seek(LONG distance, LONG* high, DWORD method) {
  // With high given, the two halves form one signed 64-bit distance. The low half is taken as
  // unsigned so that its top bit does not spread into the high half: high -1 and distance -10 make
  // 0xFFFFFFFFFFFFFFF6, which is -10. Without high, the distance is sign-extended.
  const std::int64_t move =
      high ? static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<DWORD>(*high)) << 32) |
                                       static_cast<DWORD>(distance))
           : static_cast<std::int64_t>(distance);
  std::int64_t base = 0;
  if (method == FILE_CURRENT) {
    base = static_cast<std::int64_t>(pos);
  } else if (method == FILE_END) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return INVALID_SET_FILE_POINTER;
    }
    base = st.st_size;
  } else if (method != FILE_BEGIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  const std::int64_t target = base + move;
  // A target beyond the end is accepted and leaves the file's length alone. A negative one is
  // refused, and the position stays where it was.
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  pos = static_cast<std::uint64_t>(target);
  if (high) *high = static_cast<LONG>(pos >> 32);
  SetLastError(NO_ERROR);
  return static_cast<DWORD>(pos);
}

// Cuts or extends the file to the current position, which itself does not move. To set a length,
// seek there first.
BOOL FileStream::SetEnd() {
  if (!Writes(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::ftruncate(fd, static_cast<off_t>(pos)) != 0) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

// A control call's view of a drive path: mapped, or "" when it names none.
std::string ControlPath(const std::string& path) {
  Mapped m;
  return MapPath(path, &m) == 0 ? m.host : std::string();
}

}  // namespace

// ---- control ---------------------------------------------------------------------------
std::string FilesRoot() {
  Guard g(Mutex());
  return Root();
}

// The path need not exist; "" comes back only when it cannot be mapped.
std::string HostPath(const std::string& path) {
  Guard g(Mutex());
  return ControlPath(path);
}

bool MakeDirectory(const std::string& path) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  std::error_code ec;
  if (host.empty()) return false;
  fs::create_directories(host, ec);
  // Judged by the outcome, so a directory that was already there counts as success.
  return KindOf(host) == Kind::Dir;
}

// Writes straight to the host file: no share check, no hook, and missing parent directories are
// made on the way.
bool PutFile(const std::string& path, const std::string& bytes) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  if (host.empty() || KindOf(host) == Kind::Dir) return false;
  std::error_code ec;
  fs::create_directories(Parent(host), ec);
  // Rewritten in place, so that handles open on the file see the new bytes.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

// An empty file gives an empty string; nullopt means that there is no such file or that it cannot
// be opened.
std::optional<std::string> FileBytes(const std::string& path) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  if (host.empty() || KindOf(host) != Kind::File) return std::nullopt;
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  return !host.empty() && KindOf(host) == Kind::File;
}

bool DirectoryExists(const std::string& path) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  return !host.empty() && KindOf(host) == Kind::Dir;
}

bool RemovePath(const std::string& path) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  std::error_code ec;
  // Takes a directory with all it holds, without asking about open handles. remove_all counts what
  // it removed, so a path that was not there gives false.
  return !host.empty() && fs::remove_all(host, ec) > 0;
}

// Shortens or extends; added bytes read as zeros. Handles open on the file keep their positions.
bool SetFileLength(const std::string& path, std::uint64_t length) {
  Guard g(Mutex());
  const std::string host = ControlPath(path);
  return !host.empty() && KindOf(host) == Kind::File && ::truncate(host.c_str(), static_cast<off_t>(length)) == 0;
}

// An empty hook turns the calls off, as a reset does.
void OnFileCall(FileCallHook hook) {
  Guard g(Mutex());
  F().hook = std::move(hook);
}

// Stands for another program holding the file: its share mode counts against later opens, but it
// skips the hook, the MAX_PATH limit and the device-name test. On failure handle_ is
// INVALID_HANDLE_VALUE and error_ says why.
HeldFile::HeldFile(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  Guard g(Mutex());
  handle_ = OpenLocked(path, access, share, disposition, false, &error_);
}

HeldFile::~HeldFile() { Close(); }

void HeldFile::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) RemoveHandle(handle_);
  // Makes a second Close, or the destructor after Close, do nothing.
  handle_ = INVALID_HANDLE_VALUE;
}

}  // namespace sim

// ---- the Win32 functions ---------------------------------------------------------------------
using namespace sim;

namespace {

// What every function on one path does under the file lock before its own
// work: the length limit and the mapping of the name. Gives the error word,
// 0 when `body` (given the mapped path) succeeded.
template <class Body>
DWORD OnPath(LPCSTR name, std::size_t limit, Body body) {
  // Held through `body`, so its checks and the change that follows are one step to other callers
  // that take the lock. The error is returned rather than set, which lets the hook run after this
  // guard is gone.
  Guard g(Mutex());
  Mapped m;
  if (TooLong(name, limit)) return ERROR_FILENAME_EXCED_RANGE;
  if (const DWORD error = MapPath(name, &m)) return error;
  return body(m);
}

// The end of a BOOL path function: the hook for drive paths, the last error.
BOOL Finish(const char* function, LPCSTR name, DWORD error) {
  // The hook runs before the last error is set, so its own file calls cannot overwrite what the
  // caller will read.
  if (IsDrivePath(name)) After(function, name, error == 0);
  SetLastError(error);
  return error == 0;
}

// Null names are turned away here, before strlen in TooLong would read them, and without a call to
// the hook.
BOOL NoName() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

// Follows the same steps as the BOOL functions, but spells out the work of Finish because its
// result is a mask.
DWORD GetFileAttributesA(LPCSTR name) {
  if (Fault("GetFileAttributesA")) return INVALID_FILE_ATTRIBUTES;
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD result = INVALID_FILE_ATTRIBUTES;
  const DWORD error = OnPath(name, MAX_PATH, [&](const Mapped& m) -> DWORD {
    switch (KindOf(m.host)) {
      case Kind::Dir: result = FILE_ATTRIBUTE_DIRECTORY; return 0;
      case Kind::File:
        // "C:\a.txt\" is refused when a.txt is a file, while "C:\dir\" is fine for a directory.
        if (m.trailing) return ERROR_INVALID_NAME;
        result = FILE_ATTRIBUTE_ARCHIVE;
        return 0;
      case Kind::None: break;
    }
    return MissingError(m.host);
  });
  if (IsDrivePath(name)) After("GetFileAttributesA", name, result != INVALID_FILE_ATTRIBUTES);
  SetLastError(result == INVALID_FILE_ATTRIBUTES ? error : NO_ERROR);
  return result;
}

BOOL DeleteFileA(LPCSTR name) {
  if (Fault("DeleteFileA")) return FALSE;
  if (!name) return NoName();
  const DWORD error = OnPath(name, MAX_PATH, [](const Mapped& m) -> DWORD {
    const Kind kind = KindOf(m.host);
    if (kind == Kind::None) return MissingError(m.host);
    if (kind == Kind::Dir) return ERROR_ACCESS_DENIED;
    if (m.trailing) return ERROR_INVALID_NAME;
    // When every open shares deletion, the name goes at once and can be reused, while the open
    // streams keep working on their descriptors.
    if (!DeleteShared(m.host)) return ERROR_SHARING_VIOLATION;
    if (::unlink(m.host.c_str()) != 0) return ErrnoError(errno);
    return 0;
  });
  return Finish("DeleteFileA", name, error);
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
  if (Fault("MoveFileA")) return FALSE;
  if (!from || !to) return NoName();
  DWORD error = 0;
  {
    Guard g(Mutex());
    Mapped src;
    Mapped dst;
    if (TooLong(from, MAX_PATH) || TooLong(to, MAX_PATH)) {
      error = ERROR_FILENAME_EXCED_RANGE;
    } else if ((error = MapPath(from, &src)) == 0 && (error = MapPath(to, &dst)) == 0) {
      // The order of these tests decides which error is reported when several apply. The test for
      // an existing target must precede rename, which would silently replace a file. In the
      // into-itself test the added slashes keep C:\ab from counting as inside C:\a.
      const Kind kind = KindOf(src.host);
      if (kind == Kind::None)
        error = MissingError(src.host);
      else if (src.isRoot || dst.isRoot)
        error = ERROR_ACCESS_DENIED;
      else if (KindOf(dst.host) != Kind::None)
        error = ERROR_ALREADY_EXISTS;  // MoveFileA never replaces
      else if (KindOf(Parent(dst.host)) != Kind::Dir)
        error = ERROR_PATH_NOT_FOUND;
      else if (kind == Kind::File && !DeleteShared(src.host))
        error = ERROR_SHARING_VIOLATION;
      else if (kind == Kind::Dir && (dst.host + "/").rfind(src.host + "/", 0) == 0)
        error = ERROR_ACCESS_DENIED;  // into itself
      else if (::rename(src.host.c_str(), dst.host.c_str()) != 0)
        error = ErrnoError(errno);
    }
  }
  // The hook is told only the source path.
  return Finish("MoveFileA", from, error);
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES) {
  if (Fault("CreateDirectoryA")) return FALSE;
  if (!name) return NoName();
  // Directories leave room for an 8.3 name.
  const DWORD error = OnPath(name, MAX_PATH - 12, [](const Mapped& m) -> DWORD {
    // A file of that name counts as well, and so does a drive's root, which MapPath has just made.
    if (KindOf(m.host) != Kind::None) return ERROR_ALREADY_EXISTS;
    if (KindOf(Parent(m.host)) != Kind::Dir) return ERROR_PATH_NOT_FOUND;
    if (::mkdir(m.host.c_str(), 0755) != 0) return ErrnoError(errno);
    return 0;
  });
  return Finish("CreateDirectoryA", name, error);
}

BOOL RemoveDirectoryA(LPCSTR name) {
  if (Fault("RemoveDirectoryA")) return FALSE;
  if (!name) return NoName();
  const DWORD error = OnPath(name, MAX_PATH, [](const Mapped& m) -> DWORD {
    const Kind kind = KindOf(m.host);
    if (kind == Kind::None) return MissingError(m.host);
    if (kind == Kind::File) return ERROR_DIRECTORY;
    if (m.isRoot) return ERROR_ACCESS_DENIED;
    // rmdir itself refuses a directory that is not empty, and POSIX lets it say so with either
    // code. EEXIST is caught here because ErrnoError would turn it into ERROR_ALREADY_EXISTS.
    if (::rmdir(m.host.c_str()) != 0)
      return errno == EEXIST || errno == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY : ErrnoError(errno);
    return 0;
  });
  return Finish("RemoveDirectoryA", name, error);
}
