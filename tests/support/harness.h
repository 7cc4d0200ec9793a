// The test harness: scenario directories with the wrapper and the test doubles under their fixed
// file names, loaded by full path, plus the portable helpers both targets need.
//
// A scenario copies its files into a directory of its own. A copy in a new directory is a fresh
// module instance, so every scenario gets a fresh ModuleState and a fresh fake model, inside one
// process. Teardown releases everything it and the wrapper loaded from that directory and removes it.
#pragma once

#include <stdint.h>

#include <functional>
#include <ostream>
#include <string>

#include "cryptoki.h"
#include "pin_dialog.h"
#include "tests/fakes/fake_dialog.h"
#include "tests/fakes/fake_token.h"
#include "tests/support/check_rv.h"

// ---- Files built in this tree ----

enum class TokenFile { kNone, kFake, kNoEntry, kNullTable };
// kNoEntry: no DLG_GetFunctionList export; kNullPrompt / kNullNotice: a table with that entry NULL;
// kNoPurpose: no DLG_GetPurposeFunctionList export, only the plain DLG_PromptPin.
enum class DialogFile { kNone, kFake, kNoEntry, kNullPrompt, kNullNotice, kNoPurpose };

// The fixed names the wrapper loads, with this platform's suffix.
extern const char kWrapperFileName[];  // velpkknw.dll / velpkknw.so
extern const char kTokenFileName[];    // velpkkn1.dll / velpkkn1.so
extern const char kDialogFileName[];   // veldlkn1.dll / veldlkn1.so

// Native paths of the built files; "" for kNone.
std::string BuiltWrapperPath();
std::string BuiltTokenPath(TokenFile file);
std::string BuiltDialogPath(DialogFile file);

// ---- Portable helpers ----

// A path from CMake (Unix) as this platform takes it: on Windows "Z:" and backslashes.
std::string ToNativePath(const std::string& path);
std::string JoinPath(const std::string& directory, const std::string& name);
bool CopyFileTo(const std::string& source, const std::string& destination);
bool RemoveFile(const std::string& path);
bool FileExists(const std::string& path);
// Makes a directory; true when it exists afterwards.
bool MakeDirectory(const std::string& path);
// Removes a directory with everything in it; links are removed, not followed.
void RemoveTree(const std::string& path);
// Another name for the same file: a symbolic link on POSIX, a hard link on Windows.
bool LinkFileTo(const std::string& target, const std::string& link);

// Loading by full path (RTLD_NOW | RTLD_LOCAL on POSIX). 0 on failure.
void* LoadModuleFile(const std::string& path);
void ReleaseModuleFile(void* module);
void* ResolveExport(void* module, const char* name);
// Whether a module with this base file name ("velpkkn1.dll", "velpkkn1" adds the suffix) is loaded,
// from wherever. On Windows this is the base-name match the loader itself makes for bare names.
bool IsModuleLoaded(const std::string& baseName);
// Whether this very file is loaded.
bool IsModuleFileLoaded(const std::string& path);

// Runs body(0) ... body(count - 1) on count new threads and joins them all.
void RunThreads(unsigned count, const std::function<void(unsigned)>& body);
void SleepMilliseconds(unsigned milliseconds);
// Runs body on a thread of its own and waits for it at most milliseconds. On time-out the process ends
// at once with a message and exit status 1: the body hangs, and what it uses may be gone.
void RunWithinOrExit(unsigned milliseconds, const char* what, const std::function<void()>& body);

std::string CurrentDirectory();
bool ChangeCurrentDirectory(const std::string& directory);
std::string PathVariable();
void SetPathVariable(const std::string& value);

// Restores the current directory, or PATH, when it goes out of scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::string& directory);
  ~ScopedCurrentDirectory();
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  std::string saved_;
};

class ScopedPathVariable {
 public:
  explicit ScopedPathVariable(const std::string& value);
  ~ScopedPathVariable();
  ScopedPathVariable(const ScopedPathVariable&) = delete;
  ScopedPathVariable& operator=(const ScopedPathVariable&) = delete;

 private:
  std::string saved_;
};

// A count-down latch for threads that must meet, e.g. two prompts open at once.
class Latch {
 public:
  explicit Latch(unsigned count);
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;
  void CountDown();
  // False when the count did not reach zero within the time.
  bool Wait(unsigned timeoutMilliseconds = 10000);

 private:
  struct State;
  State* state_;
};

// A barrier that count threads pass together, round after round.
class Barrier {
 public:
  explicit Barrier(unsigned count);
  ~Barrier();
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;
  // Waits until all count threads have arrived in this round. False when they did not within the time;
  // the round then stays open for the latecomers.
  bool ArriveAndWait(unsigned timeoutMilliseconds = 30000);

 private:
  struct State;
  State* state_;
};

// ---- Scenarios ----

// Direct: the fake token alone, called through its own table. Wrapper: through the wrapper.
enum class Route { kDirect, kWrapper };
const char* RouteName(Route route);
inline void PrintTo(Route route, std::ostream* os) { *os << RouteName(route); }

struct ScenarioOptions {
  TokenFile token = TokenFile::kFake;
  DialogFile dialog = DialogFile::kFake;
  Route route = Route::kWrapper;  // kDirect puts no wrapper (and no dialog) in the directory
  // The dialog's records and the token's log share one sequence counter, so their order compares.
  bool linkSequences = true;
};

