// The simulation's security model: who made an object, who opens it, the
// object's type and the access asked for give what Windows gives. Each row
// names the rule it shows; the rules are those of the kernel objects'
// documentation (default DACLs, generic mappings, mandatory labels,
// SeCreateGlobalPrivilege, the access a handle keeps).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "platform/win32.h"
#include "sim/sim_sessions.h"

namespace kavtest {
namespace {

// Runs table-driven tests of access checks on named mappings, events, mutexes and semaphores. The
// usual path is to create an object under one identity, switch to another with sim::ActAs, try an
// open or a duplicate, and compare the handle and the error code with the row. Make and OpenAs
// hide the differences between the object types, and Attributes turns a row's SDDL text into the
// structure the create calls take. The object lives only as long as a handle to it, so the
// creating handle stays open until the attempt is over. The last test checks the SDDL parser
// alone, with no object involved.
enum class Type { Mapping, Event, Mutex, Semaphore };

const char* TypeName(Type t) {
  switch (t) {
    case Type::Mapping: return "mapping";
    case Type::Event: return "event";
    case Type::Mutex: return "mutex";
    case Type::Semaphore: return "semaphore";
  }
  return "?";
}

// Security attributes from SDDL, freed with their owner; no SDDL: none.
class Attributes {
 public:
  // A null string leaves sd_ null and ok_ true, so Ok() succeeds and Get() returns null, which
  // makes the create call use the maker's default security. A string that does not convert turns
  // ok_ false, so a caller can tell bad SDDL from no SDDL.
  explicit Attributes(const char* sddl) {
    if (!sddl) return;
    ok_ = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd_, nullptr) != FALSE;
    sa_ = SECURITY_ATTRIBUTES{sizeof sa_, sd_, FALSE};
  }
  ~Attributes() {
    // The conversion call allocates the descriptor and hands it to the caller, and LocalFree is
    // the matching release.
    if (sd_) LocalFree(sd_);
  }
  // A copy would hold the same sd_ and free it a second time, so copying is ruled out.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  bool Ok() const { return ok_; }
  // The pointer leads into this object, so the Attributes must outlive the create call that
  // receives it.
  LPSECURITY_ATTRIBUTES Get() { return sd_ ? &sa_ : nullptr; }

