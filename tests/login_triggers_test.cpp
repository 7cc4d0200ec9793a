// The four calls that set off the automatic login: C_Login without a usable PIN (no PIN, or more than
// 8 bytes), and C_CreateObject, C_DestroyObject and C_SetAttributeValue before they go on. Where a
// case's answer is the token's own, it runs directly on the fake token too and the two must agree.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/entry_calls.h"
#include "tests/support/fixtures.h"
#include "tests/support/triggers.h"

namespace {

const FakeObject* FindObject(FakeTokenControl* token, CK_OBJECT_HANDLE handle) {
  for (const FakeObject& object : token->objects) {
    if (object.alive && object.handle == handle) return &object;
  }
  return nullptr;
}

std::string ObjectLabel(const FakeObject* object) {
  return object == nullptr ? "(gone)" : std::string(reinterpret_cast<const char*>(object->label), object->labelLen);
}

// ---- C_Login: the 8-byte bound and the user types ----

const char kEightBytePin[] = "12345678";
const CK_ULONG kHugeLength = 0xFFFFFFFFUL;
const CK_USER_TYPE kUnknownUserType = 7;

// A row: Passes(...) for a call the token's C_Login gets as the application made it, RunsTheStep(...)
// for one the step answers in its place (always the user, always with the dialog's right PIN).
struct BoundCase {
  const char* name;
  CK_USER_TYPE userType;
  const char* pin;  // the bytes in the application's buffer (64 bytes, zero-filled after the text); NULL: pPin NULL
  CK_ULONG length;
  bool passes;  // true: the token's C_Login gets the application's arguments; false: the step runs
  CK_RV result;
};

BoundCase Passes(const char* name, CK_USER_TYPE userType, const char* pin, CK_ULONG length, CK_RV tokensAnswer) {
  return {name, userType, pin, length, true, tokensAnswer};
}

BoundCase RunsTheStep(const char* name, const char* pin, CK_ULONG length) {
  return {name, CKU_USER, pin, length, false, CKR_OK};
}

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

const BoundCase kBoundCases[] = {
  Passes("EightBytesPassUnchanged", CKU_USER, kEightBytePin, 8, CKR_OK),
  Passes("WrongEightBytesGetTheTokensAnswerWithoutPrompt", CKU_USER, "87654320", 8, CKR_PIN_INCORRECT),
  Passes("OneBytePasses", CKU_USER, "1", 1, CKR_PIN_LEN_RANGE),
  Passes("ZeroLengthWithAPinPasses", CKU_USER, kEightBytePin, 0, CKR_PIN_LEN_RANGE),
  RunsTheStep("NineBytesRunTheStep", "123456789", 9),
  RunsTheStep("NineBytesStartingWithTheRightPinRunTheStep", "123456780", 9),
  RunsTheStep("HugeLengthRunsTheStep", kEightBytePin, kHugeLength),
  RunsTheStep("NullWithZeroLengthRunsTheStep", nullptr, 0),
  RunsTheStep("NullWithEightRunsTheStep", nullptr, 8),
  RunsTheStep("NullWithHugeLengthRunsTheStep", nullptr, kHugeLength),
  Passes("SoWithEightBytesPasses", CKU_SO, "87654321", 8, CKR_OK),
  Passes("SoWithNineBytesPassesUnchanged", CKU_SO, "876543210", 9, CKR_PIN_INCORRECT),
  Passes("SoWithoutPinPassesUnchanged", CKU_SO, nullptr, 0, CKR_ARGUMENTS_BAD),
  Passes("ContextSpecificWithoutPinPassesUnchanged", CKU_CONTEXT_SPECIFIC, nullptr, 0, CKR_OPERATION_NOT_INITIALIZED),
  Passes("ContextSpecificWithNineBytesPassesUnchanged", CKU_CONTEXT_SPECIFIC, "123456789", 9,
         CKR_OPERATION_NOT_INITIALIZED),
  Passes("UnknownUserTypeWithoutPinPassesUnchanged", kUnknownUserType, nullptr, 5, CKR_USER_TYPE_INVALID),
};

// Every case through the wrapper; a passed login directly on the token too, where it must end the same.
std::vector<std::tuple<BoundCase, Route>> BoundCasesOnRoutes() {
  std::vector<std::tuple<BoundCase, Route>> runs;
  for (const BoundCase& c : kBoundCases) {
    runs.emplace_back(c, Route::kWrapper);
    if (c.passes) runs.emplace_back(c, Route::kDirect);
  }
  return runs;
}

class LoginTrigger : public RouteOptions<SessionTest<testing::TestWithParam<std::tuple<BoundCase, Route>>>> {};

INSTANTIATE_TEST_SUITE_P(Bound, LoginTrigger, testing::ValuesIn(BoundCasesOnRoutes()), CaseOnRouteName<BoundCase>);

// The token's PIN is 8 bytes and the dialog answers it: a passed login and a step login both succeed
// with the right PIN, and only the step asks.
TEST_P(LoginTrigger, ShortPinsAndOtherUsersPassEverythingElseRunsTheStep) {
  const BoundCase& c = std::get<0>(GetParam());
  CK_UTF8CHAR buffer[64] = {};
  if (c.pin != nullptr) memcpy(buffer, c.pin, strlen(c.pin));
  CK_UTF8CHAR_PTR pin = c.pin == nullptr ? nullptr : buffer;
  SetUserPin(token, 0, kEightBytePin);
  if (dialog != nullptr) AnswerPin(dialog, kEightBytePin);
  unsigned mark = token->logCount;

  EXPECT_CKR(f->C_Login(session, c.userType, pin, c.length), c.result);

  ASSERT_EQ(CountCalls(token, fn::C_Login), 1u) << DescribeLog(token);
  const FakeCall* login = FindLastCall(token, fn::C_Login);
  EXPECT_EQ(login->arguments[0], session);
  if (c.passes) {
    EXPECT_EQ(Conversation(token, mark, dialog), "Login" + ResultSuffix(c.result)) << DescribeLog(token);
    EXPECT_EQ(login->arguments[1], c.userType);
    EXPECT_EQ(login->arguments[2], reinterpret_cast<uintptr_t>(pin));
    EXPECT_EQ(login->arguments[3], c.length);
  } else {
    EXPECT_EQ(Conversation(token, mark, dialog), "SessionInfo TokenInfo Prompt Login") << DescribeLog(token);
    EXPECT_EQ(login->arguments[1], CKU_USER);
    EXPECT_EQ(login->arguments[2], dialog->prompts[0].offeredPin) << "the application's buffer went to the token";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(login->bytes), login->byteCount), kEightBytePin);
  }
  int expectedState = -1;
  if (c.result == CKR_OK) expectedState = static_cast<int>(c.passes ? c.userType : CKU_USER);
  EXPECT_EQ(LoginState(token, 0), expectedState);
}

