#include "tests/support/harness.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

#include "cryptoki_result_names.h"

#if defined(_WIN32)
#define TEST_MODULE_SUFFIX ".dll"
#else
#define TEST_MODULE_SUFFIX ".so"
#endif

// Adjacent literals join, so with the ".so" suffix this is "velpkknw.so".
const char kWrapperFileName[] = "velpkknw" TEST_MODULE_SUFFIX;
const char kTokenFileName[] = "velpkkn1" TEST_MODULE_SUFFIX;
const char kDialogFileName[] = "veldlkn1" TEST_MODULE_SUFFIX;

// VELPKKNW_TEST_WRAPPER, when set, names another build of the wrapper to test in place of this
// tree's: the package check runs the suites on the packaged files.
std::string BuiltWrapperPath() {
  // A variable that is set but empty counts as unset.
  const char* other = getenv("VELPKKNW_TEST_WRAPPER");
  return ToNativePath(other != nullptr && other[0] != 0 ? other : TEST_WRAPPER_FILE);
}

namespace {

// The built files by enumerator; NULL for kNone.
const char* const kTokenFiles[] = {nullptr, TEST_FAKE_TOKEN_FILE, TEST_FAKE_TOKEN_NO_ENTRY_FILE,
                                   TEST_FAKE_TOKEN_NULL_TABLE_FILE};
const char* const kDialogFiles[] = {nullptr,
                                    TEST_FAKE_DIALOG_FILE,
                                    TEST_FAKE_DIALOG_NO_ENTRY_FILE,
                                    TEST_FAKE_DIALOG_NULL_PROMPT_FILE,
                                    TEST_FAKE_DIALOG_NULL_NOTICE_FILE,
                                    TEST_FAKE_DIALOG_NO_PURPOSE_FILE};
static_assert(sizeof kTokenFiles / sizeof kTokenFiles[0] == static_cast<size_t>(TokenFile::kNullTable) + 1,
              "a path for every TokenFile");
static_assert(sizeof kDialogFiles / sizeof kDialogFiles[0] == static_cast<size_t>(DialogFile::kNoPurpose) + 1,
              "a path for every DialogFile");

// The null entry of kNone becomes an empty path, so no null pointer reaches std::string.
std::string BuiltPath(const char* file) { return file != nullptr ? ToNativePath(file) : std::string(); }

}  // namespace

std::string BuiltTokenPath(TokenFile file) { return BuiltPath(kTokenFiles[static_cast<size_t>(file)]); }
std::string BuiltDialogPath(DialogFile file) { return BuiltPath(kDialogFiles[static_cast<size_t>(file)]); }

// ---- Files and paths ----

std::string ToNativePath(const std::string& path) {
#if defined(_WIN32)
  std::string native = path;
  // Z: is the drive on which Wine shows the Unix root, so "/home/a" becomes "Z:\home\a" once the
  // loop below has turned the slashes.
  if (!native.empty() && native[0] == '/') native = "Z:" + native;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
#else
  return path;
#endif
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  // If name is itself absolute, the path operator drops the directory and the result is name
  // alone.
  return (std::filesystem::path(directory) / name).string();
}

bool CopyFileTo(const std::string& source, const std::string& destination) {
  std::error_code error;
  // The error_code overload makes a failed copy return false instead of throwing; the callers
  // below wrap it in EXPECT_TRUE.
  return std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
}

bool RemoveFile(const std::string& path) {
  std::error_code error;
  // False also when there was nothing to remove, so the result does not tell a missing file from a
  // failed removal.
  return std::filesystem::remove(path, error);
}

bool LinkFileTo(const std::string& target, const std::string& link) {
  std::error_code error;
#if defined(_WIN32)
  // Symbolic links need a privilege on Windows; a hard link is another name all the same.
  std::filesystem::create_hard_link(target, link, error);
#else
  // A relative target is resolved from the link's own directory, not from the current one, and the
  // link is made even if the target does not exist.
  std::filesystem::create_symlink(target, link, error);
#endif
  return !error;
}

bool FileExists(const std::string& path) {
  std::error_code error;
  // Follows symbolic links, so a link to a module file counts as a file; a directory does not.
  return std::filesystem::is_regular_file(path, error);
}