 private:
  bool ok_ = true;
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

// The starting states matter to the tests below. The event is manual-reset, so a successful wait
// does not clear it; the mutex starts unowned, so the first wait gets it at once; the semaphore
// starts at its maximum of 1, so a release fits only after a wait has taken the count. On a name
// that already exists these calls open the object and set ERROR_ALREADY_EXISTS.
HANDLE Make(Type type, const char* name, LPSECURITY_ATTRIBUTES sa) {
  switch (type) {
    case Type::Mapping: return CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, 4096, name);
    case Type::Event: return CreateEventA(sa, TRUE, FALSE, name);
    case Type::Mutex: return CreateMutexA(sa, FALSE, name);
    case Type::Semaphore: return CreateSemaphoreA(sa, 1, 1, name);
  }
  return nullptr;
}

enum class How {
  Open,            // Open...A with the access asked for
  CreateExisting,  // Create...A on the name, which opens it with what that call implies
};

// With CreateExisting the access argument is ignored, because the create call itself decides what
// to ask for. A semaphore with How::Open comes back null with the last error untouched, so a
// semaphore row in the table has to use CreateExisting.
HANDLE OpenAs(Type type, How how, const char* name, DWORD access) {
  if (how == How::CreateExisting) return Make(type, name, nullptr);
  switch (type) {
    case Type::Mapping: return OpenFileMappingA(access, FALSE, name);
    case Type::Event: return OpenEventA(access, FALSE, name);
    case Type::Mutex: return OpenMutexA(access, FALSE, name);
    case Type::Semaphore: break;  // no open call of its own in the product's subset
  }
  return nullptr;
}

constexpr DWORD kQueryState = 0x0001u;  // EVENT_QUERY_STATE, MUTANT_QUERY_STATE, SEMAPHORE_QUERY_STATE

class SecurityModelTest : public SimTest {};

// Who makes an object; nullopt: the test's own identity, never set.
using Maker = std::optional<sim::Identity>;

// Each row makes its own object as the maker, keeps that handle, then tries the open as the
// opener. A refusal must be ERROR_ACCESS_DENIED, so an object that was simply not found does not
// pass for a denied one.
TEST_F(SecurityModelTest, WhoMayOpenWhatAndWithWhichAccess) {
  const sim::Identity user1 = sim::User(1), user2 = sim::User(2), system = sim::Service();
  const sim::Identity admin = sim::Admin(2, false), elevated = sim::Admin(2, true);
  const sim::Identity low1 = sim::LowIntegrity(user1);
  const std::string user1Sid = user1.user;
  // The SID string is spliced in to name user1 as owner, followed by a protected DACL with no
  // entries. The owner gets READ_CONTROL and WRITE_DAC by ownership alone, while SYSTEM finds no
  // entry and is refused. The rows keep c_str() of this string, so it must stay unchanged and
  // alive while they are used.
  const std::string ownedByUser1 = "O:" + user1Sid + "D:P";
  struct Case {
    const char* rule;
    Maker maker;
    // Entries are read in order until the access asked for is settled. With
    // "D:(D;;GW;;;IU)(A;;GA;;;WD)", user2 asking FILE_MAP_WRITE meets the deny entry first and is
    // refused. FILE_MAP_READ is not part of a section's GW, so the check moves on to the allow
    // entry and the open succeeds.
    const char* sddl;  // null: no security attributes
    Type type;
    sim::Identity opener;
    How how;
    // Rows with CreateExisting put 0 here, as OpenAs does not pass it on.
    DWORD access;
    bool opens;
  } cases[] = {
      // Objects made with no security attributes take the maker's token default DACL.
      {"the maker is in its own default DACL (a test that sets no identity)", std::nullopt, nullptr, Type::Event,
       user1, How::Open, EVENT_ALL_ACCESS, true},
      {"the maker is in its own default DACL", user1, nullptr, Type::Mapping, user1, How::Open, FILE_MAP_ALL_ACCESS,
       true},
      {"another user is not in a user's default DACL", user1, nullptr, Type::Event, user2, How::Open, SYNCHRONIZE,
       false},
      {"another user is not in a user's default DACL, whatever the type", user1, nullptr, Type::Mapping, user2,
       How::Open, FILE_MAP_READ, false},
      {"SYSTEM is in a user's default DACL", user1, nullptr, Type::Mutex, system, How::Open, MUTEX_ALL_ACCESS, true},
      {"LocalSystem's default DACL lets no user in", system, nullptr, Type::Mutex, user1, How::Open, SYNCHRONIZE,
       false},
      {"a filtered administrator's Administrators only denies", system, nullptr, Type::Mutex, admin, How::Open,
       SYNCHRONIZE, false},
      {"LocalSystem's default DACL gives Administrators read and execute", system, nullptr, Type::Mutex, elevated,
       How::Open, SYNCHRONIZE | MUTANT_QUERY_STATE, true},
      {"but not all access", system, nullptr, Type::Mutex, elevated, How::Open, MUTEX_ALL_ACCESS, false},
      {"another service's default DACL lets no user in", sim::LocalService(), nullptr, Type::Event, user1,
       How::Open, SYNCHRONIZE, false},
      // Create...A on a name that exists is an open with the access that call implies.
      {"create on existing opens the maker's own object", user1, nullptr, Type::Event, user1, How::CreateExisting, 0,
       true},
      {"create on existing asks all access of a mutex", system, nullptr, Type::Mutex, elevated, How::CreateExisting,
       0, false},
      {"create on existing asks all access of a semaphore", user1, nullptr, Type::Semaphore, user2,
       How::CreateExisting, 0, false},
      {"create on existing opens what the DACL gives all access", user1, "D:(A;;GA;;;IU)", Type::Semaphore, user2,
       How::CreateExisting, 0, true},
      {"create on existing asks more of a section than read and write", system,
       "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", Type::Mapping, user2, How::CreateExisting, 0, false},
      // Each type maps the generic rights to its own.
      {"GRGW of a section: map for reading and writing", system, "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)", Type::Mapping,
       user2, How::Open, FILE_MAP_READ | FILE_MAP_WRITE, true},
      {"GRGW of a section: not the right to change its DACL", system, "D:P(A;;GA;;;SY)(A;;GRGW;;;IU)",
       Type::Mapping, user2, How::Open, WRITE_DAC, false},
      {"GX of a section: map for executing, not reading", user1, "D:(A;;GX;;;IU)", Type::Mapping, user2, How::Open,
       FILE_MAP_READ, false},
      {"GX of an event: SYNCHRONIZE", system, "D:P(A;;GA;;;SY)(A;;GX;;;IU)", Type::Event, user2, How::Open,
       SYNCHRONIZE, true},
      {"GX of an event: not EVENT_MODIFY_STATE", system, "D:P(A;;GA;;;SY)(A;;GX;;;IU)", Type::Event, user2,
       How::Open, EVENT_MODIFY_STATE, false},
      {"GW of an event: EVENT_MODIFY_STATE", user1, "D:(A;;GW;;;IU)", Type::Event, user2, How::Open,
       EVENT_MODIFY_STATE, true},
      {"GR of a mutex: query, not SYNCHRONIZE", user1, "D:(A;;GR;;;IU)", Type::Mutex, user2, How::Open, SYNCHRONIZE,
       false},
      {"GR of a mutex: its state", user1, "D:(A;;GR;;;IU)", Type::Mutex, user2, How::Open, kQueryState, true},
      {"generic rights asked are mapped too", user1, "D:(A;;GX;;;IU)", Type::Event, user2, How::Open,
       GENERIC_EXECUTE, true},
      // Entries in order; the owner; a null DACL.
      {"a deny entry before an allow takes the right away", user1, "D:(D;;GW;;;IU)(A;;GA;;;WD)", Type::Mapping,
       user2, How::Open, FILE_MAP_WRITE, false},
      {"and leaves the rest", user1, "D:(D;;GW;;;IU)(A;;GA;;;WD)", Type::Mapping, user2, How::Open, FILE_MAP_READ,
       true},
      {"an empty DACL lets nobody in", user1, "D:P", Type::Event, user1, How::Open, SYNCHRONIZE, false},
      {"the owner may read the security even so", user1, ownedByUser1.c_str(), Type::Event, user1, How::Open,
       READ_CONTROL | WRITE_DAC, true},
      {"nobody else may", user1, ownedByUser1.c_str(), Type::Event, system, How::Open, READ_CONTROL, false},
      {"a null DACL lets everybody in", user1, "D:NO_ACCESS_CONTROL", Type::Event, user2, How::Open,
       EVENT_ALL_ACCESS, true},
      // Mandatory integrity: objects are Medium, no-write-up, unless labelled.
      {"Low may not write up to a Medium object", user1, nullptr, Type::Event, low1, How::Open, EVENT_MODIFY_STATE,
       false},
      {"Low may not write up even where the DACL allows", user1, "D:(A;;GA;;;WD)", Type::Mapping, low1, How::Open,
       FILE_MAP_WRITE, false},
      {"Low may read up", user1, "D:(A;;GA;;;WD)", Type::Mapping, low1, How::Open, FILE_MAP_READ, true},
      {"Low may wait on a Medium object", user1, nullptr, Type::Event, low1, How::Open, SYNCHRONIZE, true},
      {"Low may not create on an existing Medium object", user1, nullptr, Type::Mutex, low1, How::CreateExisting, 0,
       false},
      {"an object labelled Low takes Low's writes", user1, "D:(A;;GA;;;WD)S:(ML;;NW;;;LW)", Type::Event, low1,
       How::Open, EVENT_MODIFY_STATE, true},
      {"no-read-up keeps Low from reading", user1, "D:(A;;GA;;;WD)S:(ML;;NRNW;;;ME)", Type::Mapping, low1, How::Open,
       FILE_MAP_READ, false},
      {"a Low maker's objects are Low", low1, nullptr, Type::Event, user1, How::Open, EVENT_MODIFY_STATE, true},
      {"a label binds only those below it", elevated, "D:(A;;GA;;;WD)S:(ML;;NW;;;HI)", Type::Event, system, How::Open,
       EVENT_MODIFY_STATE, true},
      {"a label above the opener binds it", elevated, "D:(A;;GA;;;WD)S:(ML;;NW;;;HI)", Type::Event, user2, How::Open,
       EVENT_MODIFY_STATE, false},
  };
  int row = 0;
  for (const auto& c : cases) {
    const std::string name = "Global\\Row" + std::to_string(++row);
    const std::string what = std::string(c.rule) + " (" + TypeName(c.type) + ")";
    HANDLE made = nullptr;
    {
      // The enclosing block ends the maker's ActAs and frees the descriptor before the opener's
      // identity is set. Only the handle in made outlives it, which keeps the object in existence.
      Attributes sa(c.sddl);
      ASSERT_TRUE(sa.Ok()) << what;
      // A section in Global\ from a user's session needs the privilege; this
      // table is about opening, so its makers of sections hold it.
      std::optional<sim::ActAs> as;
      // The optional stays empty for the row with no maker, an event, so that object is made under
      // the identity the test started with. For a section by user1 it holds user1 with
      // createGlobal set.
      if (c.maker || c.type == Type::Mapping) {
        // This is a copy, so setting the privilege on it does not change the row or the identity
        // user1 that other rows use as opener.
        sim::Identity who = c.maker.value_or(sim::Current());
        if (c.type == Type::Mapping) who.createGlobal = true;
        as.emplace(who);
      }
      made = Make(c.type, name.c_str(), sa.Get());
      ASSERT_NE(made, nullptr) << what;
    }
    sim::ActAs as(c.opener);
    // Clears what the create call or an earlier row left behind, so the code checked below comes
    // from the open itself.
    SetLastError(0);
    HANDLE h = OpenAs(c.type, c.how, name.c_str(), c.access);
    // Read at once, before the EXPECT macros and CloseHandle can make calls that change it.
    const DWORD error = GetLastError();
    EXPECT_EQ(h != nullptr, c.opens) << what;
    if (!h) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << what;
    } else if (c.how == How::CreateExisting) {
      // Shows that the create call reached the maker's object; a new object under that name would
      // also give a handle, but without this error.
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << what;
    }
    if (h) CloseHandle(h);
    // Closing any earlier would drop the last handle, and with it the name, so the opener would
    // find nothing to open.
    CloseHandle(made);
  }
}