// ---- The object writes ----

// The writes on a public target, creating a public object: the token would allow each of them
// without a login.
const TriggerArgs kPublicWrites[] = {Creating(true, false), kDestroyObject, kSetAttributeValue};

// A failed step stops the write before the token: the failure kinds, each with what it sets up.
struct StepFailure {
  const char* name;
  void (*arrange)(FakeTokenControl* token, FakeDialogControl* dialog);
  CK_RV result;
  const char* conversation;
};

void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

const StepFailure kStepFailures[] = {
  {"Cancelled", [](FakeTokenControl*, FakeDialogControl* dialog) { AnswerCancel(dialog); }, CKR_FUNCTION_CANCELED,
   "SessionInfo TokenInfo Prompt"},
  {"DialogFailed", [](FakeTokenControl*, FakeDialogControl* dialog) { AnswerStatus(dialog, 1); }, CKR_FUNCTION_FAILED,
   "SessionInfo TokenInfo Prompt"},
  {"PinTooLongForTheBuffer",
   [](FakeTokenControl*, FakeDialogControl* dialog) { AnswerRawOffered(dialog, "1234", 257); }, CKR_FUNCTION_FAILED,
   "SessionInfo TokenInfo Prompt"},
  {"PinLocked",
   [](FakeTokenControl* token, FakeDialogControl* dialog) {
     AnswerPin(dialog, "1234");
     token->tokens[0].triesLeft = 0;
   },
   CKR_PIN_LOCKED, "SessionInfo TokenInfo Notice"},
  {"WrongPinThenLocked",
   [](FakeTokenControl* token, FakeDialogControl* dialog) {
     AnswerPin(dialog, "9999");
     AnswerPin(dialog, "1234");
     token->tokens[0].triesLeft = 1;
   },
   CKR_PIN_LOCKED, "SessionInfo TokenInfo Prompt Login:A0 TokenInfo Notice"},
  {"TokenInfoFailed",
   [](FakeTokenControl* token, FakeDialogControl* dialog) {
     AnswerPin(dialog, "1234");
     PushResult(token, fn::C_GetTokenInfo, CKR_DEVICE_ERROR);
   },
   CKR_DEVICE_ERROR, "SessionInfo TokenInfo:30"},
  {"SessionClosedAtLogin",
   [](FakeTokenControl* token, FakeDialogControl* dialog) {
     AnswerPin(dialog, "1234");
     PushResult(token, fn::C_Login, CKR_SESSION_CLOSED);
   },
   CKR_SESSION_CLOSED, "SessionInfo TokenInfo Prompt Login:B0"},
  {"PinExpiredAtLogin",
   [](FakeTokenControl* token, FakeDialogControl* dialog) {
     AnswerPin(dialog, "1234");
     token->tokens[0].userPinExpired = true;
   },
   CKR_PIN_EXPIRED, "SessionInfo TokenInfo Prompt Login:A3"},
};