bool MakeDirectory(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directory(path, error);
  // create_directory returns false for a directory that already exists, so the answer comes from
  // asking afterwards whether the path is one. Parents are not created and must be there.
  return std::filesystem::is_directory(path, error);
}

void RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

namespace {

unsigned long CurrentProcessId() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// <root>/<pid>-<n>-<test name>, fresh.
std::string MakeScenarioDirectory() {
  // The counter keeps directories apart when one test builds several scenarios, the process id
  // when several test processes share the root. It is not synchronized, so scenarios are to be
  // built on one thread at a time.
  static unsigned counter = 0;
  std::string root = ToNativePath(TEST_SCENARIO_ROOT);
  MakeDirectory(root);
  std::string name;
  if (const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info()) {
    name = std::string(test->test_suite_name()) + "." + test->name();
  }
  // Names of parameterized tests contain '/', which would split the directory name into levels. In
  // process 4711 the first scenario of test "Case/0" in suite "Suite" gets "4711-1-Suite.Case_0".
  for (char& c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!plain) c = '_';
  }
  if (name.size() > 80) name.resize(80);
  std::ostringstream path;
  path << CurrentProcessId() << "-" << ++counter << "-" << name;
  std::string directory = JoinPath(root, path.str());
  // Process ids come round again, so a directory of this name may remain from an earlier run that
  // was cut short.
  RemoveTree(directory);
  MakeDirectory(directory);
  return directory;
}

std::string AddSuffixIfBare(const std::string& baseName) {
  // "velpkkn1" gets the suffix; a name with a dot anywhere, such as "libc.so.6", is taken as
  // complete.
  return baseName.find('.') == std::string::npos ? baseName + TEST_MODULE_SUFFIX : baseName;
}

#if !defined(_WIN32)
struct BaseNameSearch {
  const char* baseName;
  bool found;
};

int MatchBaseName(dl_phdr_info* info, size_t, void* data) {
  BaseNameSearch* search = static_cast<BaseNameSearch*>(data);
  // Returning 0 tells dl_iterate_phdr to go on, so the walk covers all loaded objects even after a
  // match.
  if (info->dlpi_name == nullptr) return 0;
  const char* slash = strrchr(info->dlpi_name, '/');
  const char* base = slash != nullptr ? slash + 1 : info->dlpi_name;
  if (strcmp(base, search->baseName) == 0) search->found = true;
  return 0;
}
#endif

// Drops every reference to a module file, whoever took it.
void ReleaseModuleFileCompletely(const std::string& path) {
  // Each pass drops one reference, until the loader no longer knows the file. The bound of 64 ends
  // the loop for a module that never unloads.
  for (int i = 0; i < 64 && IsModuleFileLoaded(path); ++i) {
#if defined(_WIN32)
    // GetModuleHandleA takes no reference of its own, so the one FreeLibrary call already drops
    // somebody else's.
    HMODULE module = GetModuleHandleA(path.c_str());
    if (module != nullptr) FreeLibrary(module);
#else
    void* module = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
    if (module != nullptr) {
      // The first dlclose gives back the reference that the dlopen above has just taken, the
      // second drops one held elsewhere. With a single call the count would never fall. Handles
      // still stored for this file are stale afterwards.
      dlclose(module);
      dlclose(module);
    }
#endif
  }
}

}  // namespace

// ---- Modules ----

void* LoadModuleFile(const std::string& path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
  // RTLD_NOW makes unresolved symbols fail here rather than at the first call. RTLD_LOCAL keeps a
  // module's exports out of the symbol lookup of modules loaded later, which matters where several
  // export the same names.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void ReleaseModuleFile(void* module) {
  if (module == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module));
#else
  dlclose(module);
#endif
}