// A new section in Global\ from a session other than 0 takes
// SeCreateGlobalPrivilege; events, mutexes and semaphores take none.
TEST_F(SecurityModelTest, OnlyANewGlobalSectionFromAUsersSessionTakesThePrivilege) {
  struct Case {
    const char* rule;
    sim::Identity maker;
    Type type;
    const char* name;
    // Tells whether the create call should return a handle; where it is false the error must be
    // ERROR_ACCESS_DENIED.
    bool made;
  } cases[] = {
      {"a standard user holds no privilege", sim::User(1), Type::Mapping, "Global\\P", false},
      {"a filtered administrator holds none", sim::Admin(1, false), Type::Mapping, "Global\\P", false},
      {"an elevated administrator holds it", sim::Admin(1, true), Type::Mapping, "Global\\P", true},
      {"LocalSystem holds it", sim::Service(), Type::Mapping, "Global\\P", true},
      {"LocalService holds it", sim::LocalService(), Type::Mapping, "Global\\P", true},
      {"a section in the user's own session needs none", sim::User(1), Type::Mapping, "Local\\P", true},
      {"an event in Global\\ needs none", sim::User(1), Type::Event, "Global\\P", true},
      {"a mutex in Global\\ needs none", sim::User(1), Type::Mutex, "Global\\P", true},
      {"a semaphore in Global\\ needs none", sim::User(1), Type::Semaphore, "Global\\P", true},
  };
  for (const auto& c : cases) {
    sim::ActAs as(c.maker);
    HANDLE h = Make(c.type, c.name, nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(h != nullptr, c.made) << c.rule;
    // The rows share the name Global\P, so the handle must go before the next row starts. A
    // section left open would be opened by the next section row instead of created, which asks no
    // privilege, and would clash with the event row, since the types share one set of names.
    if (h) CloseHandle(h);
    else EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.rule;
  }
}

// What a handle may do is what it was granted at its open, whatever the
// DACL would give: every row's object is the caller's own.
TEST_F(SecurityModelTest, AHandleDoesOnlyWhatItWasGranted) {
  // These four handles carry full access and keep the objects alive for the whole test. Sections
  // and events are then reopened by name with less access, while mutex and semaphore rows
  // duplicate the handle held here.
  HANDLE section = Make(Type::Mapping, "M", nullptr);
  HANDLE event = Make(Type::Event, "E", nullptr);
  HANDLE mutex = Make(Type::Mutex, "X", nullptr);
  HANDLE semaphore = Make(Type::Semaphore, "S", nullptr);
  ASSERT_TRUE(section && event && mutex && semaphore);
  // Uses EXPECT rather than ASSERT because a gtest ASSERT returns without a value, which a lambda
  // returning a handle does not allow.
  auto dup = [](HANDLE h, DWORD access) {
    HANDLE out = nullptr;
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out, access, FALSE, 0));
    return out;
  };
  // Returns ERROR_SUCCESS if the view was mapped, else the error of the step that failed. For
  // mapsAs(FILE_MAP_READ, FILE_MAP_WRITE) the open succeeds, as the object is the caller's own,
  // and the mapping is refused, giving ERROR_ACCESS_DENIED.
  auto mapsAs = [&](DWORD access, DWORD viewAccess) -> DWORD {
    HANDLE h = OpenFileMappingA(access, FALSE, "M");
    // A size of 0 maps from the offset to the end of the section, here its 4096 bytes.
    void* view = h ? MapViewOfFile(h, viewAccess, 0, 0, 0) : nullptr;
    const DWORD error = GetLastError();
    if (view) UnmapViewOfFile(view);
    if (h) CloseHandle(h);
    return view ? ERROR_SUCCESS : error;
  };
  // Opens the event with just the given access and runs one operation on that handle. The error is
  // cleared between the two, so the code returned is the operation's own.
  auto onEvent = [&](DWORD access, const std::function<BOOL(HANDLE)>& use) -> DWORD {
    HANDLE h = OpenEventA(access, FALSE, "E");
    SetLastError(0);
    const BOOL ok = h && use(h);
    const DWORD error = GetLastError();
    if (h) CloseHandle(h);
    return ok ? ERROR_SUCCESS : error;
  };
  // The timeout of 0 keeps the test from blocking. WAIT_TIMEOUT counts as allowed, since the
  // handle had the right to wait even if the object was not signalled; only WAIT_FAILED means
  // refusal.
  auto waits = [](HANDLE h) { return WaitForSingleObject(h, 0) != WAIT_FAILED; };
  auto waitsAmong = [](HANDLE h) { return WaitForMultipleObjects(1, &h, FALSE, 0) != WAIT_FAILED; };
  // The wait must win ownership before ReleaseMutex can succeed, and the release leaves the mutex
  // free again. With only MUTANT_QUERY_STATE the wait fails, the && stops there, and the wait's
  // error is what onDup reports.
  auto releasesMutex = [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseMutex(h); };
  // Works like onEvent but narrows an existing handle by duplication, so it needs no open call for
  // the type.
  auto onDup = [&](HANDLE source, DWORD access, const std::function<BOOL(HANDLE)>& use) -> DWORD {
    HANDLE h = dup(source, access);
    SetLastError(0);
    const BOOL ok = h && use(h);
    const DWORD error = GetLastError();
    if (h) CloseHandle(h);
    return ok ? ERROR_SUCCESS : error;
  };
  constexpr DWORD kOk = ERROR_SUCCESS, kDenied = ERROR_ACCESS_DENIED;
  struct Case {
    const char* rule;
    // The helpers run while the array is being initialised, in row order, so the results are fixed
    // before the loop compares them. The order counts where rows share an object: the semaphore
    // wait takes the single count, so a later row that needs the semaphore signalled would fail.
    DWORD result;
    DWORD expected;
  } cases[] = {
      {"a view for writing needs SECTION_MAP_WRITE", mapsAs(FILE_MAP_READ, FILE_MAP_WRITE), kDenied},
      {"a view for reading needs SECTION_MAP_READ", mapsAs(FILE_MAP_WRITE, FILE_MAP_READ), kDenied},
      {"a read handle maps for reading", mapsAs(FILE_MAP_READ, FILE_MAP_READ), kOk},
      {"FILE_MAP_ALL_ACCESS maps as FILE_MAP_WRITE", mapsAs(FILE_MAP_READ | FILE_MAP_WRITE, FILE_MAP_ALL_ACCESS), kOk},
      {"nor on a read handle", mapsAs(FILE_MAP_READ, FILE_MAP_ALL_ACCESS), kDenied},
      {"SetEvent needs EVENT_MODIFY_STATE", onEvent(SYNCHRONIZE, SetEvent), kDenied},
      {"ResetEvent needs EVENT_MODIFY_STATE", onEvent(SYNCHRONIZE, ResetEvent), kDenied},
      {"which is enough to set an event", onEvent(EVENT_MODIFY_STATE, SetEvent), kOk},
      {"a wait needs SYNCHRONIZE", onEvent(EVENT_MODIFY_STATE, waits), kDenied},
      {"a wait on several needs it of each", onEvent(EVENT_MODIFY_STATE, waitsAmong), kDenied},
      {"which is enough to wait", onEvent(SYNCHRONIZE, waits), kOk},
      {"a mutex's query right does not wait", onDup(mutex, MUTANT_QUERY_STATE, releasesMutex), kDenied},
      {"SYNCHRONIZE waits for a mutex and releases it", onDup(mutex, SYNCHRONIZE, releasesMutex), kOk},
      {"ReleaseSemaphore needs SEMAPHORE_MODIFY_STATE",
       onDup(semaphore, SYNCHRONIZE, [](HANDLE h) { return ReleaseSemaphore(h, 1, nullptr); }), kDenied},
      {"a semaphore waits with SYNCHRONIZE", onDup(semaphore, SYNCHRONIZE, waits), kOk},
      {"a duplicate with fewer rights has fewer", onDup(event, SYNCHRONIZE, SetEvent), kDenied},
      {"a duplicate asking generic rights gets the type's", onDup(event, GENERIC_WRITE, SetEvent), kOk},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.rule;
  ReleaseSemaphore(semaphore, 1, nullptr);  // the semaphore row's wait took its count
  for (HANDLE h : {section, event, mutex, semaphore}) CloseHandle(h);
}

