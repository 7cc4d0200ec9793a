// The one line a failed C_Initialize leaves where the platform keeps such things, for a user whose
// application shows only the result: the system log on Linux (a datagram to /dev/log, LOG_USER, ident
// velpkknw), the debugger's output on Windows (OutputDebugStringA). Each way C_Initialize can fail
// names its cause and the file; a C_Initialize that does not fail leaves nothing.
//
// On Linux the cases run in a mount namespace of their own, with a /dev of their own in which the test
// itself is the system log: a process of their own (Isolated), and root (or user namespaces) needed.
// On Windows the test sees the debugger's output through a vectored exception handler, as a debugger
// would (OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text).
#include <gtest/gtest.h>
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include "cryptoki/failure_causes.h"
#include "tests/support/harness.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)

const DWORD kDebugPrintException = 0x40010006;  // DBG_PRINTEXCEPTION_C

CRITICAL_SECTION capturedSection;
std::vector<std::string>* capturedLines = nullptr;

LONG CALLBACK CaptureDebugOutput(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  if (record->ExceptionCode == kDebugPrintException && record->NumberParameters >= 2) {
    EnterCriticalSection(&capturedSection);
    if (capturedLines != nullptr)
      capturedLines->push_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]));
    LeaveCriticalSection(&capturedSection);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// What the process writes to the debugger's output while it lives.
class FailureLines {
 public:
  FailureLines() {
    InitializeCriticalSection(&capturedSection);
    capturedLines = &lines_;
    handler_ = AddVectoredExceptionHandler(1, &CaptureDebugOutput);
  }
  ~FailureLines() {
    RemoveVectoredExceptionHandler(handler_);
    capturedLines = nullptr;
    DeleteCriticalSection(&capturedSection);
  }
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

  bool ready() const { return handler_ != nullptr; }
  // The lines since the last call. OutputDebugStringA has returned before C_Initialize does.
  std::vector<std::string> Take(size_t) {
    EnterCriticalSection(&capturedSection);
    std::vector<std::string> lines;
    lines.swap(lines_);
    LeaveCriticalSection(&capturedSection);
    return lines;
  }

 private:
  void* handler_ = nullptr;
  std::vector<std::string> lines_;
};

// "velpkknw: <text>\n"
std::string ExpectedPattern(const std::string& text) { return "velpkknw: " + text + "\n"; }

std::string WrapperSeenPath(const std::string& path) { return path; }

#else