void* ResolveExport(void* module, const char* name) {
  if (module == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

bool IsModuleLoaded(const std::string& baseName) {
  std::string name = AddSuffixIfBare(baseName);
#if defined(_WIN32)
  // A bare name matches a loaded module of that name from whatever directory it came, which is
  // also how the search on the other platforms compares.
  return GetModuleHandleA(name.c_str()) != nullptr;
#else
  BaseNameSearch search = {name.c_str(), false};
  dl_iterate_phdr(&MatchBaseName, &search);
  return search.found;
#endif
}

bool IsModuleFileLoaded(const std::string& path) {
#if defined(_WIN32)
  return GetModuleHandleA(path.c_str()) != nullptr;
#else
  // RTLD_NOLOAD loads nothing and yields a handle only for a module already present. That handle
  // still counts as a reference, so it is closed again; otherwise asking would keep the module
  // loaded.
  void* module = dlopen(path.c_str(), RTLD_NOLOAD | RTLD_LAZY);
  if (module == nullptr) return false;
  dlclose(module);
  return true;
#endif
}

// ---- Threads, time, process environment ----

namespace {

#if defined(_WIN32)
typedef HANDLE ThreadHandle;
DWORD WINAPI ThreadMain(LPVOID parameter) {
  (*static_cast<const std::function<void()>*>(parameter))();
  return 0;
}
#else
typedef pthread_t ThreadHandle;
void* ThreadMain(void* parameter) {
  (*static_cast<const std::function<void()>*>(parameter))();
  return nullptr;
}
#endif

// Runs body on a new thread; body must live until JoinThread. False when no thread could be made.
bool StartThread(const std::function<void()>* body, ThreadHandle* thread) {
  // The cast only gets the pointer through the untyped thread parameter; ThreadMain turns it back
  // into a pointer to const.
  void* parameter = const_cast<std::function<void()>*>(body);
#if defined(_WIN32)
  *thread = CreateThread(nullptr, 0, &ThreadMain, parameter, 0, nullptr);
  return *thread != nullptr;
#else
  return pthread_create(thread, nullptr, &ThreadMain, parameter) == 0;
#endif
}

void JoinThread(ThreadHandle thread) {
#if defined(_WIN32)
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_join(thread, nullptr);
#endif
}

}  // namespace

// Calls body(0) to body(count - 1), each on its own thread, and returns after joining those that
// started. That join lets the threads use body and the vector by reference.
void RunThreads(unsigned count, const std::function<void(unsigned)>& body) {
  std::vector<std::function<void()>> bodies(count);  // sized once: the threads point into it
  std::vector<ThreadHandle> threads;
  for (unsigned i = 0; i < count; ++i) {
    // The index is captured by value, since the loop variable changes while earlier threads are
    // already running.
    bodies[i] = [&body, i]() { body(i); };
    ThreadHandle thread;
    if (!StartThread(&bodies[i], &thread)) {
      ADD_FAILURE() << "no thread could be started for thread " << i;
      continue;
    }
    threads.push_back(thread);
  }
  for (ThreadHandle thread : threads) JoinThread(thread);
}

// Runs body on a second thread so that this one can stop waiting. A plain join has no time limit,
// so the end of the body is signalled through a latch.
void RunWithinOrExit(unsigned milliseconds, const char* what, const std::function<void()>& body) {
  Latch done(1);
  std::function<void()> work = [&body, &done]() {
    body();
    done.CountDown();
  };
  ThreadHandle thread;
  bool started = StartThread(&work, &thread);
  if (!started || !done.Wait(milliseconds)) {
    // The body hangs, and what it uses lives in this frame: end the process before leaving it.
    fprintf(stderr, "FAILED: %s did not return within %u ms\n", what, milliseconds);
    // _exit flushes no stdio buffers, so it is done by hand. It also skips static destructors and
    // exit handlers, which could touch what the hanging thread still uses.
    fflush(stderr);
    fflush(stdout);
    _exit(1);
  }
  // Wait can return while the worker is still on its way out of CountDown. Joining keeps the latch
  // and the work object alive until the worker has left them.
  JoinThread(thread);
}

void SleepMilliseconds(unsigned milliseconds) {
#if defined(_WIN32)
  Sleep(milliseconds);
#else
  // 2500 ms becomes 2 s and 500000000 ns; nanosleep requires the nanosecond part to stay below one
  // second. A signal can end the sleep early, and the rest is not made up.
  timespec delay = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&delay, nullptr);
#endif
}

std::string CurrentDirectory() {
  std::error_code error;
  std::string directory = std::filesystem::current_path(error).string();
  return error ? std::string() : directory;
}

bool ChangeCurrentDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::current_path(directory, error);
  return !error;
}