// DuplicateHandle keeps the rights with DUPLICATE_SAME_ACCESS; asking more
// than the source holds is checked against the object's DACL as the caller.
TEST_F(SecurityModelTest, ADuplicateKeepsOrReducesAccessAndGainsOnlyWhatTheDaclGives) {
  // Made as the service inside a block, so its DACL is LocalSystem's default one while the handle
  // remains usable after the identity is gone.
  HANDLE service = nullptr;
  {
    sim::ActAs as(sim::Service());
    service = CreateEventA(nullptr, TRUE, FALSE, "Global\\D");
  }
  ASSERT_NE(service, nullptr);
  // Made before the administrator's ActAs below, so it belongs to the test's own identity, and the
  // handle has full access to pass on or reduce.
  HANDLE own = CreateEventA(nullptr, TRUE, FALSE, "D");
  ASSERT_NE(own, nullptr);
  sim::ActAs as(sim::Admin(1, true));
  // LocalSystem's default DACL gives Administrators read and execute. That covers SYNCHRONIZE here
  // and READ_CONTROL in the third row, but not EVENT_MODIFY_STATE in the fourth, which is why the
  // two rows that ask for more than this handle holds end differently.
  HANDLE readOnly = OpenEventA(SYNCHRONIZE, FALSE, "Global\\D");
  ASSERT_NE(readOnly, nullptr);
  struct Case {
    const char* rule;
    HANDLE source;
    DWORD access;
    DWORD options;
    bool duplicates;
    // Looked at only when the duplicate was made, so its value in the refused row has no effect.
    bool sets;  // the duplicate may SetEvent
  } cases[] = {
      {"the same access keeps every right", own, 0, DUPLICATE_SAME_ACCESS, true, true},
      {"fewer rights", own, SYNCHRONIZE, 0, true, false},
      {"more than the handle holds, which the DACL gives the caller", readOnly, READ_CONTROL, 0, true, false},
      {"more than the handle holds, which the DACL refuses", readOnly, EVENT_MODIFY_STATE, 0, false, false},
  };
  for (const auto& c : cases) {
    HANDLE out = nullptr;
    // With DUPLICATE_SAME_ACCESS the access argument is ignored, so the first row passes 0. In the
    // other rows the duplicate gets what is asked for, not the source's rights plus that: the
    // READ_CONTROL duplicate can neither wait nor set the event.
    const BOOL ok = DuplicateHandle(GetCurrentProcess(), c.source, GetCurrentProcess(), &out, c.access, FALSE,
                                    c.options);
    EXPECT_EQ(ok != FALSE, c.duplicates) << c.rule;
    if (!ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.rule;
      continue;
    }
    EXPECT_EQ(SetEvent(out) != FALSE, c.sets) << c.rule;
    CloseHandle(out);
  }
  CloseHandle(readOnly);
  CloseHandle(own);
  CloseHandle(service);
}

