// The life of the library: what C_Initialize loads and when it counts as initialized, what
// C_Finalize releases, and how the token module's answers to both change that. Each case is a
// sequence of steps; each step names its result and the calls the token module sees during it.
// Whether a module is still loaded shows once the harness has let go of its own handles.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

const CK_RV kNoScript = ~CK_RV{0};
const unsigned kPrimary = 0;
const unsigned kAlternate = 1;

enum class Do {
  kInitialize,           // with a well-formed CK_C_INITIALIZE_ARGS
  kInitializeBadArgs,    // with one the token module rejects (pReserved set)
  kFinalize,             // with pReserved NULL
  kFinalizeBadReserved,  // with a pReserved the token module rejects
  kProbe,                // a forwarded call: C_GetSlotList
  kHandOutAlternate,     // the token module's C_GetFunctionList hands out its other table from now on
  kPlaceToken,           // the token file appears beside the wrapper
  kUnloadWrapper,        // the application unloads the wrapper without C_Finalize
  kCheckLoaded,          // which modules are loaded once the harness has let go of them
};

struct TokenCall {
  unsigned index;
  unsigned table;
};

struct Step {
  Do action;
  CK_RV scripted;                  // queued for the token module's function of this step
  CK_RV expected;                  // the step's result
  std::vector<TokenCall> calls;    // what the token module sees during the step, in order
  bool dialogAsked;                // kInitialize*: DLG_GetFunctionList was called during the step
  bool tokenLoaded, dialogLoaded;  // kCheckLoaded
};

// The token module's side of a load: its table is asked for (through its export), then it is initialized.
std::vector<TokenCall> Load(unsigned table = kPrimary) {
  return {{fn::C_GetFunctionList, kPrimary}, {fn::C_Initialize, table}};
}

Step Initialize(CK_RV expected, std::vector<TokenCall> calls, bool dialogAsked, CK_RV scripted = kNoScript) {
  return {Do::kInitialize, scripted, expected, calls, dialogAsked, false, false};
}
Step InitializeBadArgs(CK_RV expected, std::vector<TokenCall> calls, bool dialogAsked) {
  return {Do::kInitializeBadArgs, kNoScript, expected, calls, dialogAsked, false, false};
}
Step Finalize(CK_RV expected, std::vector<TokenCall> calls, CK_RV scripted = kNoScript) {
  return {Do::kFinalize, scripted, expected, calls, false, false, false};
}
Step FinalizeBadReserved(CK_RV expected, std::vector<TokenCall> calls) {
  return {Do::kFinalizeBadReserved, kNoScript, expected, calls, false, false, false};
}
// A probe that reaches the token module is answered by it; one that does not, by the wrapper.
Step Probe(CK_RV expected, std::vector<TokenCall> calls) {
  return {Do::kProbe, kNoScript, expected, calls, false, false, false};
}
Step Reaches(unsigned table = kPrimary) { return Probe(CKR_OK, {{fn::C_GetSlotList, table}}); }
Step NotInitialized() { return Probe(CKR_CRYPTOKI_NOT_INITIALIZED, {}); }
Step HandOutAlternate() { return {Do::kHandOutAlternate, kNoScript, CKR_OK, {}, false, false, false}; }
Step PlaceToken() { return {Do::kPlaceToken, kNoScript, CKR_OK, {}, false, false, false}; }
Step UnloadWrapper() { return {Do::kUnloadWrapper, kNoScript, CKR_OK, {}, false, false, false}; }
Step Loaded(bool token, bool dialog) { return {Do::kCheckLoaded, kNoScript, CKR_OK, {}, false, token, dialog}; }

const char* ActionName(Do action) {
  switch (action) {
    case Do::kInitialize:
      return "C_Initialize";
    case Do::kInitializeBadArgs:
      return "C_Initialize(rejected arguments)";
    case Do::kFinalize:
      return "C_Finalize";
    case Do::kFinalizeBadReserved:
      return "C_Finalize(rejected pReserved)";
    case Do::kProbe:
      return "C_GetSlotList";
    case Do::kHandOutAlternate:
      return "hand out the alternate table";
    case Do::kPlaceToken:
      return "place the token file";
    case Do::kUnloadWrapper:
      return "unload the wrapper";
    case Do::kCheckLoaded:
      return "check loaded modules";
  }
  return "?";
}

std::string DescribeCalls(const std::vector<TokenCall>& calls) {
  std::ostringstream text;
  for (const TokenCall& call : calls) {
    text << CryptokiFunctionName(call.index) << (call.table == kAlternate ? "'" : "") << " ";
  }
  return text.str();
}