std::string PathVariable() {
#if defined(_WIN32)
  char buffer[32768];
  DWORD length = GetEnvironmentVariableA("PATH", buffer, sizeof buffer);
  // For a value that does not fit, the call returns the size it would need, so a length at or
  // above the buffer size means nothing usable was written. 0 stands for an unset or empty
  // variable.
  return length > 0 && length < sizeof buffer ? std::string(buffer, length) : std::string();
#else
  const char* value = getenv("PATH");
  return value != nullptr ? std::string(value) : std::string();
#endif
}

void SetPathVariable(const std::string& value) {
#if defined(_WIN32)
  // This changes the process environment, not the copy that the C runtime's getenv reads, which is
  // why PathVariable asks the system as well.
  SetEnvironmentVariableA("PATH", value.c_str());
#else
  setenv("PATH", value.c_str(), 1);
#endif
}

// The old directory is saved in the initializer list, before the body changes it. The setting is
// process-wide: scopes must nest, and other threads see the change too.
ScopedCurrentDirectory::ScopedCurrentDirectory(const std::string& directory) : saved_(CurrentDirectory()) {
  EXPECT_TRUE(ChangeCurrentDirectory(directory)) << directory;
}
ScopedCurrentDirectory::~ScopedCurrentDirectory() { ChangeCurrentDirectory(saved_); }

ScopedPathVariable::ScopedPathVariable(const std::string& value) : saved_(PathVariable()) { SetPathVariable(value); }
ScopedPathVariable::~ScopedPathVariable() { SetPathVariable(saved_); }

#if defined(_WIN32)
struct Latch::State {
  CRITICAL_SECTION section;
  CONDITION_VARIABLE reached;
  unsigned count;
};

Latch::Latch(unsigned count) : state_(new State) {
  InitializeCriticalSection(&state_->section);
  InitializeConditionVariable(&state_->reached);
  state_->count = count;
}

Latch::~Latch() {
  DeleteCriticalSection(&state_->section);
  delete state_;
}

void Latch::CountDown() {
  EnterCriticalSection(&state_->section);
  // A surplus CountDown is ignored, so the count cannot wrap below zero and close an open latch.
  // All waiters are woken, once, on the step to zero.
  if (state_->count > 0 && --state_->count == 0) WakeAllConditionVariable(&state_->reached);
  LeaveCriticalSection(&state_->section);
}

bool Latch::Wait(unsigned timeoutMilliseconds) {
  DWORD deadline = GetTickCount() + timeoutMilliseconds;
  EnterCriticalSection(&state_->section);
  while (state_->count > 0) {
    DWORD now = GetTickCount();
    // The tick counter wraps, so the signed difference is tested instead of comparing the two
    // values. Started at 0xFFFFFFF0 with 100 ms, the deadline is 0x54; at 0xFFFFFFF8 the
    // difference is 92 ms, still to wait. This holds for timeouts below 2^31 ms.
    if (static_cast<LONG>(deadline - now) <= 0) break;
    SleepConditionVariableCS(&state_->reached, &state_->section, deadline - now);
  }
  bool reached = state_->count == 0;
  LeaveCriticalSection(&state_->section);
  return reached;
}

struct Barrier::State {
  CRITICAL_SECTION section;
  CONDITION_VARIABLE passed;
  unsigned count;
  unsigned waiting;
  unsigned long round;
};

Barrier::Barrier(unsigned count) : state_(new State) {
  InitializeCriticalSection(&state_->section);
  InitializeConditionVariable(&state_->passed);
  state_->count = count;
  state_->waiting = 0;
  state_->round = 0;
}

Barrier::~Barrier() {
  DeleteCriticalSection(&state_->section);
  delete state_;
}