// ntdll's open by object path checks as the Win32 opens do: the service
// reaches a user's event; another user does not.
TEST_F(SecurityModelTest, AnOpenByObjectPathIsChecked) {
  HANDLE made = CreateEventA(nullptr, FALSE, FALSE, "Ev");  // as the default user, in session 1
  ASSERT_NE(made, nullptr);
  HMODULE ntdll = LoadLibraryA("ntdll.dll");
  ASSERT_NE(ntdll, nullptr);
  // The function is looked up by name at run time and called through a pointer type, so ntdll
  // stays loaded until the last call is done.
  auto open = ProcAddress<PFN_NtOpenObject>(ntdll, "NtOpenEvent");
  ASSERT_NE(open, nullptr);
  // An unprefixed name is looked up in the caller's own session. The full path names session 1's
  // directory, so a caller from another session reaches the same event and the result depends on
  // access alone.
  std::wstring path = L"\\Sessions\\1\\BaseNamedObjects\\Ev";
  // UNICODE_STRING takes a writable WCHAR buffer and does not own it, so this vector must live as
  // long as name and attributes are used.
  std::vector<WCHAR> wide(path.begin(), path.end());
  // Both lengths are in bytes, without a terminator: the path has 31 characters, so each is 62.
  UNICODE_STRING name{static_cast<USHORT>(wide.size() * 2), static_cast<USHORT>(wide.size() * 2), wide.data()};
  // The root directory is null because the path is absolute.
  OBJECT_ATTRIBUTES attributes{sizeof attributes, nullptr, &name, 0, nullptr, nullptr};
  struct Case {
    const char* rule;
    sim::Identity who;
    DWORD access;
    // The native call returns its result directly, so the loop compares this value and does not
    // read the last error.
    NTSTATUS status;
  } cases[] = {
      {"SYSTEM is in the user's default DACL", sim::Service(), SYNCHRONIZE | EVENT_MODIFY_STATE, 0},
      {"another user is not", sim::User(2), SYNCHRONIZE, static_cast<NTSTATUS>(0xC0000022u)},
  };
  for (const auto& c : cases) {
    sim::ActAs as(c.who);
    HANDLE h = nullptr;
    EXPECT_EQ(open(&h, c.access, &attributes), c.status) << c.rule;
    if (h) {
      // Setting the event shows that the handle really carries EVENT_MODIFY_STATE, beyond the open
      // having reported success.
      EXPECT_TRUE(SetEvent(h)) << c.rule;
      CloseHandle(h);
    }
  }
  FreeLibrary(ntdll);
  CloseHandle(made);
}