std::vector<TokenCall> LoggedSince(FakeTokenControl* token, unsigned mark) {
  std::vector<TokenCall> calls;
  if (token == nullptr) return calls;
  FakeTokenLock lock(token);
  for (unsigned i = mark; i < token->logCount; ++i) calls.push_back({token->log[i].index, token->log[i].table});
  return calls;
}

struct LifecycleCase {
  const char* name;
  TokenFile token;
  DialogFile dialog;
  std::vector<Step> steps;
};

void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

// The application's arguments, checked to reach the token module as the very same unchanged bytes.
struct ApplicationArguments {
  CK_C_INITIALIZE_ARGS initArgs = {nullptr, nullptr, nullptr, nullptr, 0, nullptr};
  CK_C_INITIALIZE_ARGS badInitArgs = {nullptr, nullptr, nullptr, nullptr, 0, &reserved};
  int reserved = 0;
};

CK_VOID_PTR StepArgument(const Step& step, ApplicationArguments& arguments) {
  switch (step.action) {
    case Do::kInitialize:
      return &arguments.initArgs;
    case Do::kInitializeBadArgs:
      return &arguments.badInitArgs;
    case Do::kFinalizeBadReserved:
      return &arguments.reserved;
    default:
      return nullptr;
  }
}

void RunStep(Scenario& scenario, const Step& step, ApplicationArguments& arguments) {
  FakeTokenControl* token = scenario.token();
  unsigned mark = token != nullptr ? token->logCount : 0;
  unsigned dialogMark = scenario.dialog() != nullptr ? scenario.dialog()->getFunctionListCalls : 0;
  CK_VOID_PTR argument = StepArgument(step, arguments);
  CK_C_INITIALIZE_ARGS initArgsBefore = arguments.initArgs;
  CK_RV rv = CKR_OK;
  switch (step.action) {
    case Do::kInitialize:
    case Do::kInitializeBadArgs:
      if (step.scripted != kNoScript) PushResult(token, fn::C_Initialize, step.scripted);
      rv = scenario.Initialize(argument);
      break;
    case Do::kFinalize:
    case Do::kFinalizeBadReserved:
      if (step.scripted != kNoScript) PushResult(token, fn::C_Finalize, step.scripted);
      rv = scenario.Finalize(argument);
      break;
    case Do::kProbe: {
      CK_ULONG count = 0;
      rv = scenario.functions()->C_GetSlotList(CK_FALSE, nullptr, &count);
      break;
    }
    case Do::kHandOutAlternate:
      token->handOutAlternate = true;
      break;
    case Do::kPlaceToken:
      scenario.PlaceTokenFile(TokenFile::kFake);
      ASSERT_NE(scenario.token(), nullptr);
      return;
    case Do::kUnloadWrapper:
      scenario.UnloadWrapper();
      break;
    case Do::kCheckLoaded:
      scenario.ReleaseControls();
      EXPECT_EQ(IsModuleFileLoaded(scenario.TokenPath()), step.tokenLoaded) << "token module";
      EXPECT_EQ(IsModuleFileLoaded(scenario.DialogPath()), step.dialogLoaded) << "dialog module";
      // A fresh instance when the wrapper had let go, the same one when it still holds it.
      scenario.AcquireControls();
      return;
  }
  EXPECT_CKR(rv, step.expected);
  std::vector<TokenCall> logged = LoggedSince(token, mark);
  EXPECT_EQ(DescribeCalls(logged), DescribeCalls(step.calls)) << "the calls the token module saw\n"
                                                              << (token ? DescribeLog(token) : "");
  // The application's argument reaches the token module as the same pointer, its bytes untouched.
  for (unsigned i = 0; i < logged.size() && i < step.calls.size(); ++i) {
    const FakeCall& call = token->log[mark + i];
    if (call.index == fn::C_Initialize || call.index == fn::C_Finalize) {
      EXPECT_EQ(call.arguments[0], reinterpret_cast<uintptr_t>(argument)) << CryptokiFunctionName(call.index);
    }
  }
  EXPECT_EQ(memcmp(&initArgsBefore, &arguments.initArgs, sizeof initArgsBefore), 0);
  if (step.action == Do::kInitialize || step.action == Do::kInitializeBadArgs) {
    unsigned dialogCalls = scenario.dialog() != nullptr ? scenario.dialog()->getFunctionListCalls : 0;
    EXPECT_EQ(dialogCalls != dialogMark, step.dialogAsked) << "DLG_GetFunctionList called";
  }
}

void RunLifecycle(const LifecycleCase& c) {
  ScenarioOptions options;
  options.token = c.token;
  options.dialog = c.dialog;
  Scenario scenario(options);
  ApplicationArguments arguments;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << ": " << ActionName(step.action));
    RunStep(scenario, step, arguments);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// The fake token module models the standard's answers: it rejects a pReserved in either call, and