bool Barrier::ArriveAndWait(unsigned timeoutMilliseconds) {
  DWORD deadline = GetTickCount() + timeoutMilliseconds;
  EnterCriticalSection(&state_->section);
  // The round number tells a waiter that its group is complete. The waiting count cannot, because
  // the last arrival sets it back to zero and threads of the next round may already be raising it
  // again.
  unsigned long round = state_->round;
  if (++state_->waiting == state_->count) {
    state_->waiting = 0;
    ++state_->round;
    WakeAllConditionVariable(&state_->passed);
  }
  while (state_->round == round) {
    DWORD now = GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) break;
    SleepConditionVariableCS(&state_->passed, &state_->section, deadline - now);
  }
  // Read again under the lock, so a round completed just as the time ran out still counts as
  // passed.
  bool passed = state_->round != round;
  LeaveCriticalSection(&state_->section);
  return passed;
}
#else
namespace {

// The moment timeoutMilliseconds from now, as pthread_cond_timedwait takes it.
timespec DeadlineAfter(unsigned timeoutMilliseconds) {
  timespec deadline;
  // A condition variable made with default attributes measures its deadline on CLOCK_REALTIME, so
  // the deadline must come from the same clock.
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeoutMilliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(timeoutMilliseconds % 1000) * 1000000L;
  // The nanoseconds must stay below one second. 1500 ms from 10.7 s gives 11 s and 1200000000 ns,
  // carried over to 12 s and 200000000 ns. One carry is enough, as both parts added were below a
  // second.
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

struct Latch::State {
  pthread_mutex_t mutex;
  pthread_cond_t reached;
  unsigned count;
};

Latch::Latch(unsigned count) : state_(new State) {
  pthread_mutex_init(&state_->mutex, nullptr);
  pthread_cond_init(&state_->reached, nullptr);
  state_->count = count;
}

Latch::~Latch() {
  pthread_cond_destroy(&state_->reached);
  pthread_mutex_destroy(&state_->mutex);
  delete state_;
}

void Latch::CountDown() {
  pthread_mutex_lock(&state_->mutex);
  if (state_->count > 0 && --state_->count == 0) pthread_cond_broadcast(&state_->reached);
  pthread_mutex_unlock(&state_->mutex);
}

bool Latch::Wait(unsigned timeoutMilliseconds) {
  timespec deadline = DeadlineAfter(timeoutMilliseconds);
  pthread_mutex_lock(&state_->mutex);
  while (state_->count > 0) {
    // A wakeup without cause returns 0 and goes round the loop again; the deadline is absolute, so
    // this does not lengthen the wait. A nonzero result, such as a timeout, ends it, and the count
    // is then read once more under the mutex.
    if (pthread_cond_timedwait(&state_->reached, &state_->mutex, &deadline) != 0) break;
  }
  bool reached = state_->count == 0;
  pthread_mutex_unlock(&state_->mutex);
  return reached;
}

struct Barrier::State {
  pthread_mutex_t mutex;
  pthread_cond_t passed;
  unsigned count;
  unsigned waiting;
  unsigned long round;
};

Barrier::Barrier(unsigned count) : state_(new State) {
  pthread_mutex_init(&state_->mutex, nullptr);
  pthread_cond_init(&state_->passed, nullptr);
  state_->count = count;
  state_->waiting = 0;
  state_->round = 0;
}

Barrier::~Barrier() {
  pthread_cond_destroy(&state_->passed);
  pthread_mutex_destroy(&state_->mutex);
  delete state_;
}

bool Barrier::ArriveAndWait(unsigned timeoutMilliseconds) {
  timespec deadline = DeadlineAfter(timeoutMilliseconds);
  pthread_mutex_lock(&state_->mutex);
  unsigned long round = state_->round;
  // The last arrival opens the round itself and so skips the loop below. Resetting the count at
  // the same time makes the barrier usable for the next round at once.
  if (++state_->waiting == state_->count) {
    state_->waiting = 0;
    ++state_->round;
    pthread_cond_broadcast(&state_->passed);
  }
  while (state_->round == round) {
    if (pthread_cond_timedwait(&state_->passed, &state_->mutex, &deadline) != 0) break;
  }
  bool passed = state_->round != round;
  pthread_mutex_unlock(&state_->mutex);
  return passed;
}
#endif

// ---- Scenario ----

const char* RouteName(Route route) { return route == Route::kDirect ? "Direct" : "Wrapper"; }

namespace {

ScenarioOptions OptionsForRoute(Route route) {
  ScenarioOptions options;
  options.route = route;
  return options;
}

}  // namespace

Scenario::Scenario(Route route) : Scenario(OptionsForRoute(route)) {}

// Failures are reported with EXPECT, since GoogleTest's ASSERT macros cannot be used in a
// constructor. The object is therefore complete even when a step failed, and functions_ must be
// checked for null before use, as InitializedTest::SetUp does.
Scenario::Scenario(const ScenarioOptions& options) : options_(options), directory_(MakeScenarioDirectory()) {
  // Set before anything is copied, so the direct route has neither a dialog file nor a dialog
  // control block, whatever the options asked for.
  if (options_.route == Route::kDirect) options_.dialog = DialogFile::kNone;
  if (options_.token != TokenFile::kNone) {
    EXPECT_TRUE(CopyFileTo(BuiltTokenPath(options_.token), TokenPath())) << BuiltTokenPath(options_.token);
  }
  if (options_.dialog != DialogFile::kNone) {
    EXPECT_TRUE(CopyFileTo(BuiltDialogPath(options_.dialog), DialogPath())) << BuiltDialogPath(options_.dialog);
  }
  LoadControls();
  if (options_.route == Route::kDirect) {
    if (token_ != nullptr) functions_ = token_->primaryTable;
    EXPECT_NE(functions_, nullptr) << "the direct route needs a token file";
    return;
  }
  std::string wrapperPath = PathOf(kWrapperFileName);
  EXPECT_TRUE(CopyFileTo(BuiltWrapperPath(), wrapperPath)) << BuiltWrapperPath();
  wrapperModule_ = LoadModuleFile(wrapperPath);
  EXPECT_NE(wrapperModule_, nullptr) << wrapperPath;
  auto getFunctionList =
    reinterpret_cast<CK_RV(CK_CALL*)(CK_FUNCTION_LIST_PTR_PTR)>(ResolveExport(wrapperModule_, "C_GetFunctionList"));
  EXPECT_NE(getFunctionList, nullptr);
  if (getFunctionList != nullptr) {
    EXPECT_EQ(getFunctionList(&wrapperTable_), CKR_OK);
  }
  functions_ = wrapperTable_;
}

Scenario::~Scenario() {
  if (wrapperModule_ != nullptr && wrapperTable_ != nullptr) {
    // Whatever the case left scripted must not keep the wrapper from letting go of the doubles.
    if (token_ != nullptr) {
      // The lock lasts only for this block and is released before C_Finalize is called below.
      FakeTokenLock lock(token_);
      memset(token_->scripts, 0, sizeof token_->scripts);
    }
    // Repeats until the wrapper itself reports that it is not initialized, because a single call
    // may fail or leave it initialized. Four tries bound the loop.
    for (int i = 0; i < 4 && wrapperTable_->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED; ++i) {
    }
  }
  UnloadWrapper();
  ReleaseControls();
  // A failed load in the wrapper may leave a double loaded by design; nothing may stay for the next
  // scenario, whose bare-name lookups it would answer.
  ReleaseModuleFileCompletely(TokenPath());
  ReleaseModuleFileCompletely(DialogPath());
  ReleaseModuleFileCompletely(PathOf(kWrapperFileName));
  // Last, because Windows does not delete the file of a module that is still loaded.
  RemoveTree(directory_);
}

void* Scenario::ResolveWrapperExport(const char* name) const { return ResolveExport(wrapperModule_, name); }

// Loads what lies in the scenario directory and is not yet held, so a repeated call takes no
// second reference. A missing file is no failure here: its control pointer simply stays as it was.
void Scenario::LoadControls() {
  if (tokenModule_ == nullptr && FileExists(TokenPath())) {
    tokenModule_ = LoadModuleFile(TokenPath());
    EXPECT_NE(tokenModule_, nullptr) << TokenPath();
    auto control = reinterpret_cast<FAKE_TOKEN_CONTROL_FN>(ResolveExport(tokenModule_, FAKE_TOKEN_CONTROL_ENTRY));
    EXPECT_NE(control, nullptr);
    token_ = control != nullptr ? control() : nullptr;
  }
  if (dialogModule_ == nullptr && FileExists(DialogPath())) {
    dialogModule_ = LoadModuleFile(DialogPath());
    EXPECT_NE(dialogModule_, nullptr) << DialogPath();
    auto control = reinterpret_cast<FAKE_DIALOG_CONTROL_FN>(ResolveExport(dialogModule_, FAKE_DIALOG_CONTROL_ENTRY));
    EXPECT_NE(control, nullptr);
    dialog_ = control != nullptr ? control() : nullptr;
  }
  LinkSequences();
}

void Scenario::LinkSequences() {
  if (options_.linkSequences && token_ != nullptr && dialog_ != nullptr) {
    FakeDialogLock lock(dialog_);
    // Both fakes then draw their event numbers from the token's counter, which makes the order of
    // calls and prompts comparable across the two logs. Conversation sorts by these numbers.
    dialog_->sequence = &token_->ownSequence;
  }
}

void Scenario::ReleaseControls() {
  if (dialog_ != nullptr) {
    FakeDialogLock lock(dialog_);
    // The counter may lie in the token module's memory. If something else keeps the dialog module
    // loaded after the token is gone, the pointer would lead into unmapped memory.
    dialog_->sequence = &dialog_->ownSequence;  // the token may go first
  }
  ReleaseModuleFile(dialogModule_);
  ReleaseModuleFile(tokenModule_);
  dialogModule_ = tokenModule_ = nullptr;
  dialog_ = nullptr;
  token_ = nullptr;
}

void Scenario::AcquireControls() { LoadControls(); }

void Scenario::PlaceTokenFile(TokenFile file) {
  // Noted before ReleaseControls clears the handles. If controls were held, the other fake has to
  // be loaded again even when this file is being removed; if none were held, removing a file
  // leaves it that way.
  bool held = tokenModule_ != nullptr || dialogModule_ != nullptr;
  ReleaseControls();
  // Removed rather than overwritten: on Linux the copy is then a new file, and a module still
  // mapped from the old one keeps its contents. Control pointers fetched before this call are no
  // longer valid.
  RemoveFile(TokenPath());
  if (file != TokenFile::kNone) {
    EXPECT_TRUE(CopyFileTo(BuiltTokenPath(file), TokenPath())) << TokenPath();
  }
  if (held || file != TokenFile::kNone) LoadControls();
}

void Scenario::PlaceDialogFile(DialogFile file) {
  bool held = tokenModule_ != nullptr || dialogModule_ != nullptr;
  ReleaseControls();
  RemoveFile(DialogPath());
  if (file != DialogFile::kNone) {
    EXPECT_TRUE(CopyFileTo(BuiltDialogPath(file), DialogPath())) << DialogPath();
  }
  if (held || file != DialogFile::kNone) LoadControls();
}

void Scenario::UnloadWrapper() {
  ReleaseModuleFile(wrapperModule_);
  wrapperModule_ = nullptr;
  wrapperTable_ = nullptr;
  // On the direct route functions_ is the fake token's own table and outlasts the wrapper.
  if (options_.route == Route::kWrapper) functions_ = nullptr;
}

CK_SESSION_HANDLE Scenario::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_RV rv = functions_->C_OpenSession(slotID, flags, nullptr, nullptr, &session);
  EXPECT_EQ(rv, CKR_OK) << "C_OpenSession(" << slotID << ", " << flags << ")";
  // After a failure the caller gets CK_INVALID_HANDLE, even if the call wrote something into
  // session.
  return rv == CKR_OK ? session : CK_INVALID_HANDLE;
}

// The attributes point at this object's own members and at the caller's label, so both must
// outlive the use of the template. The label's length leaves out the terminator: "abc" counts 3.
DataObjectTemplate::DataObjectTemplate(bool tokenObject, bool privateObject, const char* label)
    : token_(tokenObject ? CK_TRUE : CK_FALSE), private_(privateObject ? CK_TRUE : CK_FALSE) {
  attributes_[0] = {CKA_CLASS, &class_, sizeof class_};
  attributes_[1] = {CKA_TOKEN, &token_, sizeof token_};
  attributes_[2] = {CKA_PRIVATE, &private_, sizeof private_};
  attributes_[3] = {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))};
}