// SDDL with an owner, a DACL of allow and deny entries and a SACL holding a
// mandatory label is understood; anything else is refused with error 87.
TEST_F(SecurityModelTest, SddlWithDaclsAndMandatoryLabels) {
  // The refused strings stay close to accepted ones, so that the parser has to notice a small
  // fault. "D:(A;;GA;;SY)" has five fields where an entry takes six, "S:(ML;;NW;;;SY)" labels with
  // an account instead of an integrity level, and others repeat a part or leave a bracket open.
  struct Case {
    const char* sddl;
    bool accepted;
  } cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)", true},
      {"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GX;;;IU)S:(ML;;NW;;;LW)", true},
      {"S:(ML;;NW;;;LW)", true},
      {"O:SYG:SYD:(A;;GA;;;SY)", true},
      {"D:(D;;GW;;;IU)(A;;0x1F0003;;;S-1-5-21-1-1001)", true},
      {"D:NO_ACCESS_CONTROL", true},
      {"D:(A;OICI;GA;;;SY)", true},
      {"S:(ML;;NWNR;;;S-1-16-8192)", true},
      {"D:(X;;GA;;;SY)", false},
      {"D:(A;;ZZ;;;SY)", false},
      {"D:(A;;GA;;;QQ)", false},
      {"D:(A;;GA;;SY)", false},
      {"D:(A;;GA;;;SY", false},
      {"S:(ML;;NW;;;SY)", false},
      {"S:(A;;GA;;;SY)", false},
      {"S:(ML;;NW;;;LW)(ML;;NW;;;ME)", false},
      {"D:(A;;GA;;;SY)D:(A;;GA;;;BA)", false},
      {"X:(A;;GA;;;SY)", false},
  };
  for (const auto& c : cases) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Without this, an ERROR_INVALID_PARAMETER left by an earlier refused row could satisfy the
    // check for a later one.
    SetLastError(0);
    const BOOL ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(c.sddl, SDDL_REVISION_1, &sd, nullptr);
    EXPECT_EQ(ok != FALSE, c.accepted) << c.sddl;
    // The descriptor is the caller's to free only after success; on failure sd is not used.
    if (ok) LocalFree(sd);
    else EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << c.sddl;
  }
}

}  // namespace
}  // namespace kavtest