// once finalized (or never initialized) answers CKR_CRYPTOKI_NOT_INITIALIZED.
// One case per paragraph reads better than one argument per line.
// clang-format off
const LifecycleCase kLifecycleCases[] = {
  // Loading.
  {"LoadsBothModulesOnlyInInitializeAndFinalizeReleasesBoth", TokenFile::kFake, DialogFile::kFake,
   {Loaded(false, false), Initialize(CKR_OK, Load(), true), Reaches(), Loaded(true, true), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}),
    Loaded(false, false), NotInitialized()}},
  {"TokenWithoutEntryFailsAndTheDialogIsNotTried", TokenFile::kNoEntry, DialogFile::kFake,
   {Initialize(CKR_GENERAL_ERROR, {}, false), NotInitialized(), Loaded(true, false),
    Initialize(CKR_GENERAL_ERROR, {}, false), Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), Loaded(true, false)}},
  {"NullTableFailsWithTheDialogLoadedAndAsked", TokenFile::kNullTable, DialogFile::kFake,
   {Initialize(CKR_GENERAL_ERROR, {{fn::C_GetFunctionList, kPrimary}}, true), NotInitialized(), Loaded(true, true),
    Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), Loaded(true, true)}},
  {"NullTableWithDialogWithoutEntry", TokenFile::kNullTable, DialogFile::kNoEntry,
   {Initialize(CKR_GENERAL_ERROR, {{fn::C_GetFunctionList, kPrimary}}, false), Loaded(true, true)}},
  {"DialogAbsentIsNoFailure", TokenFile::kFake, DialogFile::kNone,
   {Initialize(CKR_OK, Load(), false), Reaches(), Loaded(true, false), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}),
    Loaded(false, false)}},
  {"DialogWithoutEntryStaysLoadedUntilFinalize", TokenFile::kFake, DialogFile::kNoEntry,
   {Initialize(CKR_OK, Load(), false), Reaches(), Loaded(true, true), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}),
    Loaded(false, false)}},
  // C_Initialize twice.
  {"SecondInitializeAnswersAlreadyInitializedWithoutTheToken", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), Initialize(CKR_CRYPTOKI_ALREADY_INITIALIZED, {}, false), Reaches(),
    Loaded(true, true), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}), Loaded(false, false)}},
  // The token module's C_Initialize failing: nothing stays initialized, a retry reaches it again.
  {"RejectedInitializeArgumentsReleaseBothAndTheRetryReachesTheToken", TokenFile::kFake, DialogFile::kFake,
   {InitializeBadArgs(CKR_ARGUMENTS_BAD, Load(), true), NotInitialized(), Loaded(false, false),
    Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), Initialize(CKR_OK, Load(), true), Reaches(), Loaded(true, true)}},
  {"CantLockReleasesBothAndTheRetryReachesTheToken", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_CANT_LOCK, Load(), true, CKR_CANT_LOCK), NotInitialized(), Loaded(false, false),
    Initialize(CKR_OK, Load(), true), Reaches()}},
  {"DeviceErrorInInitializeReleasesBoth", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_DEVICE_ERROR, Load(), true, CKR_DEVICE_ERROR), NotInitialized(), Loaded(false, false)}},
  // Someone else initialized the token module: we hold its table and count as initialized.
  {"TokenAlreadyInitializedCountsAsInitialized", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_CRYPTOKI_ALREADY_INITIALIZED, Load(), true, CKR_CRYPTOKI_ALREADY_INITIALIZED),
    Probe(CKR_CRYPTOKI_NOT_INITIALIZED, {{fn::C_GetSlotList, kPrimary}}),
    Initialize(CKR_CRYPTOKI_ALREADY_INITIALIZED, {}, false), Loaded(true, true),
    Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {{fn::C_Finalize, kPrimary}}), Loaded(false, false)}},
  // The token module's C_Finalize: only CKR_OK and CKR_CRYPTOKI_NOT_INITIALIZED release.
  {"RejectedFinalizeKeepsEverythingAndALaterFinalizeReleases", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), FinalizeBadReserved(CKR_ARGUMENTS_BAD, {{fn::C_Finalize, kPrimary}}), Reaches(),
    Initialize(CKR_CRYPTOKI_ALREADY_INITIALIZED, {}, false), Loaded(true, true),
    Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}), Loaded(false, false)}},
  {"FinalizeDeviceErrorKeepsEverything", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), Finalize(CKR_DEVICE_ERROR, {{fn::C_Finalize, kPrimary}}, CKR_DEVICE_ERROR),
    Reaches(), Loaded(true, true)}},
  {"FinalizeGeneralErrorKeepsEverything", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), Finalize(CKR_GENERAL_ERROR, {{fn::C_Finalize, kPrimary}}, CKR_GENERAL_ERROR),
    Reaches(), Loaded(true, true)}},
  {"FinalizeAnsweredNotInitializedReleases", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true),
    Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {{fn::C_Finalize, kPrimary}}, CKR_CRYPTOKI_NOT_INITIALIZED),
    NotInitialized(), Loaded(false, false)}},
  // C_Finalize while not initialized releases nothing and reaches nothing.
  {"FinalizeBeforeInitialize", TokenFile::kFake, DialogFile::kFake,
   {Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), NotInitialized(), Initialize(CKR_OK, Load(), true)}},
  {"SecondFinalize", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}),
    Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), NotInitialized(), Loaded(false, false)}},
  // Each cycle asks the token module for its table again and uses what it gets then.
  {"SecondCycleUsesTheTableHandedOutThen", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), Reaches(kPrimary), Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}),
    HandOutAlternate(), Initialize(CKR_OK, Load(kAlternate), true), Reaches(kAlternate),
    Finalize(CKR_OK, {{fn::C_Finalize, kAlternate}}), Loaded(false, false)}},
  // An application that unloads us early: nothing is finalized or released on the way out.
  {"UnloadWithoutFinalizeLeavesBothLoadedAndUnfinalized", TokenFile::kFake, DialogFile::kFake,
   {Initialize(CKR_OK, Load(), true), UnloadWrapper(), Loaded(true, true)}},
};
// clang-format on

