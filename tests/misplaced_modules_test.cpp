// Modules where they should not be: the wrapper itself under the token module's name (a copy, or a
// link to the same file), a wrapper opened by a relative path in an application that changes its
// current directory, and a forked child that inherits its parent's initialization.
//
// The self-loading cases run in processes of their own with a time bound: before the wrapper refused
// itself, they hung for ever or overflowed the stack.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixtures.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

const unsigned kTimeBound = 10000;

enum class Misplacement { kCopy, kLink };

struct SelfCase {
  const char* name;
  Misplacement how;
};

const SelfCase kSelfCases[] = {
  {"CopyUnderTheTokenName", Misplacement::kCopy},
  {"LinkUnderTheTokenName", Misplacement::kLink},
};

void PrintTo(const SelfCase& c, std::ostream* os) { *os << c.name; }

class IsolatedSelfAsToken : public testing::TestWithParam<SelfCase> {};

INSTANTIATE_TEST_SUITE_P(Misplacements, IsolatedSelfAsToken, testing::ValuesIn(kSelfCases),
                         [](const testing::TestParamInfo<SelfCase>& info) { return info.param.name; });

// C_Initialize refuses at once with CKR_GENERAL_ERROR and lets go of what it loaded; every later call
// answers not initialized, with no hang and no recursion.
TEST_P(IsolatedSelfAsToken, InitializeFailsAtOnceAndNothingForwardsToItself) {
  ScenarioOptions options;
  options.token = TokenFile::kNone;
  Scenario scenario(options);
  const SelfCase& c = GetParam();
  if (c.how == Misplacement::kCopy) {
    ASSERT_TRUE(CopyFileTo(BuiltWrapperPath(), scenario.TokenPath()));
  } else {
    ASSERT_TRUE(LinkFileTo(scenario.PathOf(kWrapperFileName), scenario.TokenPath()));
  }
  CK_FUNCTION_LIST* functions = scenario.functions();
  CK_RV rv = CKR_OK;
  RunWithinOrExit(kTimeBound, "C_Initialize", [&]() { rv = functions->C_Initialize(nullptr); });
  EXPECT_CKR(rv, CKR_GENERAL_ERROR);

  CK_INFO info;
  RunWithinOrExit(kTimeBound, "C_GetInfo", [&]() { rv = functions->C_GetInfo(&info); });
  EXPECT_CKR(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SESSION_HANDLE session = 0;
  RunWithinOrExit(kTimeBound, "C_OpenSession",
                  [&]() { rv = functions->C_OpenSession(kSlotOne, kRwSession, nullptr, nullptr, &session); });
  EXPECT_CKR(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG count = 0;
  RunWithinOrExit(kTimeBound, "C_GetSlotList", [&]() { rv = functions->C_GetSlotList(CK_FALSE, nullptr, &count); });
  EXPECT_CKR(rv, CKR_CRYPTOKI_NOT_INITIALIZED);
  RunWithinOrExit(kTimeBound, "C_Finalize", [&]() { rv = functions->C_Finalize(nullptr); });
  EXPECT_CKR(rv, CKR_CRYPTOKI_NOT_INITIALIZED);

  scenario.ReleaseControls();
  EXPECT_FALSE(IsModuleFileLoaded(scenario.DialogPath())) << "the dialog module was kept";
  if (c.how == Misplacement::kCopy) {
    EXPECT_FALSE(IsModuleFileLoaded(scenario.TokenPath())) << "the copy was kept";
  }
}

// A wrapper opened by a relative path finds its modules where it was loaded from, even after the
// application changed its current directory: the same relative path from there leads to a planted
// PIN dialog module, which must never be asked for the PIN.
TEST(IsolatedRelativePath, ModulesComeFromWhereTheWrapperWasLoadedNotFromTheNewCurrentDirectory) {
  ScenarioOptions options;
  options.route = Route::kDirect;  // only the doubles' files; the wrapper is laid out below
  Scenario scenario(options);
  std::string home = scenario.PathOf("home");
  std::string planted = scenario.PathOf("planted");
  for (const std::string& directory : {home, JoinPath(home, "app"), planted, JoinPath(planted, "app")}) {
    ASSERT_TRUE(MakeDirectory(directory)) << directory;
  }
  std::string app = JoinPath(home, "app");
  ASSERT_TRUE(CopyFileTo(BuiltWrapperPath(), JoinPath(app, kWrapperFileName)));
  ASSERT_TRUE(CopyFileTo(BuiltTokenPath(TokenFile::kFake), JoinPath(app, kTokenFileName)));
  ASSERT_TRUE(CopyFileTo(BuiltDialogPath(DialogFile::kFake), JoinPath(app, kDialogFileName)));
  std::string plantedToken = JoinPath(JoinPath(planted, "app"), kTokenFileName);
  std::string plantedDialog = JoinPath(JoinPath(planted, "app"), kDialogFileName);
  ASSERT_TRUE(CopyFileTo(BuiltTokenPath(TokenFile::kFake), plantedToken));
  ASSERT_TRUE(CopyFileTo(BuiltDialogPath(DialogFile::kFake), plantedDialog));

  void* wrapper = nullptr;
  {
    ScopedCurrentDirectory inHome(home);
    wrapper = LoadModuleFile(JoinPath("app", kWrapperFileName));
  }
  ASSERT_NE(wrapper, nullptr);
  auto getFunctionList =
    reinterpret_cast<CK_RV(CK_CALL*)(CK_FUNCTION_LIST_PTR_PTR)>(ResolveExport(wrapper, "C_GetFunctionList"));
  CK_FUNCTION_LIST* functions = nullptr;
  ASSERT_CKR(getFunctionList(&functions), CKR_OK);
  {
    ScopedCurrentDirectory inPlanted(planted);
    EXPECT_CKR(functions->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(IsModuleFileLoaded(JoinPath(app, kTokenFileName)));
    EXPECT_TRUE(IsModuleFileLoaded(JoinPath(app, kDialogFileName)));
    EXPECT_FALSE(IsModuleFileLoaded(plantedToken));
    EXPECT_FALSE(IsModuleFileLoaded(plantedDialog)) << "the planted PIN dialog module was loaded";
    EXPECT_CKR(functions->C_Finalize(nullptr), CKR_OK);
  }
  ReleaseModuleFile(wrapper);
}

#if !defined(_WIN32)
// A child's C_Initialize is its own: the token module may have started afresh in the child (as
// fork-aware modules do), so the wrapper initializes it again instead of answering "already".
class Fork : public InitializedTest<> {};

TEST_F(Fork, ChildInitializesAfreshAndTheParentStaysInitialized) {
  Scenario& scenario = this->scenario();
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A token module that resets in the child.
    token->initialized = false;
    unsigned mark = token->logCount;
    int failures = 0;
    failures |= scenario.Initialize() != CKR_OK ? 1 : 0;
    failures |= CountCalls(token, fn::C_Initialize) != 2 ? 2 : 0;
    failures |= token->logCount == mark ? 4 : 0;
    CK_ULONG count = 0;
    failures |= f->C_GetSlotList(CK_FALSE, nullptr, &count) != CKR_OK || count != 2 ? 8 : 0;
    failures |= scenario.Initialize() != CKR_CRYPTOKI_ALREADY_INITIALIZED ? 16 : 0;
    failures |= scenario.Finalize() != CKR_OK ? 32 : 0;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits of the child (1 initialize, 2 token initialized again, 4 token "
                                       "reached, 8 forwarded call, 16 second initialize, 32 finalize)";
  // The parent's own cycle goes on untouched.
  EXPECT_CKR(scenario.Initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  CK_ULONG count = 0;
  EXPECT_CKR(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(CountCalls(token, fn::C_Initialize), 1u);
}
#endif

}  // namespace