// This process gets a /dev of its own (a fresh tmpfs, in a mount namespace of its own), so that it can
// be the system log at /dev/log without touching the machine's.
bool TakePrivateDev(std::string* why) {
  if (unshare(geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    *why = std::string("unshare: ") + strerror(errno) + " (run as root, or with user namespaces)";
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    *why = std::string("mount: ") + strerror(errno);
    return false;
  }
  return true;
}

class FailureLines {
 public:
  FailureLines() {
    if (!TakePrivateDev(&why_)) return;
    socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (socket_ < 0 || bind(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      why_ = std::string("bind /dev/log: ") + strerror(errno);
      socket_ = -1;
    }
  }
  ~FailureLines() {
    if (socket_ >= 0) close(socket_);
  }
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

  bool ready() const { return socket_ >= 0; }
  const std::string& why() const { return why_; }
  // The datagrams since the last call: the expected ones within a generous time (they were sent
  // before C_Initialize returned, so they are queued already), then whatever else is queued.
  std::vector<std::string> Take(size_t expected) {
    std::vector<std::string> lines;
    while (true) {
      struct pollfd ready = {socket_, POLLIN, 0};
      if (poll(&ready, 1, lines.size() < expected ? 10000 : 0) <= 0) break;
      char datagram[4096];
      ssize_t length = recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT);
      if (length < 0) break;
      lines.emplace_back(datagram, static_cast<size_t>(length));
    }
    return lines;
  }

 private:
  int socket_ = -1;
  std::string why_;
};

// "<PRI>Mmm dd hh:mm:ss velpkknw[pid]: <text>", PRI = LOG_USER | LOG_ERR.
std::string ExpectedPattern(const std::string& text) {
  return "<11>[A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] velpkknw\\[" + std::to_string(getpid()) +
         "\\]: " + text;
}

// The wrapper names its files by their real directory.
std::string WrapperSeenPath(const std::string& path) {
  char resolved[PATH_MAX];
  std::string directory = path.substr(0, path.find_last_of('/'));
  if (realpath(directory.c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + path.substr(path.find_last_of('/'));
}

#endif

std::string EscapeForRegex(const std::string& text) {
  static const std::string special = "\\^$.|?*+()[]{}";
  std::string escaped;
  for (char c : text) {
    if (special.find(c) != std::string::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// How a case lays out its scenario (made with no token file and the fake dialog) before C_Initialize.
enum class Layout {
  kFake,                 // the fake token: C_Initialize succeeds
  kFakeWithoutDialog,    // and no dialog module: still no failure
  kNoToken,              // nothing under the token module's name
  kNeedsMissingLibrary,  // a token module whose own dependency is not there
  kNotALibrary,          // a text file under the token module's name
  kNoEntry,              // a library without C_GetFunctionList
  kNullTable,            // C_GetFunctionList leaves the table NULL
  kWrapperLinked,        // the wrapper linked (hard link on Windows) under the token module's name
  kWrapperCopied,        // a copy of the wrapper under the token module's name
  kLacksLogin,           // the table's C_Login is NULL
  kTokenRefuses,         // the token module's own C_Initialize answers CKR_DEVICE_ERROR
  kDanglingLink,         // POSIX: a link under the token module's name that leads nowhere
};

struct ExpectedLine {
  InitializeFailure cause;    // its words
  const char* detailPattern;  // a regular expression for the detail in parentheses; NULL: none
};

struct LineCase {
  const char* name;
  Layout layout;
  CK_RV expected;
  std::vector<ExpectedLine> lines;  // in order; empty when C_Initialize does not fail
};

#if defined(_WIN32)
const char kMissingLibraryDetail[] = "Windows error 126";
const char kNotALibraryDetail[] = "Windows error (193|11)";
#else
const char kMissingLibraryDetail[] = "fake_dependency\\.so: cannot open shared object file: No such file or directory";
const char kNotALibraryDetail[] = ".*velpkkn1\\.so: invalid ELF header";
#endif

const LineCase kLineCases[] = {
  {"InitializeSucceeds", Layout::kFake, CKR_OK, {}},
  {"NoDialogIsNoFailure", Layout::kFakeWithoutDialog, CKR_OK, {}},
  {"TokenMissing", Layout::kNoToken, CKR_GENERAL_ERROR, {{InitializeFailure::kTokenMissing, nullptr}}},
  {"TokenNeedsAMissingLibrary",
   Layout::kNeedsMissingLibrary,
   CKR_GENERAL_ERROR,
   {{InitializeFailure::kTokenNotLoadable, kMissingLibraryDetail}}},
  {"TokenIsNoLibrary",
   Layout::kNotALibrary,
   CKR_GENERAL_ERROR,
   {{InitializeFailure::kTokenNotLoadable, kNotALibraryDetail}}},
  {"TokenWithoutEntry", Layout::kNoEntry, CKR_GENERAL_ERROR, {{InitializeFailure::kTokenWithoutEntry, nullptr}}},
  {"TokenWithoutTable", Layout::kNullTable, CKR_GENERAL_ERROR, {{InitializeFailure::kTokenWithoutTable, nullptr}}},
  {"WrapperLinkedUnderTheTokenName",
   Layout::kWrapperLinked,
   CKR_GENERAL_ERROR,
   {{InitializeFailure::kTokenIsWrapper, nullptr}}},
  // A copy is a module of its own: loading itself as its token module, it refuses first and names the
  // cause; the wrapper then sees that refusal as its token module's own failed C_Initialize.
  {"WrapperCopiedUnderTheTokenName",
   Layout::kWrapperCopied,
   CKR_GENERAL_ERROR,
   {{InitializeFailure::kTokenIsWrapper, nullptr}, {InitializeFailure::kTokenInitializeFailed, "0x00000005"}}},
  {"TokenLacksLogin", Layout::kLacksLogin, CKR_GENERAL_ERROR, {{InitializeFailure::kTokenLacksFunction, "C_Login"}}},
  {"TokenRefusesItsInitialize",
   Layout::kTokenRefuses,
   CKR_DEVICE_ERROR,
   {{InitializeFailure::kTokenInitializeFailed, "0x00000030"}}},
#if !defined(_WIN32)
  // Missing, not "cannot be loaded": the file the name leads to is what is not there.
  {"TokenLinkPointsNowhere",
   Layout::kDanglingLink,
   CKR_GENERAL_ERROR,
   {{InitializeFailure::kTokenMissing, "velpkkn1\\.so is a link to /nonexistent/libtoken\\.so, which does not exist"}}},
#endif
};

void LayOut(Scenario& scenario, Layout layout) {
  switch (layout) {
    case Layout::kFake:
    case Layout::kLacksLogin:
    case Layout::kTokenRefuses:
      scenario.PlaceTokenFile(TokenFile::kFake);
      if (layout == Layout::kLacksLogin) scenario.token()->nullEntries[fn::C_Login] = true;
      if (layout == Layout::kTokenRefuses) PushResult(scenario.token(), fn::C_Initialize, CKR_DEVICE_ERROR);
      break;
    case Layout::kFakeWithoutDialog:
      scenario.PlaceDialogFile(DialogFile::kNone);
      scenario.PlaceTokenFile(TokenFile::kFake);
      break;
    case Layout::kNoToken:
      break;
    case Layout::kNeedsMissingLibrary:
      ASSERT_TRUE(CopyFileTo(ToNativePath(TEST_FAKE_TOKEN_NEEDS_DEPENDENCY_FILE), scenario.TokenPath()));
      break;
    case Layout::kNotALibrary: {
      FILE* file = fopen(scenario.TokenPath().c_str(), "wb");
      ASSERT_NE(file, nullptr);
      for (int i = 0; i < 8; ++i) fputs("This is a text file where the token module should be.\n", file);
      fclose(file);
      break;
    }
    case Layout::kNoEntry:
      scenario.PlaceTokenFile(TokenFile::kNoEntry);
      break;
    case Layout::kNullTable:
      scenario.PlaceTokenFile(TokenFile::kNullTable);
      break;
    case Layout::kWrapperLinked:
      ASSERT_TRUE(LinkFileTo(scenario.PathOf(kWrapperFileName), scenario.TokenPath()));
      break;
    case Layout::kWrapperCopied:
      ASSERT_TRUE(CopyFileTo(BuiltWrapperPath(), scenario.TokenPath()));
      break;
    case Layout::kDanglingLink:
#if !defined(_WIN32)
      ASSERT_EQ(symlink("/nonexistent/libtoken.so", scenario.TokenPath().c_str()), 0) << strerror(errno);
#endif
      break;
  }
}

void ExpectLines(const LineCase& c, FailureLines& lines) {
  ScenarioOptions options;
  options.token = TokenFile::kNone;
  Scenario scenario(options);
  LayOut(scenario, c.layout);
  if (testing::Test::HasFatalFailure()) return;

  EXPECT_CKR(scenario.Initialize(), c.expected);
  std::vector<std::string> taken = lines.Take(c.lines.size());
  std::string all;
  for (const std::string& line : taken) all += "\n  " + line;
  ASSERT_EQ(taken.size(), c.lines.size()) << all;
  std::string path = EscapeForRegex(WrapperSeenPath(scenario.TokenPath()));
  for (size_t i = 0; i < c.lines.size(); ++i) {
    std::string text = "C_Initialize failed: " + EscapeForRegex(InitializeFailureText(c.lines[i].cause)) + ": " + path;
    if (c.lines[i].detailPattern != nullptr) text += std::string(" \\(") + c.lines[i].detailPattern + "\\)";
    EXPECT_TRUE(std::regex_match(taken[i], std::regex(ExpectedPattern(text)))) << taken[i] << "\nexpected\n"
                                                                               << ExpectedPattern(text);
  }
  if (c.lines.empty()) {
    EXPECT_CKR(scenario.Initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    taken = lines.Take(0);
    EXPECT_TRUE(taken.empty()) << "a line for \"already initialized\": " << taken.front();
  }
}

// One line, naming the cause in the words velpkknw-check uses and the token module's file; none when
// C_Initialize does not fail, nor for the second C_Initialize that answers "already initialized". The
// cases share one process (Wine starts are dear): the scenarios leave nothing loaded behind.
TEST(IsolatedFailureLine, EachFailedInitializeLeavesOneLineNamingItsCause) {
  FailureLines lines;
#if !defined(_WIN32)
  ASSERT_TRUE(lines.ready()) << lines.why();
#else
  ASSERT_TRUE(lines.ready());
#endif
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    ExpectLines(c, lines);
  }
}

#if !defined(_WIN32)
// The line goes out without openlog() or closelog(): an application that logs under its own name keeps
// doing so after the wrapper's line.
TEST(IsolatedFailureLineSyslog, TheApplicationsOwnLogIdentityStays) {
  FailureLines lines;
  ASSERT_TRUE(lines.ready()) << lines.why();
  openlog("application-under-test", LOG_PID, LOG_USER);
  syslog(LOG_INFO, "before");
  ScenarioOptions options;
  options.token = TokenFile::kNone;
  Scenario scenario(options);
  EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR);
  syslog(LOG_INFO, "after");
  std::vector<std::string> taken = lines.Take(3);
  closelog();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_NE(taken[0].find("application-under-test[" + std::to_string(getpid()) + "]: before"), std::string::npos)
    << taken[0];
  EXPECT_NE(taken[1].find("velpkknw[" + std::to_string(getpid()) + "]: C_Initialize failed"), std::string::npos)
    << taken[1];
  EXPECT_NE(taken[2].find("application-under-test[" + std::to_string(getpid()) + "]: after"), std::string::npos)
    << taken[2];
}
#endif

}  // namespace