// One line per logged call with all numbers in hexadecimal, for example "  C_Logout(0x1) -> 0xa0
// scripted". "alternate" marks a call whose table number is not zero.
std::string DescribeLog(FakeTokenControl* control) {
  FakeTokenLock lock(control);
  std::ostringstream text;
  for (unsigned i = 0; i < control->logCount; ++i) {
    const FakeCall& call = control->log[i];
    text << "  " << CryptokiFunctionName(call.index) << "(";
    for (unsigned a = 0; a < call.argumentCount; ++a) text << (a ? ", " : "") << "0x" << std::hex << call.arguments[a];
    text << std::dec << ") -> 0x" << std::hex << call.result << std::dec << (call.scripted ? " scripted" : "")
         << (call.table ? " alternate" : "") << "\n";
  }
  return text.str();
}

// Strips "C_" first and then "Get", so C_GetSlotList becomes "SlotList" and C_Login becomes
// "Login".
std::string ShortName(unsigned index) {
  std::string name = CryptokiFunctionName(index);
  if (name.compare(0, 2, "C_") == 0) name = name.substr(2);
  if (name.compare(0, 3, "Get") == 0) name = name.substr(3);
  return name;
}

// Merges both logs into one line such as "OpenSession Prompt Login:A0". fromCall skips only token
// calls; prompts and notices are included from the first. The order between the two logs means
// something only while they share a counter, see LinkSequences. The two locks are taken one after
// the other, never together.
std::string Conversation(FakeTokenControl* token, unsigned fromCall, FakeDialogControl* dialog) {
  std::vector<std::pair<unsigned long, std::string>> events;
  {
    FakeTokenLock lock(token);
    for (unsigned i = fromCall; i < token->logCount; ++i) {
      const FakeCall& call = token->log[i];
      events.emplace_back(call.sequence, ShortName(call.index) + ResultSuffix(call.result));
    }
  }
  if (dialog != nullptr) {
    FakeDialogLock lock(dialog);
    for (unsigned i = 0; i < dialog->promptCount; ++i) events.emplace_back(dialog->prompts[i].sequence, "Prompt");
    for (unsigned i = 0; i < dialog->noticeCount; ++i) events.emplace_back(dialog->notices[i].sequence, "Notice");
  }
  std::sort(events.begin(), events.end());
  std::string line;
  for (const auto& event : events) line += (line.empty() ? "" : " ") + event.second;
  return line;
}

