// The doubles and the harness themselves: their model, log, scripts and teardown, directly and
// through the wrapper.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/fixtures.h"

namespace {

// Each test on this fixture runs once per Route value, so an expectation written here must hold
// both on the bare token double and through the wrapper. Behaviour that differs between the two
// belongs in the single-route fixtures further down.
class HarnessRouteTest : public RouteOptions<InitializedTest<testing::TestWithParam<Route>>> {};

INSTANTIATE_TEST_SUITE_P(Routes, HarnessRouteTest, testing::Values(Route::kDirect, Route::kWrapper),
                         [](const testing::TestParamInfo<Route>& info) { return RouteName(info.param); });

// The login belongs to the token: every session sees it, C_CloseAllSessions ends it.
TEST_P(HarnessRouteTest, LoginStateIsSharedBySessionsOfOneToken) {
  // Two sessions share slot one and the third sits on slot two as the control: a login on slot one
  // must change the first two and leave the third public.
  CK_SESSION_HANDLE rw = scenario().OpenSession(kSlotOne, kRwSession);
  CK_SESSION_HANDLE ro = scenario().OpenSession(kSlotOne, kRoSession);
  CK_SESSION_HANDLE other = scenario().OpenSession(kSlotTwo, kRwSession);
  EXPECT_EQ(StateOf(f, rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(StateOf(f, ro), CKS_RO_PUBLIC_SESSION);

  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  // The login goes in through the read-only session, yet the read/write one changes state as well.
  // The PIN array has no terminator, so sizeof gives exactly 4.
  ASSERT_CKR(f->C_Login(ro, CKU_USER, pin, sizeof pin), CKR_OK);
  EXPECT_EQ(StateOf(f, rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(StateOf(f, ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(StateOf(f, other), CKS_RW_PUBLIC_SESSION);
  // Another session of the same token can't log in a second time, because the login is checked per
  // token and not per session.
  EXPECT_CKR(f->C_Login(rw, CKU_USER, pin, sizeof pin), CKR_USER_ALREADY_LOGGED_IN);

  ASSERT_CKR(f->C_CloseAllSessions(kSlotOne), CKR_OK);
  // The helpers take a token index, not a slot ID: index 0 is the token in kSlotOne. The value -1
  // means nobody is logged in.
  EXPECT_EQ(LoginState(token, 0), -1);
  // The old handles died with C_CloseAllSessions, so only a fresh session can show that the login
  // did not outlive them.
  CK_SESSION_HANDLE again = scenario().OpenSession(kSlotOne, kRwSession);
  EXPECT_EQ(StateOf(f, again), CKS_RW_PUBLIC_SESSION);
  // The info pointer is null on purpose: the expected code requires the dead handle to be reported
  // ahead of the missing buffer.
  EXPECT_CKR(f->C_GetSessionInfo(rw, nullptr), CKR_SESSION_HANDLE_INVALID);
}

// The log holds every argument word and the result; queued results come first, then the sticky one,
// then the model again.
TEST_P(HarnessRouteTest, LogsArgumentsAndAnswersScriptedResultsInOrder) {
  CK_SESSION_HANDLE session = scenario().OpenSession(kSlotTwo, kRwSession);
  // Two results are queued and one is sticky. Four calls therefore give CKR_DEVICE_ERROR, CKR_OK,
  // then the sticky code twice; the fifth, made after ClearSticky, is answered by the model.
  PushResult(token, fn::C_Sign, CKR_DEVICE_ERROR);
  PushResult(token, fn::C_Sign, CKR_OK);
  SetSticky(token, fn::C_Sign, CKR_FUNCTION_NOT_SUPPORTED);
  // Drops the calls made during setup, so that index 0 below is the first C_Sign and logCount can
  // be compared with exactly 5. The scripted results survive the clearing.
  token->ClearLog();

  CK_BYTE data[3] = {1, 2, 3};
  CK_BYTE signature[8];
  CK_ULONG length = sizeof signature;
  const CK_RV expected[] = {CKR_DEVICE_ERROR, CKR_OK, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED};
  for (CK_RV rv : expected) EXPECT_CKR(f->C_Sign(session, data, 3, signature, &length), rv);
  ClearSticky(token, fn::C_Sign);
  EXPECT_CKR(f->C_Sign(session, data, 3, signature, &length), CKR_OK);  // unmodelled: CKR_OK

  ASSERT_EQ(CountCalls(token, fn::C_Sign), 5u) << DescribeLog(token);
  const FakeCall* call = FindCall(token, fn::C_Sign, 0);
  ASSERT_NE(call, nullptr);
  // Asserted before the arguments are read, so that a short record stops the test instead of
  // giving misleading comparisons.
  ASSERT_EQ(call->argumentCount, 5u);
  EXPECT_EQ(call->arguments[0], session);
  // Pointers are logged as plain addresses. Equality here means the caller's own buffer reached
  // the token, with no copy put in between by the wrapper.
  EXPECT_EQ(call->arguments[1], reinterpret_cast<uintptr_t>(data));
  EXPECT_EQ(call->arguments[2], 3u);
  EXPECT_EQ(call->arguments[3], reinterpret_cast<uintptr_t>(signature));
  EXPECT_EQ(call->arguments[4], reinterpret_cast<uintptr_t>(&length));
  EXPECT_TRUE(call->scripted);
  // The second and the fifth call both return CKR_OK; only this flag tells a scripted answer from
  // one given by the model.
  EXPECT_FALSE(FindLastCall(token, fn::C_Sign)->scripted);
  EXPECT_EQ(token->logCount, 5u) << "only the five calls: the wrapper adds nothing to a forwarded call";
}

// The fake token alone, initialized.
class HarnessTokenModel : public DirectRoute<InitializedTest<>> {};

// The retry counter raises the PIN warnings one by one, locks at zero, and a right PIN resets it.
TEST_F(HarnessTokenModel, RetryCounterRaisesWarningsThenLocks) {
  CK_SESSION_HANDLE session = scenario().OpenSession(kSlotOne);
  CK_UTF8CHAR wrong[] = {'9', '9', '9', '9'};
  CK_UTF8CHAR right[] = {'1', '2', '3', '4'};
  // Masks out every other token flag, so the comparisons below depend on the PIN state alone.
  const CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  // Reads the flags afresh on each call. It uses EXPECT because a fatal ASSERT returns without a
  // value and would not compile in a lambda that returns one.
  auto pinFlags = [&] {
    CK_TOKEN_INFO info = {};
    EXPECT_CKR(f->C_GetTokenInfo(kSlotOne, &info), CKR_OK);
    return info.flags & kPinFlags;
  };
  EXPECT_EQ(pinFlags(), 0u);
  EXPECT_CKR(f->C_Login(session, CKU_USER, wrong, 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(pinFlags(), CKF_USER_PIN_COUNT_LOW);
  EXPECT_CKR(f->C_Login(session, CKU_USER, right, 4), CKR_OK);
  EXPECT_EQ(pinFlags(), 0u) << "a right PIN resets the counter";
  // The user has to be logged out before the next round, or the login attempts would be refused
  // for being already logged in rather than judged by their PIN.
  ASSERT_CKR(f->C_Logout(session), CKR_OK);

  // Starting from a reset counter, three wrong PINs lock the token. The third still returns
  // CKR_PIN_INCORRECT and shows the lock only in the flags; the fourth returns CKR_PIN_LOCKED. Had
  // the earlier failure still counted, the first step would already show CKF_USER_PIN_FINAL_TRY.
  const struct {
    CK_RV result;
    CK_FLAGS flagsAfter;
  } kSteps[] = {
    {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
    {CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
    {CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
    {CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const auto& step : kSteps) {
    EXPECT_EQ(f->C_Login(session, CKU_USER, wrong, 4), step.result);
    EXPECT_EQ(pinFlags(), step.flagsAfter);
  }
  // Once locked, even the right PIN is refused and no longer resets the counter.
  EXPECT_CKR(f->C_Login(session, CKU_USER, right, 4), CKR_PIN_LOCKED);
  const FakeCall* last = FindLastCall(token, fn::C_Login);
  // The log keeps a copy of the PIN bytes, also for a refused login. They carry a length and are
  // not read as a terminated string.
  ASSERT_TRUE(last->bytesCopied);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(last->bytes), last->byteCount), "1234");
}

// Without the wrapper's held session, the login ends with the token's last session.
TEST_F(HarnessTokenModel, LastSessionClosedEndsTheLogin) {
  CK_SESSION_HANDLE first = scenario().OpenSession(kSlotOne);
  CK_SESSION_HANDLE second = scenario().OpenSession(kSlotOne);
  EXPECT_LT(first, second);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  ASSERT_CKR(f->C_Login(first, CKU_USER, pin, 4), CKR_OK);
  // Closes the very session that logged in; the login stays because the second session is still
  // open.
  ASSERT_CKR(f->C_CloseSession(first), CKR_OK);
  EXPECT_EQ(StateOf(f, second), CKS_RW_USER_FUNCTIONS);
  ASSERT_CKR(f->C_CloseSession(second), CKR_OK);
  EXPECT_EQ(StateOf(f, scenario().OpenSession(kSlotOne)), CKS_RW_PUBLIC_SESSION);
}

// A private object needs the user; a token object needs a read/write session.
TEST_F(HarnessTokenModel, ObjectStoreChecksLoginAndSessionKind) {
  CK_SESSION_HANDLE rw = scenario().OpenSession(kSlotOne, kRwSession);
  CK_SESSION_HANDLE ro = scenario().OpenSession(kSlotOne, kRoSession);
  CK_OBJECT_HANDLE object = 0;
  // The first argument makes it a token object, the second a private one. Both templates are token
  // objects, so they differ only in needing a login.
  DataObjectTemplate privateObject(true, true);
  DataObjectTemplate publicObject(true, false);
  // Each refusal isolates one cause: the private object goes through a read/write session, so only
  // the login is lacking, and the public object goes through a read-only session, so only the
  // session kind is wrong.
  EXPECT_CKR(f->C_CreateObject(rw, privateObject.attributes(), privateObject.count(), &object), CKR_USER_NOT_LOGGED_IN);
  EXPECT_CKR(f->C_CreateObject(ro, publicObject.attributes(), publicObject.count(), &object), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(f->C_CreateObject(99, publicObject.attributes(), publicObject.count(), &object),
            CKR_SESSION_HANDLE_INVALID);
  ASSERT_CKR(f->C_CreateObject(rw, publicObject.attributes(), publicObject.count(), &object), CKR_OK);
  EXPECT_EQ(token->tokens[0].objectCount, 1u);
  // Destroying is bound to the session kind too. The refused call must leave the object in place,
  // which the successful destroy after it confirms.
  EXPECT_CKR(f->C_DestroyObject(ro, object), CKR_SESSION_READ_ONLY);
  EXPECT_CKR(f->C_DestroyObject(rw, object), CKR_OK);
  EXPECT_EQ(token->tokens[0].objectCount, 0u);
}

// The dialog double records a prompt as it was asked and answers as scripted.
TEST(HarnessDialog, RecordsPromptFieldsAndAppliesAnswers) {
  // The wrapper is never initialized here; the test calls the dialog double's function table
  // directly.
  Scenario scenario;
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_NE(dialog, nullptr);
  DLG_FUNCTION_LIST* table = dialog->table;
  char label[] = "Fake Token";
  DLG_PIN_REQUEST request = {label, 4, 8, 0, 1, 1, 0};
  CK_BYTE buffer[32] = {};
  DLG_PIN_RESULT result = {buffer, sizeof buffer};

  // Answers are queued and used up one per prompt, in this order. Four are scripted for five
  // prompts, so the last prompt finds the queue empty.
  AnswerPin(dialog, "246810");
  AnswerPinInOwnMemory(dialog, "13579");
  AnswerRawPointer(dialog, nullptr, 5);
  AnswerStatus(dialog, 1);

  EXPECT_EQ(table->DLG_PromptPin(&request, &result), DLG_OK);
  // An ordinary answer is written into the buffer the caller offered and leaves the pointer alone.
  EXPECT_EQ(result.pPin, buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), result.ulPinLen), "246810");
  // An answer overwrites the pointer and the length, so both are set again before the next prompt.
  // Without this the second prompt would offer a length of 6, left over from "246810", instead of
  // 32.
  result = {buffer, sizeof buffer};
  EXPECT_EQ(table->DLG_PromptPin(&request, &result), DLG_OK);
  // This answer swaps the pointer for memory of the dialog's own, so the PIN must be read through
  // result.pPin and not from the buffer.
  EXPECT_NE(result.pPin, buffer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(result.pPin), result.ulPinLen), "13579");
  result = {buffer, sizeof buffer};
  EXPECT_EQ(table->DLG_PromptPin(&request, &result), DLG_OK);
  // The raw answer passes on a pair that does not fit together, a null pointer with length 5,
  // exactly as scripted.
  EXPECT_EQ(result.pPin, nullptr);
  EXPECT_EQ(result.ulPinLen, 5u);
  result = {buffer, sizeof buffer};
  EXPECT_EQ(table->DLG_PromptPin(&request, &result), 1u);
  EXPECT_EQ(table->DLG_PromptPin(&request, &result), DLG_CANCELLED) << "an empty script cancels";
  table->DLG_NotifyPinLocked(label);

  // The cancelled prompt is recorded like the others, while the locked notice is counted
  // separately.
  ASSERT_EQ(PromptCount(dialog), 5u);
  const FakeDialogPrompt& first = dialog->prompts[0];
  EXPECT_EQ(std::string(first.label), "Fake Token");
  EXPECT_EQ(first.labelPointer, reinterpret_cast<uintptr_t>(label));
  EXPECT_EQ(first.ulMinPinLen, 4u);
  EXPECT_EQ(first.ulMaxPinLen, 8u);
  EXPECT_EQ(first.countNotLow, 0);
  EXPECT_EQ(first.finalTry, 1);
  EXPECT_EQ(first.firstAttempt, 1);
  EXPECT_EQ(first.offeredPin, reinterpret_cast<uintptr_t>(buffer));
  // The record holds what was offered before the answer was applied: 32, not the 6 that came back.
  EXPECT_EQ(first.offeredLen, 32u);
  EXPECT_FALSE(dialog->prompts[4].scripted);
  ASSERT_EQ(NoticeCount(dialog), 1u);
  EXPECT_EQ(std::string(dialog->notices[0].label), "Fake Token");
}

// End to end through the wrapper: an object write on a read/write public session prompts with the
// token's trimmed label and logs in with the typed PIN; the prompt comes before the login.
class HarnessWrapper : public InitializedTest<> {};

TEST_F(HarnessWrapper, ObjectWriteLogsInThroughTheDialogDouble) {
  CK_SESSION_HANDLE session = scenario().OpenSession(kSlotOne, kRwSession);
  // The answer has to be queued before the write, because the prompt happens inside
  // C_CreateObject.
  AnswerPin(dialog, "1234");
  DataObjectTemplate privateObject(true, true);
  CK_OBJECT_HANDLE object = 0;
  EXPECT_CKR(f->C_CreateObject(session, privateObject.attributes(), privateObject.count(), &object), CKR_OK)
    << DescribeLog(token);
  ASSERT_EQ(PromptCount(dialog), 1u);
  EXPECT_EQ(std::string(dialog->prompts[0].label), "Fake Token One");
  const FakeCall* login = FindCall(token, fn::C_Login);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->arguments[0], session);
  EXPECT_EQ(login->arguments[1], CKU_USER);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(login->bytes), login->byteCount), "1234");
  // Both doubles number their events from a common sequence, which is what makes a prompt
  // comparable with a token call.
  EXPECT_LT(dialog->prompts[0].sequence, login->sequence);
  EXPECT_EQ(token->tokens[0].objectCount, 1u);
}

// A new cycle asks for the table again; the alternate table's calls are logged as such.
TEST_F(HarnessWrapper, AlternateTableShowsWhichPointerACycleUses) {
  CK_ULONG count = 0;
  ASSERT_CKR(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(FindLastCall(token, fn::C_GetSlotList)->table, 0u);
  ASSERT_CKR(scenario().Finalize(), CKR_OK);
  // Set between the two cycles, because the table is fetched during C_Initialize. A wrapper that
  // kept the old pointer would still log table 0 afterwards.
  token->handOutAlternate = true;
  ASSERT_CKR(scenario().Initialize(), CKR_OK);
  ASSERT_CKR(f->C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(FindLastCall(token, fn::C_GetSlotList)->table, 1u);
  // One fetch came from the fixture's own initialization and one from the cycle above.
  EXPECT_EQ(token->getFunctionListCalls, 2u);
}

// The token variants are what their names say.
struct TokenVariant {
  const char* name;
  TokenFile file;
  unsigned getFunctionListCalls;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the variant's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const TokenVariant& c, std::ostream* os) { *os << c.name; }

const TokenVariant kTokenVariants[] = {{"NoEntry", TokenFile::kNoEntry, 0}, {"NullTable", TokenFile::kNullTable, 1}};

class HarnessTokenVariant : public testing::TestWithParam<TokenVariant> {};

INSTANTIATE_TEST_SUITE_P(Files, HarnessTokenVariant, testing::ValuesIn(kTokenVariants),
                         [](const testing::TestParamInfo<TokenVariant>& info) { return info.param.name; });

TEST_P(HarnessTokenVariant, FailsInitializeItsWay) {
  ScenarioOptions options;
  options.token = GetParam().file;
  Scenario scenario(options);
  ASSERT_NE(scenario.token(), nullptr);
  EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR);
  // Both variants end in the same error code, so the number of table requests tells them apart: 0
  // when there is no entry point to call, 1 when the call yields a null table.
  EXPECT_EQ(scenario.token()->getFunctionListCalls, GetParam().getFunctionListCalls);
  EXPECT_EQ(CountCalls(scenario.token(), fn::C_Initialize), 0u);
}

// Teardown leaves nothing loaded, even when the wrapper was dropped while it held both doubles.
TEST(HarnessScenario, TeardownReleasesEveryModule) {
  {
    Scenario scenario;
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    EXPECT_TRUE(IsModuleLoaded(kTokenFileName));
  }
  EXPECT_FALSE(IsModuleLoaded(kWrapperFileName));
  EXPECT_FALSE(IsModuleLoaded(kTokenFileName));
  EXPECT_FALSE(IsModuleLoaded(kDialogFileName));
  std::string tokenPath;
  {
    Scenario scenario;
    // The path is copied out because the last check needs it after the scenario is gone.
    tokenPath = scenario.TokenPath();
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    // The test's own hold on the doubles goes first; otherwise the token module could stay loaded
    // on the test's account and the check below would prove nothing about the wrapper.
    scenario.ReleaseControls();
    scenario.UnloadWrapper();
    EXPECT_TRUE(IsModuleFileLoaded(tokenPath)) << "the unloaded wrapper still holds the token module";
  }
  EXPECT_FALSE(IsModuleLoaded(kTokenFileName));
  EXPECT_FALSE(IsModuleLoaded(kDialogFileName));
  EXPECT_FALSE(FileExists(tokenPath));
}

// The fake's lock keeps its model and log whole under concurrent callers.
TEST_F(HarnessTokenModel, ConcurrentCallersGetDistinctSessionsAndACompleteLog) {
  const unsigned kThreads = 8, kRounds = 50;
  // Zero marks a round that got no session. A failed open skips the store, so it shows up later as
  // a 0 in the set and a total below 400.
  CK_SESSION_HANDLE handles[kThreads][kRounds] = {};
  RunThreads(kThreads, [&](unsigned thread) {
    for (unsigned round = 0; round < kRounds; ++round) {
      CK_SESSION_HANDLE session = 0;
      if (f->C_OpenSession(kSlotTwo, kRwSession, nullptr, nullptr, &session) != CKR_OK) continue;
      handles[thread][round] = session;
      CK_BYTE random[4];
      f->C_GenerateRandom(session, random, sizeof random);
      f->C_CloseSession(session);
    }
  });
  std::set<CK_SESSION_HANDLE> distinct;
  for (auto& row : handles) distinct.insert(row, row + kRounds);
  // 8 threads times 50 rounds must give 400 different handles. Each session is closed before its
  // thread opens the next, so this also requires that closed handles are not reused.
  EXPECT_EQ(distinct.size(), kThreads * kRounds);
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(CountCalls(token, fn::C_GenerateRandom), kThreads * kRounds);
  // 400 calls of 4 bytes make 1600; a lost update to the counter would leave less.
  EXPECT_EQ(token->randomBytesProduced, kThreads * kRounds * 4);
  EXPECT_EQ(OpenSessionCount(token, 1), 0u);
}

// Runs in a process of its own: no module of the token's name may be loaded from anywhere. Putting
// the file in place afterwards lets the next C_Initialize load it.
TEST(IsolatedHarness, MissingTokenModuleFailsInitialize) {
  ScenarioOptions options;
  options.token = TokenFile::kNone;
  Scenario scenario(options);
  // A precondition of the test: a module of that name already in the process could satisfy the
  // load and hide the missing file.
  EXPECT_FALSE(IsModuleLoaded(kTokenFileName));
  EXPECT_CKR(scenario.Initialize(), CKR_GENERAL_ERROR);
  // Initialization fails on the token before the dialog is asked for its table.
  EXPECT_EQ(scenario.dialog()->getFunctionListCalls, 0u);

  // The same scenario is used again, so the failed attempt must have left the wrapper able to
  // initialize.
  scenario.PlaceTokenFile(TokenFile::kFake);
  ASSERT_NE(scenario.token(), nullptr);
  EXPECT_CKR(scenario.Initialize(), CKR_OK);
  EXPECT_EQ(CountCalls(scenario.token(), fn::C_Initialize), 1u) << "the placed file is the instance the wrapper uses";
}

}  // namespace
