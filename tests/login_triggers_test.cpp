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

#include "tests/support/harness.h"

namespace {

// Parameter names "<case>_<route>" for the suites that run each case on both routes.
template <typename Case>
std::string CaseOnRouteName(const testing::TestParamInfo<std::tuple<Case, Route>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + RouteName(std::get<1>(info.param));
}

// Objects made for a case's set-up go straight to the token, past the wrapper, on a session of
// their own that is closed again (token objects stay).
CK_OBJECT_HANDLE MakeTokenObject(FakeTokenControl* token, bool privateObject, const char* label = "set-up object") {
  CK_FUNCTION_LIST* direct = token->primaryTable;
  CK_SESSION_HANDLE session = 0;
  EXPECT_EQ(direct->C_OpenSession(kSlotOne, kRwSession, nullptr, nullptr, &session), CKR_OK);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  if (privateObject) {
    EXPECT_EQ(direct->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
  }
  DataObjectTemplate object(true, privateObject, label);
  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(direct->C_CreateObject(session, object.attributes(), object.count(), &handle), CKR_OK);
  if (privateObject) {
    EXPECT_EQ(direct->C_Logout(session), CKR_OK);
  }
  EXPECT_EQ(direct->C_CloseSession(session), CKR_OK);
  return handle;
}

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

struct BoundCase {
  const char* name;
  CK_USER_TYPE userType;
  bool nullPin;
  const char* pin;  // the bytes in the application's buffer (64 bytes, zero-filled after the text)
  CK_ULONG length;
  bool passes;  // true: the token's C_Login gets the application's arguments; false: the step runs
  CK_RV result;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

const BoundCase kBoundCases[] = {
  {"EightBytesPassUnchanged", CKU_USER, false, kEightBytePin, 8, true, CKR_OK},
  {"WrongEightBytesGetTheTokensAnswerWithoutPrompt", CKU_USER, false, "87654320", 8, true, CKR_PIN_INCORRECT},
  {"OneBytePasses", CKU_USER, false, "1", 1, true, CKR_PIN_LEN_RANGE},
  {"ZeroLengthWithAPinPasses", CKU_USER, false, kEightBytePin, 0, true, CKR_PIN_LEN_RANGE},
  {"NineBytesRunTheStep", CKU_USER, false, "123456789", 9, false, CKR_OK},
  {"NineBytesStartingWithTheRightPinRunTheStep", CKU_USER, false, "123456780", 9, false, CKR_OK},
  {"HugeLengthRunsTheStep", CKU_USER, false, kEightBytePin, kHugeLength, false, CKR_OK},
  {"NullWithZeroLengthRunsTheStep", CKU_USER, true, nullptr, 0, false, CKR_OK},
  {"NullWithEightRunsTheStep", CKU_USER, true, nullptr, 8, false, CKR_OK},
  {"NullWithHugeLengthRunsTheStep", CKU_USER, true, nullptr, kHugeLength, false, CKR_OK},
  {"SoWithEightBytesPasses", CKU_SO, false, "87654321", 8, true, CKR_OK},
  {"SoWithNineBytesPassesUnchanged", CKU_SO, false, "876543210", 9, true, CKR_PIN_INCORRECT},
  {"SoWithoutPinPassesUnchanged", CKU_SO, true, nullptr, 0, true, CKR_ARGUMENTS_BAD},
  {"ContextSpecificWithoutPinPassesUnchanged", CKU_CONTEXT_SPECIFIC, true, nullptr, 0, true, CKR_USER_TYPE_INVALID},
  {"ContextSpecificWithNineBytesPassesUnchanged", CKU_CONTEXT_SPECIFIC, false, "123456789", 9, true,
   CKR_USER_TYPE_INVALID},
  {"UnknownUserTypeWithoutPinPassesUnchanged", kUnknownUserType, true, nullptr, 5, true, CKR_USER_TYPE_INVALID},
};

class LoginTrigger : public testing::TestWithParam<BoundCase> {};

INSTANTIATE_TEST_SUITE_P(Bound, LoginTrigger, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& info) { return info.param.name; });

std::string Hex(CK_RV rv) {
  char hex[24];
  snprintf(hex, sizeof hex, "%lX", static_cast<unsigned long>(rv));
  return hex;
}

// The token's PIN is 8 bytes and the dialog answers it: a passed login and a step login both succeed
// with the right PIN, and only the step asks. A passed login runs directly on the token too.
TEST_P(LoginTrigger, ShortPinsAndOtherUsersPassEverythingElseRunsTheStep) {
  const BoundCase& c = GetParam();
  CK_UTF8CHAR buffer[64] = {};
  if (c.pin != nullptr) memcpy(buffer, c.pin, strlen(c.pin));
  CK_UTF8CHAR_PTR pin = c.nullPin ? nullptr : buffer;
  std::vector<Route> routes = {Route::kWrapper};
  if (c.passes) routes.push_back(Route::kDirect);
  for (Route route : routes) {
    SCOPED_TRACE(RouteName(route));
    Scenario scenario(route);
    FakeTokenControl* token = scenario.token();
    FakeDialogControl* dialog = scenario.dialog();
    ASSERT_EQ(scenario.Initialize(), CKR_OK);
    CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
    SetUserPin(token, 0, kEightBytePin);
    if (dialog != nullptr) AnswerPin(dialog, kEightBytePin);
    unsigned mark = token->logCount;

    EXPECT_EQ(scenario.functions()->C_Login(session, c.userType, pin, c.length), c.result);

    ASSERT_EQ(CountCalls(token, fn::C_Login), 1u) << DescribeLog(token);
    const FakeCall* login = FindLastCall(token, fn::C_Login);
    EXPECT_EQ(login->arguments[0], session);
    if (c.passes) {
      EXPECT_EQ(Conversation(token, mark, dialog), "Login" + (c.result == CKR_OK ? "" : ":" + Hex(c.result)))
        << DescribeLog(token);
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
}

// ---- The object writes ----

enum class Write { kCreate, kDestroy, kSetAttribute };

const char* WriteName(Write write) {
  switch (write) {
    case Write::kCreate:
      return "CreateObject";
    case Write::kDestroy:
      return "DestroyObject";
    case Write::kSetAttribute:
      return "SetAttributeValue";
  }
  return "?";
}

unsigned WriteIndex(Write write) {
  switch (write) {
    case Write::kCreate:
      return fn::C_CreateObject;
    case Write::kDestroy:
      return fn::C_DestroyObject;
    case Write::kSetAttribute:
      return fn::C_SetAttributeValue;
  }
  return 0;
}

// One write with its arguments kept, so that what reached the token can be compared.
struct WriteCall {
  explicit WriteCall(bool privateObject, CK_OBJECT_HANDLE target)
      : object(true, privateObject, "written object"), target(target) {}
  CK_RV Run(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, Write write) {
    switch (write) {
      case Write::kCreate:
        return functions->C_CreateObject(session, object.attributes(), object.count(), &created);
      case Write::kDestroy:
        return functions->C_DestroyObject(session, target);
      case Write::kSetAttribute:
        return functions->C_SetAttributeValue(session, target, relabel, 1);
    }
    return CKR_GENERAL_ERROR;
  }
  // The words the token should log for this write on that session.
  std::vector<uintptr_t> Arguments(CK_SESSION_HANDLE session, Write write) {
    switch (write) {
      case Write::kCreate:
        return {session, reinterpret_cast<uintptr_t>(object.attributes()), object.count(),
                reinterpret_cast<uintptr_t>(&created)};
      case Write::kDestroy:
        return {session, target};
      case Write::kSetAttribute:
        return {session, target, reinterpret_cast<uintptr_t>(relabel), 1};
    }
    return {};
  }

  DataObjectTemplate object;
  CK_OBJECT_HANDLE target;
  CK_OBJECT_HANDLE created = 0;
  char newLabel[11] = "relabelled";
  CK_ATTRIBUTE relabel[1] = {{CKA_LABEL, newLabel, 10}};
};

void PrintTo(Write write, std::ostream* os) { *os << WriteName(write); }

const Write kWrites[] = {Write::kCreate, Write::kDestroy, Write::kSetAttribute};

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

class ObjectWriteTrigger : public testing::TestWithParam<std::tuple<StepFailure, Write>> {};

INSTANTIATE_TEST_SUITE_P(FailedStep, ObjectWriteTrigger,
                         testing::Combine(testing::ValuesIn(kStepFailures), testing::ValuesIn(kWrites)),
                         [](const testing::TestParamInfo<std::tuple<StepFailure, Write>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + WriteName(std::get<1>(info.param));
                         });

// The target is public: the token would allow the write without a login, so only the failed step
// can be what keeps it from happening.
TEST_P(ObjectWriteTrigger, FailedStepStopsTheWriteBeforeTheToken) {
  const StepFailure& failure = std::get<0>(GetParam());
  Write write = std::get<1>(GetParam());
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  failure.arrange(token, dialog);
  unsigned objectsBefore = token->tokens[0].objectCount;
  unsigned mark = token->logCount;
  WriteCall call(false, target);

  EXPECT_EQ(call.Run(scenario.functions(), session, write), failure.result);

  EXPECT_EQ(Conversation(token, mark, dialog), failure.conversation) << DescribeLog(token);
  EXPECT_EQ(token->tokens[0].objectCount, objectsBefore);
  EXPECT_EQ(ObjectLabel(FindObject(token, target)), "untouched");
  EXPECT_EQ(LoginState(token, 0), -1);
}

// After the step's CKR_OK the write reaches the token with the application's arguments, word for
// word; on the session now logged in the next write costs one C_GetSessionInfo and no prompt.
TEST(ObjectWriteTriggers, SucceededStepPassesTheApplicationsArgumentsUnchanged) {
  for (Write write : kWrites) {
    SCOPED_TRACE(WriteName(write));
    Scenario scenario;
    FakeTokenControl* token = scenario.token();
    FakeDialogControl* dialog = scenario.dialog();
    ASSERT_EQ(scenario.Initialize(), CKR_OK);
    CK_OBJECT_HANDLE first = MakeTokenObject(token, true, "first");
    CK_OBJECT_HANDLE second = MakeTokenObject(token, true, "second");
    CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
    AnswerPin(dialog, "1234");
    AnswerPin(dialog, "1234");
    std::string name = WriteName(write);

    unsigned mark = token->logCount;
    WriteCall call(true, first);
    EXPECT_EQ(call.Run(scenario.functions(), session, write), CKR_OK);
    EXPECT_EQ(Conversation(token, mark, dialog), "SessionInfo TokenInfo Prompt Login " + name) << DescribeLog(token);
    const FakeCall* logged = FindLastCall(token, WriteIndex(write));
    ASSERT_NE(logged, nullptr);
    std::vector<uintptr_t> arguments(logged->arguments, logged->arguments + logged->argumentCount);
    EXPECT_EQ(arguments, call.Arguments(session, write));

    mark = token->logCount;
    WriteCall again(true, second);
    EXPECT_EQ(again.Run(scenario.functions(), session, write), CKR_OK);
    EXPECT_EQ(Conversation(token, mark, nullptr), "SessionInfo " + name) << DescribeLog(token);
    EXPECT_EQ(PromptCount(dialog), 1u);
  }
}

// ---- Sessions the step leaves alone: the token's own verdict, on both routes ----

struct VerdictCase {
  const char* name;
  CK_FLAGS flags;
  bool loggedIn;
  Write write;
  bool tokenObject;  // for kCreate
  bool privateObject;
  CK_RV result;
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

const VerdictCase kVerdictCases[] = {
  {"ReadOnlyPublicCreateTokenObject", kRoSession, false, Write::kCreate, true, false, CKR_SESSION_READ_ONLY},
  {"ReadOnlyPublicCreatePrivateSessionObject", kRoSession, false, Write::kCreate, false, true, CKR_USER_NOT_LOGGED_IN},
  {"ReadOnlyPublicCreatePublicSessionObject", kRoSession, false, Write::kCreate, false, false, CKR_OK},
  {"ReadOnlyPublicDestroyTokenObject", kRoSession, false, Write::kDestroy, true, false, CKR_SESSION_READ_ONLY},
  {"ReadOnlyPublicRelabelTokenObject", kRoSession, false, Write::kSetAttribute, true, false, CKR_SESSION_READ_ONLY},
  {"ReadOnlyUserCreateTokenObject", kRoSession, true, Write::kCreate, true, true, CKR_SESSION_READ_ONLY},
  {"ReadOnlyUserCreatePrivateSessionObject", kRoSession, true, Write::kCreate, false, true, CKR_OK},
  {"ReadWriteUserCreatePrivateTokenObject", kRwSession, true, Write::kCreate, true, true, CKR_OK},
  {"ReadWriteUserDestroyTokenObject", kRwSession, true, Write::kDestroy, true, false, CKR_OK},
};

class ObjectWriteVerdict : public testing::TestWithParam<std::tuple<VerdictCase, Route>> {};

INSTANTIATE_TEST_SUITE_P(Sessions, ObjectWriteVerdict,
                         testing::Combine(testing::ValuesIn(kVerdictCases),
                                          testing::Values(Route::kDirect, Route::kWrapper)),
                         CaseOnRouteName<VerdictCase>);

TEST_P(ObjectWriteVerdict, StepLeavesTheSessionAloneAndTheTokenDecides) {
  const VerdictCase& c = std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  Scenario scenario(route);
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, c.flags);
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
  if (c.loggedIn) {
    ASSERT_EQ(token->primaryTable->C_Login(session, CKU_USER, pin, sizeof pin), CKR_OK);
  }
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned objectsBefore = token->tokens[0].objectCount;
  unsigned mark = token->logCount;

  CK_RV rv = CKR_GENERAL_ERROR;
  if (c.write == Write::kCreate) {
    DataObjectTemplate object(c.tokenObject, c.privateObject);
    CK_OBJECT_HANDLE created = 0;
    rv = scenario.functions()->C_CreateObject(session, object.attributes(), object.count(), &created);
  } else {
    rv = WriteCall(false, target).Run(scenario.functions(), session, c.write);
  }

  EXPECT_EQ(rv, c.result);
  std::string call = WriteName(c.write);
  if (c.result != CKR_OK) {
    char hex[24];
    snprintf(hex, sizeof hex, ":%lX", static_cast<unsigned long>(c.result));
    call += hex;
  }
  EXPECT_EQ(Conversation(token, mark, dialog), (route == Route::kWrapper ? "SessionInfo " : "") + call)
    << DescribeLog(token);
  int change = 0;
  if (c.result == CKR_OK) change = c.write == Write::kCreate ? 1 : c.write == Write::kDestroy ? -1 : 0;
  EXPECT_EQ(static_cast<int>(token->tokens[0].objectCount), static_cast<int>(objectsBefore) + change);
  EXPECT_EQ(LoginState(token, 0), c.loggedIn ? static_cast<int>(CKU_USER) : -1);
}

// ---- A session handle the token does not know ----

enum class Call { kLoginWithoutPin, kLoginWithNineBytes, kCreate, kDestroy, kSetAttribute };

struct InvalidSessionCase {
  const char* name;
  Call call;
  CK_SESSION_HANDLE session;
};

void PrintTo(const InvalidSessionCase& c, std::ostream* os) { *os << c.name; }

const InvalidSessionCase kInvalidSessionCases[] = {
  {"LoginWithoutPin", Call::kLoginWithoutPin, 0x7777},
  {"LoginWithNineBytes", Call::kLoginWithNineBytes, 0x7777},
  {"CreateObject", Call::kCreate, 0x7777},
  {"DestroyObject", Call::kDestroy, 0x7777},
  {"SetAttributeValue", Call::kSetAttribute, 0x7777},
  {"CreateObjectOnHandleZero", Call::kCreate, 0},
  {"LoginWithoutPinOnHandleZero", Call::kLoginWithoutPin, 0},
};

class TriggerOnInvalidSession : public testing::TestWithParam<std::tuple<InvalidSessionCase, Route>> {};

INSTANTIATE_TEST_SUITE_P(Calls, TriggerOnInvalidSession,
                         testing::Combine(testing::ValuesIn(kInvalidSessionCases),
                                          testing::Values(Route::kDirect, Route::kWrapper)),
                         CaseOnRouteName<InvalidSessionCase>);

// Through the wrapper the step's C_GetSessionInfo gives the answer, and nothing follows it.
TEST_P(TriggerOnInvalidSession, GetsTheTokensSessionVerdictAndGoesNoFurther) {
  const InvalidSessionCase& c = std::get<0>(GetParam());
  Route route = std::get<1>(GetParam());
  Scenario scenario(route);
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_OBJECT_HANDLE target = MakeTokenObject(token, false, "untouched");
  scenario.OpenSession(kSlotOne, kRwSession);
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned mark = token->logCount;
  CK_UTF8CHAR nineBytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  CK_FUNCTION_LIST* f = scenario.functions();

  CK_RV rv = CKR_GENERAL_ERROR;
  unsigned index = fn::C_Login;
  switch (c.call) {
    case Call::kLoginWithoutPin:
      rv = f->C_Login(c.session, CKU_USER, NULL_PTR, 0);
      break;
    case Call::kLoginWithNineBytes:
      rv = f->C_Login(c.session, CKU_USER, nineBytes, sizeof nineBytes);
      break;
    case Call::kCreate:
      rv = WriteCall(false, target).Run(f, c.session, Write::kCreate);
      index = fn::C_CreateObject;
      break;
    case Call::kDestroy:
      rv = WriteCall(false, target).Run(f, c.session, Write::kDestroy);
      index = fn::C_DestroyObject;
      break;
    case Call::kSetAttribute:
      rv = WriteCall(false, target).Run(f, c.session, Write::kSetAttribute);
      index = fn::C_SetAttributeValue;
      break;
  }

  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  std::string expected = route == Route::kWrapper ? "SessionInfo:B3" : ShortName(index) + ":B3";
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  EXPECT_EQ(ObjectLabel(FindObject(token, target)), "untouched");
}

// ---- Calls that are no triggers ----

// Calls a table entry with value-initialized arguments, the session handle in the first one.
template <typename... Params>
CK_RV CallWithSession(CK_RV(CK_CALL* function)(Params...), CK_SESSION_HANDLE session) {
  std::tuple<Params...> arguments{};
  if constexpr (sizeof...(Params) > 0) {
    if constexpr (std::is_same_v<std::tuple_element_t<0, std::tuple<Params...>>, CK_SESSION_HANDLE>) {
      std::get<0>(arguments) = session;
    }
  }
  return std::apply(function, arguments);
}

struct PlainCall {
  unsigned index;
  CK_RV (*call)(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session);
};

#define TRIGGERS_PLAIN_CALL(index, name, handling, params, args) \
  {index,                                                        \
   [](CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session) { return CallWithSession(functions->name, session); }},
const PlainCall kEveryCall[] = {CRYPTOKI_FUNCTIONS(TRIGGERS_PLAIN_CALL)};
#undef TRIGGERS_PLAIN_CALL

#define TRIGGERS_FORWARDED_FLAG(index, name, handling, params, args) CRYPTOKI_IS_FORWARDED(handling) != 0,
const bool kForwarded[] = {CRYPTOKI_FUNCTIONS(TRIGGERS_FORWARDED_FLAG)};
#undef TRIGGERS_FORWARDED_FLAG

class NonTriggerCalls : public testing::TestWithParam<Route> {};

INSTANTIATE_TEST_SUITE_P(Routes, NonTriggerCalls, testing::Values(Route::kDirect, Route::kWrapper),
                         [](const testing::TestParamInfo<Route>& info) { return RouteName(info.param); });

// Every forwarded call on a read/write public session, the object makers and PIN changers among them
// (C_CopyObject, C_GenerateKey, C_GenerateKeyPair, C_UnwrapKey, C_DeriveKey, C_InitPIN, C_SetPIN) and
// C_Logout: the token's answer comes back as it is, and nothing is read, asked or logged in first.
TEST_P(NonTriggerCalls, NeverPromptAndReachTheTokenAlone) {
  Route route = GetParam();
  Scenario scenario(route);
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  if (dialog != nullptr) AnswerPin(dialog, "1234");
  unsigned checked = 0;
  for (const PlainCall& entry : kEveryCall) {
    if (!kForwarded[entry.index]) continue;
    SCOPED_TRACE(CryptokiFunctionName(entry.index));
    PushResult(token, entry.index, CKR_USER_NOT_LOGGED_IN);
    unsigned mark = token->logCount;
    EXPECT_EQ(entry.call(scenario.functions(), session), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Conversation(token, mark, dialog), ShortName(entry.index) + ":101");
    ++checked;
  }
  EXPECT_EQ(checked, 56u);

  // Unscripted, the model's own verdicts: a public session has nobody to log out.
  unsigned mark = token->logCount;
  EXPECT_EQ(scenario.functions()->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
  CK_BYTE seed[4] = {1, 2, 3, 4};
  scenario.functions()->C_SeedRandom(session, seed, sizeof seed);
  CK_INFO info;
  EXPECT_EQ(scenario.functions()->C_GetInfo(&info), CKR_OK);
  CK_SESSION_HANDLE another = scenario.OpenSession(kSlotOne, kRwSession);
  EXPECT_NE(another, CK_INVALID_HANDLE);
  EXPECT_EQ(CountCalls(token, fn::C_Login), 0u);
  if (dialog != nullptr) {
    EXPECT_EQ(PromptCount(dialog), 0u) << Conversation(token, mark, dialog);
  }
  EXPECT_EQ(LoginState(token, 0), -1);
}

// ---- Without a PIN dialog module the wrapper answers as the token alone does ----

enum class Operation {
  kCreatePublicTokenObject,
  kCreatePrivateTokenObject,
  kCreatePrivateSessionObject,
  kDestroyPublicObject,
  kDestroyPrivateObject,
  kRelabelPublicObject,
  kMakePublicObjectPrivate,
  kLoginWithoutPin,
  kLoginWithNullAndLength,
  kLoginWithNineBytes,
  kLoginWithWrongNineBytes,
  kLoginWithTwentyBytes,
  kLoginWithShortPin,
  kSoLoginWithoutPin,
};

struct AgreeCase {
  const char* name;
  Operation operation;
  CK_RV result;
  int objectChange;
  bool loggedIn;
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.name; }

const AgreeCase kAgreeCases[] = {
  {"PublicTokenObjectIsWritten", Operation::kCreatePublicTokenObject, CKR_OK, 1, false},
  {"PrivateTokenObjectIsRefused", Operation::kCreatePrivateTokenObject, CKR_USER_NOT_LOGGED_IN, 0, false},
  {"PrivateSessionObjectIsRefused", Operation::kCreatePrivateSessionObject, CKR_USER_NOT_LOGGED_IN, 0, false},
  {"PublicObjectIsDestroyed", Operation::kDestroyPublicObject, CKR_OK, -1, false},
  {"PrivateObjectIsNotDestroyed", Operation::kDestroyPrivateObject, CKR_USER_NOT_LOGGED_IN, 0, false},
  {"PublicObjectIsRelabelled", Operation::kRelabelPublicObject, CKR_OK, 0, false},
  {"PublicObjectIsNotMadePrivate", Operation::kMakePublicObjectPrivate, CKR_USER_NOT_LOGGED_IN, 0, false},
  {"LoginWithoutPin", Operation::kLoginWithoutPin, CKR_ARGUMENTS_BAD, 0, false},
  {"LoginWithNullAndALength", Operation::kLoginWithNullAndLength, CKR_ARGUMENTS_BAD, 0, false},
  {"LoginWithTheRightNineBytes", Operation::kLoginWithNineBytes, CKR_OK, 0, true},
  {"LoginWithWrongNineBytes", Operation::kLoginWithWrongNineBytes, CKR_PIN_INCORRECT, 0, false},
  {"LoginWithTwentyBytes", Operation::kLoginWithTwentyBytes, CKR_PIN_LEN_RANGE, 0, false},
  {"LoginWithAShortPin", Operation::kLoginWithShortPin, CKR_OK, 0, true},
  {"SoLoginWithoutPin", Operation::kSoLoginWithoutPin, CKR_ARGUMENTS_BAD, 0, false},
};

// Nobody to ask: no module, no export, a table with a NULL entry, or a module that cannot show a prompt
// in this process (it answers DLG_UNAVAILABLE).
struct NobodyToAsk {
  const char* name;
  DialogFile file;
  bool unavailable;
};

void PrintTo(const NobodyToAsk& c, std::ostream* os) { *os << c.name; }

const NobodyToAsk kNobodyToAsk[] = {
  {"NoModule", DialogFile::kNone, false},
  {"NoEntry", DialogFile::kNoEntry, false},
  {"NullPromptEntry", DialogFile::kNullPrompt, false},
  {"NullNoticeEntry", DialogFile::kNullNotice, false},
  {"PromptUnavailable", DialogFile::kFake, true},
};

class WithoutDialogModule : public testing::TestWithParam<std::tuple<AgreeCase, NobodyToAsk>> {};

INSTANTIATE_TEST_SUITE_P(Cases, WithoutDialogModule,
                         testing::Combine(testing::ValuesIn(kAgreeCases), testing::ValuesIn(kNobodyToAsk)),
                         [](const testing::TestParamInfo<std::tuple<AgreeCase, NobodyToAsk>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// The operations that get as far as the step's prompt on a read/write public session.
bool ReachesThePrompt(Operation operation) {
  return operation != Operation::kLoginWithShortPin && operation != Operation::kSoLoginWithoutPin;
}

struct Outcome {
  CK_RV result;
  int objectChange;
  int loginState;
  std::vector<uintptr_t> loginArguments;  // the token's last C_Login, with the buffer as an offset
  std::string loginBytes;
};

// Runs one operation on a fresh read/write session of route; the token's PIN is nine bytes. A dialog
// that is there is asked at most where nobody is (unavailable), and must not be asked otherwise.
Outcome RunOperation(Route route, const NobodyToAsk& nobody, Operation operation) {
  ScenarioOptions options;
  options.route = route;
  options.dialog = nobody.file;
  Scenario scenario(options);
  FakeTokenControl* token = scenario.token();
  if (scenario.dialog() != nullptr) {
    if (nobody.unavailable) {
      AnswerStatus(scenario.dialog(), DLG_UNAVAILABLE);
    } else {
      AnswerPin(scenario.dialog(), "123456789");
    }
  }
  Outcome outcome = {CKR_GENERAL_ERROR, 0, -2, {}, ""};
  EXPECT_EQ(scenario.Initialize(), CKR_OK);
  CK_OBJECT_HANDLE publicObject = MakeTokenObject(token, false);
  CK_OBJECT_HANDLE privateObject = MakeTokenObject(token, true);
  SetUserPin(token, 0, "123456789");
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  CK_FUNCTION_LIST* f = scenario.functions();
  unsigned objectsBefore = token->tokens[0].objectCount;
  CK_UTF8CHAR pin[32] = {};
  auto login = [&](CK_USER_TYPE userType, const char* text, bool null, CK_ULONG length) {
    if (text != nullptr) memcpy(pin, text, strlen(text));
    return f->C_Login(session, userType, null ? nullptr : pin, length);
  };
  char newLabel[] = "relabelled";
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, newLabel, sizeof newLabel - 1}};
  CK_ATTRIBUTE makePrivate[] = {{CKA_PRIVATE, &yes, sizeof yes}};
  DataObjectTemplate publicTokenObject(true, false), privateTokenObject(true, true), privateSessionObject(false, true);
  CK_OBJECT_HANDLE created = 0;
  switch (operation) {
    case Operation::kCreatePublicTokenObject:
      outcome.result = f->C_CreateObject(session, publicTokenObject.attributes(), 4, &created);
      break;
    case Operation::kCreatePrivateTokenObject:
      outcome.result = f->C_CreateObject(session, privateTokenObject.attributes(), 4, &created);
      break;
    case Operation::kCreatePrivateSessionObject:
      outcome.result = f->C_CreateObject(session, privateSessionObject.attributes(), 4, &created);
      break;
    case Operation::kDestroyPublicObject:
      outcome.result = f->C_DestroyObject(session, publicObject);
      break;
    case Operation::kDestroyPrivateObject:
      outcome.result = f->C_DestroyObject(session, privateObject);
      break;
    case Operation::kRelabelPublicObject:
      outcome.result = f->C_SetAttributeValue(session, publicObject, relabel, 1);
      break;
    case Operation::kMakePublicObjectPrivate:
      outcome.result = f->C_SetAttributeValue(session, publicObject, makePrivate, 1);
      break;
    case Operation::kLoginWithoutPin:
      outcome.result = login(CKU_USER, nullptr, true, 0);
      break;
    case Operation::kLoginWithNullAndLength:
      outcome.result = login(CKU_USER, nullptr, true, 9);
      break;
    case Operation::kLoginWithNineBytes:
      outcome.result = login(CKU_USER, "123456789", false, 9);
      break;
    case Operation::kLoginWithWrongNineBytes:
      outcome.result = login(CKU_USER, "987654321", false, 9);
      break;
    case Operation::kLoginWithTwentyBytes:
      outcome.result = login(CKU_USER, "12345678901234567890", false, 20);
      break;
    case Operation::kLoginWithShortPin:
      SetUserPin(token, 0, "2468");
      outcome.result = login(CKU_USER, "2468", false, 4);
      break;
    case Operation::kSoLoginWithoutPin:
      outcome.result = login(CKU_SO, nullptr, true, 0);
      break;
  }
  outcome.objectChange = static_cast<int>(token->tokens[0].objectCount) - static_cast<int>(objectsBefore);
  outcome.loginState = LoginState(token, 0);
  const FakeCall* last = FindLastCall(token, fn::C_Login);
  if (last != nullptr && last->arguments[0] == session) {
    uintptr_t buffer = last->arguments[2] == 0 ? 0 : last->arguments[2] - reinterpret_cast<uintptr_t>(pin) + 1;
    outcome.loginArguments = {last->arguments[1], buffer, last->arguments[3]};
    outcome.loginBytes.assign(reinterpret_cast<const char*>(last->bytes), last->byteCount);
  }
  if (scenario.dialog() != nullptr) {
    EXPECT_EQ(PromptCount(scenario.dialog()), nobody.unavailable && ReachesThePrompt(operation) ? 1u : 0u);
  }
  return outcome;
}

TEST_P(WithoutDialogModule, WrapperGivesTheTokensOwnAnswers) {
  const AgreeCase& c = std::get<0>(GetParam());
  const NobodyToAsk& nobody = std::get<1>(GetParam());
  if (nobody.file == DialogFile::kNone) {
    ASSERT_FALSE(IsModuleLoaded(kDialogFileName)) << "a loaded dialog module would answer the wrapper's load";
  }
  Outcome direct = RunOperation(Route::kDirect, kNobodyToAsk[0], c.operation);
  Outcome wrapped = RunOperation(Route::kWrapper, nobody, c.operation);

  EXPECT_EQ(direct.result, c.result);
  EXPECT_EQ(direct.objectChange, c.objectChange);
  EXPECT_EQ(direct.loginState, c.loggedIn ? static_cast<int>(CKU_USER) : -1);
  EXPECT_EQ(wrapped.result, direct.result);
  EXPECT_EQ(wrapped.objectChange, direct.objectChange);
  EXPECT_EQ(wrapped.loginState, direct.loginState);
  EXPECT_EQ(wrapped.loginArguments, direct.loginArguments) << "user type, buffer (1 = the application's), length";
  EXPECT_EQ(wrapped.loginBytes, direct.loginBytes);
}

}  // namespace