std::string ResultSuffix(CK_RV rv) {
  if (rv == CKR_OK) return "";
  char hex[24];
  snprintf(hex, sizeof hex, ":%lX", static_cast<unsigned long>(rv));
  return hex;
}

CK_RV LogIn(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, CK_USER_TYPE userType) {
  // A local copy, because C_Login takes a pointer to non-const bytes. Any user type other than
  // CKU_SO gets the user PIN.
  std::string pin = userType == CKU_SO ? kSoPin : kUserPin;
  return functions->C_Login(session, userType, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]),
                            static_cast<CK_ULONG>(pin.size()));
}

CK_STATE StateOf(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) {
  // Zeroed, so a failed call returns state 0. That is also CKS_RO_PUBLIC_SESSION, so only the
  // expectation below tells the two apart.
  CK_SESSION_INFO info = {};
  EXPECT_CKR(functions->C_GetSessionInfo(session, &info), CKR_OK);
  return info.state;
}

CK_OBJECT_HANDLE MakeTokenObject(FakeTokenControl* token, bool privateObject, const char* label, CK_SLOT_ID slot) {
  // The fake's own table is used, so the wrapper takes no part in these calls. A token object
  // outlives the session that made it, so the session can be closed before the handle is returned.
  CK_FUNCTION_LIST* direct = token->primaryTable;
  CK_SESSION_HANDLE session = 0;
  EXPECT_CKR(direct->C_OpenSession(slot, kRwSession, nullptr, nullptr, &session), CKR_OK);
  // PKCS#11 lets only a logged-in user create private objects; the logout below puts the login
  // state back.
  if (privateObject) {
    EXPECT_CKR(LogIn(direct, session), CKR_OK);
  }
  DataObjectTemplate object(true, privateObject, label);
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_CKR(direct->C_CreateObject(session, object.attributes(), object.count(), &handle), CKR_OK);
  if (privateObject) {
    EXPECT_CKR(direct->C_Logout(session), CKR_OK);
  }
  EXPECT_CKR(direct->C_CloseSession(session), CKR_OK);
  return handle;
}

// ---- Results by name ----

std::string RvName(CK_RV rv) {
  char hex[24];
  snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
  const char* name = CryptokiResultName(rv);
  return name != nullptr ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// EXPECT_PRED_FORMAT2 passes the source text of both arguments ahead of their values, which is
// what fixes this parameter order.
testing::AssertionResult RvEqual(const char* actualText, const char* expectedText, CK_RV actual, CK_RV expected) {
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "Expected equality of these values:\n  " << actualText
                                     << "\n    Which is: " << RvName(actual) << "\n  " << expectedText
                                     << "\n    Which is: " << RvName(expected);
}