class Scenario {
 public:
  explicit Scenario(const ScenarioOptions& options = ScenarioOptions());
  explicit Scenario(Route route);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // The table the case calls: the wrapper's (from its exported C_GetFunctionList), or on the direct
  // route the fake's primary table (taken from its control, so no C_GetFunctionList is logged).
  CK_FUNCTION_LIST* functions() const { return functions_; }
  CK_FUNCTION_LIST* wrapper() const { return wrapperTable_; }  // NULL on the direct route
  void* wrapperModule() const { return wrapperModule_; }
  void* ResolveWrapperExport(const char* name) const;

  // The doubles' control records: the same module instances the wrapper loads. NULL when the file
  // is absent, and after ReleaseControls.
  FakeTokenControl* token() const { return token_; }
  FakeDialogControl* dialog() const { return dialog_; }

  const std::string& directory() const { return directory_; }
  std::string PathOf(const std::string& fileName) const { return JoinPath(directory_, fileName); }
  std::string TokenPath() const { return PathOf(kTokenFileName); }
  std::string DialogPath() const { return PathOf(kDialogFileName); }

  // Puts a token or dialog file in place (replacing one), or takes it away (kNone), and loads or
  // drops the control record to match. Only while the wrapper does not hold the module.
  void PlaceTokenFile(TokenFile file);
  void PlaceDialogFile(DialogFile file);

  // Drops the harness's own handles of the doubles, so that whether the wrapper still holds them
  // shows in IsModuleFileLoaded(TokenPath()). token() and dialog() become NULL.
  void ReleaseControls();
  // Loads the doubles again (a fresh instance if the wrapper had released them).
  void AcquireControls();

  // Releases the wrapper without C_Finalize, as an application that unloads it early.
  void UnloadWrapper();

  // Shorthands through functions().
  CK_RV Initialize(CK_VOID_PTR pInitArgs = nullptr) { return functions_->C_Initialize(pInitArgs); }
  CK_RV Finalize(CK_VOID_PTR pReserved = nullptr) { return functions_->C_Finalize(pReserved); }
  // Opens a session and returns its handle; a failure is a test failure and returns 0.
  CK_SESSION_HANDLE OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION);

 private:
  void LoadControls();
  void LinkSequences();

  ScenarioOptions options_;
  std::string directory_;
  void* wrapperModule_ = nullptr;
  CK_FUNCTION_LIST* wrapperTable_ = nullptr;
  CK_FUNCTION_LIST* functions_ = nullptr;
  void* tokenModule_ = nullptr;
  void* dialogModule_ = nullptr;
  FakeTokenControl* token_ = nullptr;
  FakeDialogControl* dialog_ = nullptr;
};

// The default slot IDs of the fake's tokens; slot nine shares slot one's login gate and is not listed.
const CK_SLOT_ID kSlotOne = 1;
const CK_SLOT_ID kSlotTwo = 2;
const CK_SLOT_ID kSlotNine = 9;
const CK_FLAGS kRwSession = CKF_SERIAL_SESSION | CKF_RW_SESSION;
const CK_FLAGS kRoSession = CKF_SERIAL_SESSION;

// A data-object template: CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL. The label must outlive use.
struct DataObjectTemplate {
  DataObjectTemplate(bool tokenObject, bool privateObject, const char* label = "fake object");
  DataObjectTemplate(const DataObjectTemplate&) = delete;  // the attributes point into the object
  DataObjectTemplate& operator=(const DataObjectTemplate&) = delete;
  CK_ATTRIBUTE* attributes() { return attributes_; }
  CK_ULONG count() const { return 4; }

 private:
  CK_OBJECT_CLASS class_ = CKO_DATA;
  CK_BBOOL token_;
  CK_BBOOL private_;
  CK_ATTRIBUTE attributes_[4];
};

// The fake's PINs for its two tokens' user and security officer.
const char kUserPin[] = "1234";
const char kSoPin[] = "87654321";
// C_Login with the fake's PIN for that user type, through the given table.
CK_RV LogIn(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType = CKU_USER);
// The session's state as C_GetSessionInfo reports it through the table; a failure is a test failure.
CK_STATE StateOf(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session);
// An object made for a case's set-up straight on the token, past the wrapper, on a session of its
// own that is closed again (token objects stay). A private one is made logged in and logged out again.
CK_OBJECT_HANDLE MakeTokenObject(FakeTokenControl* token, bool privateObject, const char* label = "set-up object",
                                 CK_SLOT_ID slot = kSlotOne);

// A call's result as the conversation shows it: "" for CKR_OK, else ":A0".
std::string ResultSuffix(CK_RV rv);
// A table index's name without "C_" and "Get": "SessionInfo", "Login".
std::string ShortName(unsigned index);
// The calls of the fake's log from fromCall on, and the dialog's prompts and notices, in the order of
// their shared sequence, as one line: "SessionInfo TokenInfo Prompt Login:A0" (":result" when not CKR_OK).
std::string Conversation(FakeTokenControl* token, unsigned fromCall, FakeDialogControl* dialog);

// "C_Login(18) -> 0xA0" lines of the fake's log, for failure messages.
std::string DescribeLog(FakeTokenControl* control);