class Lifecycle : public testing::TestWithParam<LifecycleCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Lifecycle, testing::ValuesIn(kLifecycleCases),
                         [](const testing::TestParamInfo<LifecycleCase>& info) { return info.param.name; });

TEST_P(Lifecycle, StepsGiveTheirResultsAndTheTokenSeesTheirCalls) { RunLifecycle(GetParam()); }

// No velpkkn1 may be loaded anywhere in the process, or a bare-name load could find it: a process of
// its own. With the file put in place later, the next C_Initialize loads normally.
TEST(IsolatedLifecycle, TokenFileAbsentFailsWithoutTheDialogAndLoadsOnceThere) {
  RunLifecycle({"TokenFileAbsent",
                TokenFile::kNone,
                DialogFile::kFake,
                {Initialize(CKR_GENERAL_ERROR, {}, false), NotInitialized(), Loaded(false, false),
                 Finalize(CKR_CRYPTOKI_NOT_INITIALIZED, {}), PlaceToken(), Initialize(CKR_OK, Load(), true), Reaches(),
                 Finalize(CKR_OK, {{fn::C_Finalize, kPrimary}}), Loaded(false, false)}});
  EXPECT_FALSE(IsModuleLoaded(kTokenFileName));
}

// A PIN dialog module there in one cycle and gone in the next: the next cycle has nobody to ask, and
// its login step makes no call into the table of the module released at C_Finalize. C_Login with no
// PIN then reaches the token module as the application gave it. Isolated: a call into a released
// module's table would crash the process.
TEST(IsolatedLifecycle, DialogGoneInTheNextCycleIsNotAskedAndTheLoginGoesToTheToken) {
  Scenario scenario;
  ASSERT_CKR(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne);
  AnswerPin(scenario.dialog(), kUserPin);
  EXPECT_CKR(scenario.functions()->C_Login(session, CKU_USER, nullptr, 0), CKR_OK);
  EXPECT_EQ(PromptCount(scenario.dialog()), 1u) << "the first cycle asks its dialog";
  ASSERT_CKR(scenario.Finalize(), CKR_OK);

  scenario.PlaceDialogFile(DialogFile::kNone);
  ASSERT_FALSE(IsModuleFileLoaded(scenario.DialogPath())) << "the first cycle's dialog module is still loaded";
  ASSERT_CKR(scenario.Initialize(), CKR_OK);
  FakeTokenControl* token = scenario.token();
  session = scenario.OpenSession(kSlotOne);
  unsigned loginsBefore = CountCalls(token, fn::C_Login);
  CK_RV rv = scenario.functions()->C_Login(session, CKU_USER, nullptr, 0);
  ASSERT_EQ(CountCalls(token, fn::C_Login), loginsBefore + 1) << DescribeLog(token);
  const FakeCall* login = FindLastCall(token, fn::C_Login);
  EXPECT_EQ(login->arguments[1], static_cast<uintptr_t>(CKU_USER));
  EXPECT_EQ(login->arguments[2], 0u) << "not the application's NULL PIN";
  EXPECT_EQ(login->arguments[3], 0u) << "not the application's PIN length";
  EXPECT_CKR(rv, login->result);
  EXPECT_CKR(scenario.Finalize(), CKR_OK);
}

}  // namespace