class ObjectWriteTrigger : public SessionTest<testing::TestWithParam<std::tuple<StepFailure, TriggerArgs>>> {};

INSTANTIATE_TEST_SUITE_P(FailedStep, ObjectWriteTrigger,
                         testing::Combine(testing::ValuesIn(kStepFailures), testing::ValuesIn(kPublicWrites)),
                         [](const testing::TestParamInfo<std::tuple<StepFailure, TriggerArgs>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The target is public: the token would allow the write without a login, so only the failed step
// can be what keeps it from happening.
TEST_P(ObjectWriteTrigger, FailedStepStopsTheWriteBeforeTheToken) {
  const StepFailure& failure = std::get<0>(GetParam());
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  failure.arrange(token, dialog);
  unsigned objectsBefore = token->tokens[0].objectCount;
  unsigned mark = token->logCount;
  TriggerCall call(std::get<1>(GetParam()), target);

  EXPECT_CKR(call.Run(f, session), failure.result);

  EXPECT_EQ(Conversation(token, mark, dialog), failure.conversation) << DescribeLog(token);
  EXPECT_EQ(token->tokens[0].objectCount, objectsBefore);
  EXPECT_EQ(ObjectLabel(FindObject(token, target)), "untouched");
  EXPECT_EQ(LoginState(token, 0), -1);
}

class ObjectWriteTriggers : public SessionTest<testing::TestWithParam<TriggerArgs>> {};

INSTANTIATE_TEST_SUITE_P(Writes, ObjectWriteTriggers, testing::ValuesIn(kObjectWrites),
                         [](const testing::TestParamInfo<TriggerArgs>& info) { return info.param.name; });

// After the step's CKR_OK the write reaches the token with the application's arguments, word for
// word; on the session now logged in the next write costs one C_GetSessionInfo and no prompt.
TEST_P(ObjectWriteTriggers, SucceededStepPassesTheApplicationsArgumentsUnchanged) {
  const TriggerArgs& write = GetParam();
  CK_OBJECT_HANDLE first = MakeTokenObject(token, true, "first");
  CK_OBJECT_HANDLE second = MakeTokenObject(token, true, "second");
  AnswerPin(dialog, "1234");
  AnswerPin(dialog, "1234");
  std::string name = write.name;

  unsigned mark = token->logCount;
  TriggerCall call(write, first);
  EXPECT_CKR(call.Run(f, session), CKR_OK);
  EXPECT_EQ(Conversation(token, mark, dialog), "SessionInfo TokenInfo Prompt Login " + name) << DescribeLog(token);
  const FakeCall* logged = FindLastCall(token, write.index());
  ASSERT_NE(logged, nullptr);
  std::vector<uintptr_t> arguments(logged->arguments, logged->arguments + logged->argumentCount);
  EXPECT_EQ(arguments, call.Arguments(session));

  mark = token->logCount;
  TriggerCall again(write, second);
  EXPECT_CKR(again.Run(f, session), CKR_OK);
  EXPECT_EQ(Conversation(token, mark, nullptr), "SessionInfo " + name) << DescribeLog(token);
  EXPECT_EQ(PromptCount(dialog), 1u);
}

// ---- Sessions the step leaves alone: the token's own verdict, on both routes ----

struct VerdictCase {
  const char* name;
  CK_FLAGS flags;
  bool loggedIn;
  TriggerArgs write;  // a destroy or relabel works on a public token object
  CK_RV result;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

const VerdictCase kVerdictCases[] = {
  {"ReadOnlyPublicCreateTokenObject", kRoSession, false, Creating(true, false), CKR_SESSION_READ_ONLY},
  {"ReadOnlyPublicCreatePrivateSessionObject", kRoSession, false, Creating(false, true), CKR_USER_NOT_LOGGED_IN},
  {"ReadOnlyPublicCreatePublicSessionObject", kRoSession, false, Creating(false, false), CKR_OK},
  {"ReadOnlyPublicDestroyTokenObject", kRoSession, false, kDestroyObject, CKR_SESSION_READ_ONLY},
  {"ReadOnlyPublicRelabelTokenObject", kRoSession, false, kSetAttributeValue, CKR_SESSION_READ_ONLY},
  {"ReadOnlyUserCreateTokenObject", kRoSession, true, Creating(true, true), CKR_SESSION_READ_ONLY},
  {"ReadOnlyUserCreatePrivateSessionObject", kRoSession, true, Creating(false, true), CKR_OK},
  {"ReadWriteUserCreatePrivateTokenObject", kRwSession, true, Creating(true, true), CKR_OK},
  {"ReadWriteUserDestroyTokenObject", kRwSession, true, kDestroyObject, CKR_OK},
};

class ObjectWriteVerdict : public RouteOptions<SessionTest<testing::TestWithParam<std::tuple<VerdictCase, Route>>>> {
 protected:
  CK_FLAGS SessionFlags() const override { return std::get<0>(GetParam()).flags; }
};

INSTANTIATE_TEST_SUITE_P(Sessions, ObjectWriteVerdict,
                         testing::Combine(testing::ValuesIn(kVerdictCases),
                                          testing::Values(Route::kDirect, Route::kWrapper)),
                         CaseOnRouteName<VerdictCase>);

TEST_P(ObjectWriteVerdict, StepLeavesTheSessionAloneAndTheTokenDecides) {
  const VerdictCase& c = std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  if (c.loggedIn) {
    ASSERT_CKR(LogIn(token->primaryTable, session), CKR_OK);
  }
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned objectsBefore = token->tokens[0].objectCount;
  unsigned mark = token->logCount;

  CK_RV rv = TriggerCall(c.write, target).Run(f, session);

  EXPECT_CKR(rv, c.result);
  std::string call = c.write.name + ResultSuffix(c.result);
  EXPECT_EQ(Conversation(token, mark, dialog), (route == Route::kWrapper ? "SessionInfo " : "") + call)
    << DescribeLog(token);
  int change = 0;
  if (c.result == CKR_OK) change = c.write.call == Trigger::kCreate ? 1 : c.write.call == Trigger::kDestroy ? -1 : 0;
  EXPECT_EQ(static_cast<int>(token->tokens[0].objectCount), static_cast<int>(objectsBefore) + change);
  EXPECT_EQ(LoginState(token, 0), c.loggedIn ? static_cast<int>(CKU_USER) : -1);
}

// ---- A session handle the token does not know ----

struct InvalidSessionCase {
  const char* name;
  TriggerArgs trigger;  // a write works on a public token object and creates a public one
  CK_SESSION_HANDLE session;
};

void PrintTo(const InvalidSessionCase& c, std::ostream* os) { *os << c.name; }

const InvalidSessionCase kInvalidSessionCases[] = {
  {"LoginWithoutPin", kLoginWithoutPin, 0x7777},        {"LoginWithNineBytes", kLoginWithNineBytes, 0x7777},
  {"CreateObject", Creating(true, false), 0x7777},      {"DestroyObject", kDestroyObject, 0x7777},
  {"SetAttributeValue", kSetAttributeValue, 0x7777},    {"CreateObjectOnHandleZero", Creating(true, false), 0},
  {"LoginWithoutPinOnHandleZero", kLoginWithoutPin, 0},
};

class TriggerOnInvalidSession
    : public RouteOptions<SessionTest<testing::TestWithParam<std::tuple<InvalidSessionCase, Route>>>> {};

INSTANTIATE_TEST_SUITE_P(Calls, TriggerOnInvalidSession,
                         testing::Combine(testing::ValuesIn(kInvalidSessionCases),
                                          testing::Values(Route::kDirect, Route::kWrapper)),
                         CaseOnRouteName<InvalidSessionCase>);

// Through the wrapper the step's C_GetSessionInfo gives the answer, and nothing follows it.
TEST_P(TriggerOnInvalidSession, GetsTheTokensSessionVerdictAndGoesNoFurther) {
  const InvalidSessionCase& c = std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned mark = token->logCount;

  EXPECT_CKR(TriggerCall(c.trigger, target).Run(f, c.session), CKR_SESSION_HANDLE_INVALID);

  std::string expected = route == Route::kWrapper ? "SessionInfo:B3" : ShortName(c.trigger.index()) + ":B3";
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  EXPECT_EQ(ObjectLabel(FindObject(token, target)), "untouched");
}

// ---- Calls that are no triggers ----

class NonTriggerCalls : public RouteOptions<SessionTest<testing::TestWithParam<Route>>> {};

INSTANTIATE_TEST_SUITE_P(Routes, NonTriggerCalls, testing::Values(Route::kDirect, Route::kWrapper),
                         [](const testing::TestParamInfo<Route>& info) { return RouteName(info.param); });

// Every forwarded call on a read/write public session, the object makers and PIN changers among them
// (C_CopyObject, C_GenerateKey, C_GenerateKeyPair, C_UnwrapKey, C_DeriveKey, C_InitPIN, C_SetPIN) and
// C_Logout: the token's answer comes back as it is, and nothing is read, asked or logged in first.
TEST_P(NonTriggerCalls, NeverPromptAndReachTheTokenAlone) {
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned checked = 0;
  for (const CryptokiFunction& entry : kFunctions) {
    if (!entry.passesUnmarked) continue;
    SCOPED_TRACE(entry.name);
    PushResult(token, entry.index, CKR_USER_NOT_LOGGED_IN);
    unsigned mark = token->logCount;
    // Zero words, the session handle in a first word that is no pointer.
    uintptr_t words[kFakeMaxArguments] = {};
    if (entry.parameterCount > 0 && !entry.pointerParameter[0]) words[0] = session;
    EXPECT_CKR(entry.call(f, words), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Conversation(token, mark, dialog), ShortName(entry.index) + ":101");
    ++checked;
  }
  EXPECT_EQ(checked, 56u);

  // Unscripted, the model's own verdicts: a public session has nobody to log out.
  unsigned mark = token->logCount;
  EXPECT_CKR(f->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  CK_BYTE seed[4] = {1, 2, 3, 4};
  f->C_SeedRandom(session, seed, sizeof seed);
  CK_INFO info;
  EXPECT_CKR(f->C_GetInfo(&info), CKR_OK);
  CK_SESSION_HANDLE another = scenario().OpenSession(kSlotOne, kRwSession);
  EXPECT_NE(another, CK_INVALID_HANDLE);
  EXPECT_EQ(CountCalls(token, fn::C_Login), 0u);
  if (dialog != nullptr) {
    EXPECT_EQ(PromptCount(dialog), 0u) << Conversation(token, mark, dialog);
  }
  EXPECT_EQ(LoginState(token, 0), -1);
}

}  // namespace
