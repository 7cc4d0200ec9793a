// The context-specific login for keys that ask for the PIN at every use: C_SignInit, C_SignRecoverInit
// and C_DecryptInit read the key's CKA_ALWAYS_AUTHENTICATE, and the first operation call on such a key
// prompts and logs in with CKU_CONTEXT_SPECIFIC right before it goes to the token. The fake token
// behaves as a PIV card: a call on the session between that login and the operation's first call
// drops the login, so each case states the whole conversation, the quiet window included.
#include <gtest/gtest.h>
#include <string.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/named_setters.h"

namespace {

const char kKeyLabel[] = "Signature key";
const CK_BYTE kKeyId[] = {0x01, 0xAB};

// What the application does after the init.
enum class Flow {
  kSign,               // C_Sign with a buffer
  kSignMultiPart,      // C_SignUpdate twice, C_SignFinal
  kSignRecover,        // C_SignRecoverInit, C_SignRecover
  kDecrypt,            // C_DecryptInit, C_Decrypt
  kSignLengthFirst,    // C_Sign with a NULL buffer, then with one
  kOwnLoginWithPin,    // C_Login(CKU_CONTEXT_SPECIFIC, PIN), then C_Sign
  kOwnLoginWithoutPin  // C_Login(CKU_CONTEXT_SPECIFIC, NULL), then C_Sign
};

struct ContextCase : NamedSetters<ContextCase> {
  explicit ContextCase(const char* caseName) : name(caseName) {}
  ContextCase& Does(Flow value) { return Set(flow, value); }
  ContextCase& PinPad(std::vector<CK_RV> results = {}) {
    pinPad = true;
    return Set(pinPadResults, std::move(results));
  }
  ContextCase& TriesLeft(CK_ULONG value) { return Set(triesLeft, value); }
  // "1234" (a PIN), "cancel", "unavailable", "fail".
  ContextCase& Answers(std::vector<const char*> value) { return Set(answers, std::move(value)); }
  ContextCase& Dialog(DialogFile value) { return Set(dialogFile, value); }
  ContextCase& PlainKey() { return Set(alwaysAuthenticate, false); }
  ContextCase& Says(const char* value) { return Set(conversation, value); }
  ContextCase& Ends(CK_RV value) { return Set(result, value); }

  const char* name;
  Flow flow = Flow::kSign;
  bool pinPad = false;
  std::vector<CK_RV> pinPadResults;
  CK_ULONG triesLeft = 3;
  std::vector<const char*> answers = {"1234"};
  DialogFile dialogFile = DialogFile::kFake;
  bool alwaysAuthenticate = true;
  const char* conversation = "";  // from the init on
  CK_RV result = CKR_OK;          // of the application's first call after the init
};

void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

// The wrapper's reading before the prompt: the session's slot, the key's name, the token's state.
#define READS "SessionInfo AttributeValue TokenInfo"

const ContextCase kContextCases[] = {
  ContextCase("SignOnePart").Says("SignInit AttributeValue " READS " Prompt Login Sign"),
  ContextCase("SignMultiPart")
    .Does(Flow::kSignMultiPart)
    .Says("SignInit AttributeValue " READS " Prompt Login SignUpdate SignUpdate SignFinal"),
  ContextCase("SignRecover")
    .Does(Flow::kSignRecover)
    .Says("SignRecoverInit AttributeValue " READS " Prompt Login SignRecover"),
  ContextCase("Decrypt").Does(Flow::kDecrypt).Says("DecryptInit AttributeValue " READS " Prompt Login Decrypt"),
  ContextCase("LengthQueryFirst")
    .Does(Flow::kSignLengthFirst)
    .Says("SignInit AttributeValue " READS " Prompt Login Sign Sign"),
  ContextCase("OwnLoginWithPinIsNeverDoubled")
    .Does(Flow::kOwnLoginWithPin)
    .Answers({})
    .Says("SignInit AttributeValue Login Sign"),
  ContextCase("OwnLoginWithoutPinPrompts")
    .Does(Flow::kOwnLoginWithoutPin)
    .Says("SignInit AttributeValue " READS " Prompt Login Sign"),
  ContextCase("OwnLoginWithoutPinCancelled")
    .Does(Flow::kOwnLoginWithoutPin)
    .Answers({"cancel"})
    .Says("SignInit AttributeValue " READS " Prompt Login:7 Sign:101")
    .Ends(CKR_FUNCTION_CANCELED),
  ContextCase("OwnLoginWithoutPinOnPinPadIsTheTokens")
    .Does(Flow::kOwnLoginWithoutPin)
    .PinPad()
    .Answers({})
    .Says("SignInit AttributeValue " READS " Login Sign"),
  ContextCase("WrongPinThenRight")
    .Answers({"9999", "1234"})
    .Says("SignInit AttributeValue " READS " Prompt Login:A0 TokenInfo Prompt Login Sign"),
  ContextCase("CancelLeavesNoOperation")
    .Answers({"cancel"})
    .Says("SignInit AttributeValue " READS " Prompt Sign:101")
    .Ends(CKR_FUNCTION_CANCELED),
  ContextCase("DialogFailedGoesToToken")
    .Answers({"fail"})
    .Says("SignInit AttributeValue " READS " Prompt Sign:101")
    .Ends(CKR_USER_NOT_LOGGED_IN),
  ContextCase("NobodyToAskGoesToToken")
    .Answers({"unavailable"})
    .Says("SignInit AttributeValue " READS " Prompt Sign:101")
    .Ends(CKR_USER_NOT_LOGGED_IN),
  ContextCase("NoDialogModuleGoesToToken")
    .Dialog(DialogFile::kNone)
    .Answers({})
    .Says("SignInit AttributeValue " READS " Sign:101")
    .Ends(CKR_USER_NOT_LOGGED_IN),
  ContextCase("LastTryWrongLocks")
    .TriesLeft(1)
    .Answers({"9999"})
    .Says("SignInit AttributeValue " READS " Prompt Login:A0 TokenInfo Notice Sign:101")
    .Ends(CKR_PIN_LOCKED),
  ContextCase("LockedAsksNothing")
    .TriesLeft(0)
    .Answers({})
    .Says("SignInit AttributeValue " READS " Notice Sign:101")
    .Ends(CKR_PIN_LOCKED),
  ContextCase("PinPad").PinPad().Answers({}).Says("SignInit AttributeValue " READS " Login Sign"),
  ContextCase("PinPadWrongThenRight")
    .PinPad({CKR_PIN_INCORRECT})
    .Answers({})
    .Says("SignInit AttributeValue " READS " Login:A0 TokenInfo Login Sign"),
  ContextCase("KeyWithoutAttributeIsNotMarked").PlainKey().Answers({}).Says("SignInit AttributeValue Sign"),
  ContextCase("DialogWithoutPurposeTableGetsThePlainPrompt")
    .Dialog(DialogFile::kNoPurpose)
    .Says("SignInit AttributeValue " READS " Prompt Login Sign"),
};

#undef READS

void ScriptAnswers(FakeDialogControl* dialog, const std::vector<const char*>& answers) {
  for (const char* answer : answers) {
    if (strcmp(answer, "cancel") == 0) {
      AnswerCancel(dialog);
    } else if (strcmp(answer, "unavailable") == 0) {
      AnswerStatus(dialog, DLG_UNAVAILABLE);
    } else if (strcmp(answer, "fail") == 0) {
      AnswerStatus(dialog, 1);
    } else {
      AnswerPin(dialog, answer);
    }
  }
}

CK_UTF8CHAR_PTR Pin(const char* text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text)); }

const FakeSession* SessionRecord(FakeTokenControl* token, CK_SESSION_HANDLE handle) {
  for (const FakeSession& session : token->sessions) {
    if (session.open && session.handle == handle) return &session;
  }
  return nullptr;
}

// The application's calls after its own user login; returns the result of its first call after the
// init and makes the rest of the operation when that succeeded.
CK_RV RunFlow(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, Flow flow) {
  CK_MECHANISM mechanism = {0x00000001UL /* CKM_RSA_PKCS */, nullptr, 0};
  CK_BYTE data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  CK_BYTE output[64];
  CK_ULONG length = sizeof output;
  CK_RV rv;
  switch (flow) {
    case Flow::kSignRecover:
      EXPECT_CKR(f->C_SignRecoverInit(session, &mechanism, key), CKR_OK);
      return f->C_SignRecover(session, data, sizeof data, output, &length);
    case Flow::kDecrypt:
      EXPECT_CKR(f->C_DecryptInit(session, &mechanism, key), CKR_OK);
      rv = f->C_Decrypt(session, data, sizeof data, output, &length);
      if (rv == CKR_OK) {
        EXPECT_EQ(memcmp(output, data, sizeof data), 0);
      }
      return rv;
    default:
      break;
  }
  EXPECT_CKR(f->C_SignInit(session, &mechanism, key), CKR_OK);
  switch (flow) {
    case Flow::kSignMultiPart:
      rv = f->C_SignUpdate(session, data, sizeof data);
      if (rv != CKR_OK) return rv;
      EXPECT_CKR(f->C_SignUpdate(session, data, sizeof data), CKR_OK);
      EXPECT_CKR(f->C_SignFinal(session, output, &length), CKR_OK);
      return rv;
    case Flow::kSignLengthFirst:
      rv = f->C_Sign(session, data, sizeof data, nullptr, &length);
      if (rv != CKR_OK) return rv;
      EXPECT_EQ(length, kFakeSignatureLength);
      EXPECT_CKR(f->C_Sign(session, data, sizeof data, output, &length), CKR_OK);
      return rv;
    case Flow::kOwnLoginWithPin:
      rv = f->C_Login(session, CKU_CONTEXT_SPECIFIC, Pin(kUserPin), 4);
      EXPECT_CKR(f->C_Sign(session, data, sizeof data, output, &length), CKR_OK);
      return rv;
    case Flow::kOwnLoginWithoutPin:
      rv = f->C_Login(session, CKU_CONTEXT_SPECIFIC, nullptr, 0);
      EXPECT_CKR(f->C_Sign(session, data, sizeof data, output, &length),
                 rv == CKR_OK ? CKR_OK : CKR_USER_NOT_LOGGED_IN);
      return rv;
    default:
      rv = f->C_Sign(session, data, sizeof data, output, &length);
      if (rv == CKR_OK) {
        EXPECT_EQ(length, kFakeSignatureLength);
      }
      return rv;
  }
}

class ContextLogin : public UserSessionTest<testing::TestWithParam<ContextCase>> {
 protected:
  ScenarioOptions Options() const override {
    ScenarioOptions options;
    options.dialog = GetParam().dialogFile;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, ContextLogin, testing::ValuesIn(kContextCases),
                         [](const testing::TestParamInfo<ContextCase>& info) { return std::string(info.param.name); });

TEST_P(ContextLogin, ConversationAndResultAreTheCases) {
  const ContextCase& c = GetParam();
  CK_OBJECT_HANDLE key =
    AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, c.alwaysAuthenticate);
  {
    FakeTokenLock lock(token);
    token->tokens[0].protectedPath = c.pinPad;
    token->tokens[0].triesLeft = c.triesLeft;
  }
  for (CK_RV rv : c.pinPadResults) PushProtectedLoginResult(token, 0, rv);
  if (dialog != nullptr) ScriptAnswers(dialog, c.answers);
  unsigned mark = token->logCount;

  EXPECT_CKR(RunFlow(f, session, key, c.flow), c.result);

  EXPECT_EQ(Conversation(token, mark, dialog), c.conversation) << DescribeLog(token);
  // Every login the wrapper made is context-specific, and the operation is over either way.
  for (unsigned i = mark; i < token->logCount; ++i) {
    if (token->log[i].index == fn::C_Login) {
      EXPECT_EQ(token->log[i].arguments[1], CKU_CONTEXT_SPECIFIC);
    }
  }
  const FakeSession* record = SessionRecord(token, session);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->operation, kFakeNoOperation) << "an operation stays active on the token";
  if (dialog == nullptr) return;
  EXPECT_EQ(AnswersLeft(dialog), 0u);
  for (unsigned i = 0; i < dialog->promptCount; ++i) {
    SCOPED_TRACE(i);
    const FakeDialogPrompt& prompt = dialog->prompts[i];
    EXPECT_STREQ(prompt.label, "Fake Token One");
    EXPECT_EQ(prompt.firstAttempt, i == 0 ? 1 : 0);
    EXPECT_EQ(prompt.purposeTable, c.dialogFile == DialogFile::kFake);
    if (!prompt.purposeTable) continue;
    EXPECT_EQ(prompt.purpose, c.flow == Flow::kDecrypt ? DLG_PURPOSE_DECRYPT : DLG_PURPOSE_SIGN);
    EXPECT_FALSE(prompt.keyLabelNull);
    EXPECT_STREQ(prompt.keyLabel, kKeyLabel);
  }
}

// ---- The key's name in the prompt ----

struct KeyNameCase {
  const char* name;
  std::string label;
  std::vector<CK_BYTE> id;
  const char* shown;
};

void PrintTo(const KeyNameCase& c, std::ostream* os) { *os << c.name; }

const std::string kTwoByteLabel = [] {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xC3\xA9";  // é: 80 bytes
  return text;
}();
const std::string kThreeByteLabel = [] {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "\xE2\x82\xAC";  // €: 90 bytes
  return text;
}();

const KeyNameCase kKeyNameCases[] = {
  {"Label", "Signature key", {0x01}, "Signature key"},
  {"ControlBytesShowAsQuestionMarks",
   std::string("a\x01"
               "b\x7F"
               "c\n",
               6),
   {},
   "a?b?c?"},
  {"LongLabelCutAtWholeTwoByteCharacters", kTwoByteLabel, {}, nullptr},
  {"LongLabelCutAtWholeThreeByteCharacters", kThreeByteLabel, {}, nullptr},
  {"NoLabelGivesTheIdInHex", "", {0x01, 0xAB, 0x00, 0xFF}, "ID 01AB00FF"},
  {"NeitherGivesNothing", "", {}, ""},
};

std::string ExpectedCut(const KeyNameCase& c) {
  if (c.shown != nullptr) return c.shown;
  // 64 bytes at most, never half a character.
  size_t characterSize = c.label == kTwoByteLabel ? 2 : 3;
  return c.label.substr(0, 64 / characterSize * characterSize);
}

class KeyName : public UserSessionTest<testing::TestWithParam<KeyNameCase>> {};

INSTANTIATE_TEST_SUITE_P(Cases, KeyName, testing::ValuesIn(kKeyNameCases),
                         [](const testing::TestParamInfo<KeyNameCase>& info) { return std::string(info.param.name); });

TEST_P(KeyName, PromptShowsTheKeysLabelOrId) {
  const KeyNameCase& c = GetParam();
  CK_OBJECT_HANDLE key =
    AddFakeKey(token, 0, c.label.data(), c.label.size(), c.id.empty() ? nullptr : c.id.data(), c.id.size(), true);
  AnswerPin(dialog, kUserPin);
  EXPECT_CKR(RunFlow(f, session, key, Flow::kSign), CKR_OK);
  ASSERT_EQ(PromptCount(dialog), 1u);
  EXPECT_FALSE(dialog->prompts[0].keyLabelNull);
  EXPECT_EQ(std::string(dialog->prompts[0].keyLabel), ExpectedCut(c));
}

// ---- The user login through the purpose table ----

struct UserLoginCase {
  const char* name;
  DialogFile dialogFile;
};

void PrintTo(const UserLoginCase& c, std::ostream* os) { *os << c.name; }

const UserLoginCase kUserLoginCases[] = {{"PurposeTable", DialogFile::kFake}, {"PlainTable", DialogFile::kNoPurpose}};

class UserLoginPurpose : public SessionTest<testing::TestWithParam<UserLoginCase>> {
 protected:
  ScenarioOptions Options() const override {
    ScenarioOptions options;
    options.dialog = GetParam().dialogFile;
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(Cases, UserLoginPurpose, testing::ValuesIn(kUserLoginCases),
                         [](const testing::TestParamInfo<UserLoginCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(UserLoginPurpose, UserLoginSaysItIsForTheTokenWhereTheModuleCanShowIt) {
  AnswerPin(dialog, kUserPin);
  EXPECT_CKR(f->C_Login(session, CKU_USER, nullptr, 0), CKR_OK);
  ASSERT_EQ(PromptCount(dialog), 1u);
  const FakeDialogPrompt& prompt = dialog->prompts[0];
  EXPECT_EQ(prompt.purposeTable, GetParam().dialogFile == DialogFile::kFake);
  EXPECT_EQ(prompt.purpose, DLG_PURPOSE_LOGIN);
  EXPECT_TRUE(prompt.keyLabelNull);
  EXPECT_STREQ(prompt.label, "Fake Token One");
  EXPECT_EQ(dialog->getPurposeFunctionListCalls, GetParam().dialogFile == DialogFile::kFake ? 1u : 0u);
}

// ---- Marks that must not outlive their session ----

struct ReuseCase {
  const char* name;
  // Ends the marked session; returns the handle of the session opened after it.
  CK_SESSION_HANDLE (*end)(Scenario& scenario, CK_SESSION_HANDLE session);
};

void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

const ReuseCase kReuseCases[] = {
  {"CloseSession",
   [](Scenario& scenario, CK_SESSION_HANDLE session) {
     EXPECT_CKR(scenario.functions()->C_CloseSession(session), CKR_OK);
     return scenario.OpenSession(kSlotOne);
   }},
  {"CloseAllSessions",
   [](Scenario& scenario, CK_SESSION_HANDLE) {
     EXPECT_CKR(scenario.functions()->C_CloseAllSessions(kSlotOne), CKR_OK);
     return scenario.OpenSession(kSlotOne);
   }},
  {"FinalizeAndInitialize",
   [](Scenario& scenario, CK_SESSION_HANDLE) {
     EXPECT_CKR(scenario.Finalize(), CKR_OK);
     EXPECT_CKR(scenario.Initialize(), CKR_OK);
     return scenario.OpenSession(kSlotOne);
   }},
};

class MarkedHandleReused : public InitializedTest<testing::TestWithParam<ReuseCase>> {
 protected:
  void BeforeInitialize() override { token->reuseLowestHandle = true; }
};

INSTANTIATE_TEST_SUITE_P(Cases, MarkedHandleReused, testing::ValuesIn(kReuseCases),
                         [](const testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.name); });

// A session that another one's handle was given to after a mark was set on it gets no prompt: its
// first operation call goes straight to the token.
TEST_P(MarkedHandleReused, NewSessionInheritsNoMark) {
  CK_SESSION_HANDLE first = scenario().OpenSession(kSlotOne);
  ASSERT_CKR(LogIn(f, first), CKR_OK);
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
  ASSERT_CKR(f->C_SignInit(first, &mechanism, key), CKR_OK);
  ASSERT_EQ(Conversation(token, token->logCount - 2, nullptr), "SignInit AttributeValue");

  CK_SESSION_HANDLE second = GetParam().end(scenario(), first);
  ASSERT_EQ(second, first) << "the token gave the handle out again";
  AnswerPin(dialog, kUserPin);
  unsigned mark = token->logCount;
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE output[64];
  CK_ULONG length = sizeof output;
  EXPECT_CKR(f->C_Sign(second, data, sizeof data, output, &length), CKR_OK);  // no operation: the fake's CKR_OK
  EXPECT_EQ(Conversation(token, mark, dialog), "Sign");
}

// ---- Init results, and two sessions on two threads ----

class ContextLoginSessions : public UserSessionTest<> {
 protected:
  // The calls on one session, in order: "SignInit AttributeValue ...".
  std::string CallsOn(CK_SESSION_HANDLE handle, unsigned fromCall) {
    FakeTokenLock lock(token);
    std::string line;
    for (unsigned i = fromCall; i < token->logCount; ++i) {
      const FakeCall& call = token->log[i];
      if (call.argumentCount == 0 || call.arguments[0] != handle || call.index == fn::C_GetTokenInfo) continue;
      line += (line.empty() ? "" : " ") + ShortName(call.index) + ResultSuffix(call.result);
    }
    return line;
  }
};

// A failed init reads no attribute and marks nothing; the next operation call goes straight on.
TEST_F(ContextLoginSessions, FailedInitReadsNothing) {
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
  PushResult(token, fn::C_SignInit, CKR_MECHANISM_INVALID);
  AnswerPin(dialog, kUserPin);
  unsigned mark = token->logCount;
  EXPECT_CKR(f->C_SignInit(session, &mechanism, key), CKR_MECHANISM_INVALID);
  EXPECT_CKR(f->C_DecryptInit(session, &mechanism, key + 1000), CKR_KEY_HANDLE_INVALID);
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE output[64];
  CK_ULONG length = sizeof output;
  EXPECT_CKR(f->C_Sign(session, data, sizeof data, output, &length), CKR_OK);  // no operation: the fake's CKR_OK
  EXPECT_EQ(Conversation(token, mark, dialog), "SignInit:70 DecryptInit:60 Sign");
}

// Two signatures on two sessions at once: each prompts once, and neither prompt waits for the other in
// the wrapper (both are open together here; the real dialog module shows them one after the other).
TEST_F(ContextLoginSessions, TwoThreadsEachPromptOnceAndSign) {
  CK_SESSION_HANDLE sessions[2] = {session, scenario().OpenSession(kSlotOne)};
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  Latch bothOpen(2);
  for (int i = 0; i < 2; ++i) {
    FakeDialogAnswer* answer = AnswerPin(dialog, kUserPin);
    answer->hookContext = &bothOpen;
    answer->hook = [](void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) CK_CALL {
      Latch* latch = static_cast<Latch*>(context);
      latch->CountDown();
      return latch->Wait(60000) ? scripted : DLG_CANCELLED;
    };
  }
  unsigned mark = token->logCount;
  CK_RV results[2] = {CKR_GENERAL_ERROR, CKR_GENERAL_ERROR};
  RunThreads(2, [&](unsigned thread) {
    CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_BYTE output[64];
    CK_ULONG length = sizeof output;
    if (f->C_SignInit(sessions[thread], &mechanism, key) != CKR_OK) return;
    results[thread] = f->C_Sign(sessions[thread], data, sizeof data, output, &length);
  });
  EXPECT_EQ(PromptCount(dialog), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_CKR(results[i], CKR_OK);
    EXPECT_EQ(CallsOn(sessions[i], mark), "SignInit AttributeValue SessionInfo AttributeValue Login Sign")
      << DescribeLog(token);
  }
}

// Sessions of eight threads init and sign round after round on a PIN pad: every operation gets its own
// login and nothing else, whatever the other threads mark and take meanwhile.
TEST_F(ContextLoginSessions, EightThreadsMarkAndTakeSideBySide) {
  const unsigned kThreads = 8;
  const unsigned kRounds = 40;
  {
    FakeTokenLock lock(token);
    token->tokens[0].protectedPath = true;
  }
  CK_SESSION_HANDLE sessions[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) sessions[i] = i == 0 ? session : scenario().OpenSession(kSlotOne);
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  unsigned failures[kThreads] = {};
  Barrier start(kThreads);
  RunThreads(kThreads, [&](unsigned thread) {
    start.ArriveAndWait();
    CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
    CK_BYTE data[4] = {1, 2, 3, 4};
    for (unsigned round = 0; round < kRounds; ++round) {
      CK_BYTE output[64];
      CK_ULONG length = sizeof output;
      if (f->C_SignInit(sessions[thread], &mechanism, key) != CKR_OK ||
          f->C_Sign(sessions[thread], data, sizeof data, output, &length) != CKR_OK) {
        ++failures[thread];
      }
    }
  });
  for (unsigned i = 0; i < kThreads; ++i) EXPECT_EQ(failures[i], 0u) << "thread " << i;
  EXPECT_EQ(CountCalls(token, fn::C_Login), 1 + kThreads * kRounds) << "the user login, then one per operation";
  EXPECT_EQ(PromptCount(dialog), 0u);
}

// The application's window procedure, called by the prompt's message loop on the prompting thread, signs
// on another marked session: it gets no second prompt, and the token's own answer.
struct NestedSign {
  CK_FUNCTION_LIST* f;
  CK_SESSION_HANDLE other;
  CK_RV rv = CKR_GENERAL_ERROR;
};

DLG_STATUS CK_CALL SignFromThePrompt(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  NestedSign* nested = static_cast<NestedSign*>(context);
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE output[64];
  CK_ULONG length = sizeof output;
  nested->rv = nested->f->C_Sign(nested->other, data, sizeof data, output, &length);
  return scripted;
}

TEST_F(ContextLoginSessions, CallFromThePromptsMessageLoopIsNotAskedAgain) {
  CK_SESSION_HANDLE other = scenario().OpenSession(kSlotOne);
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
  ASSERT_CKR(f->C_SignInit(session, &mechanism, key), CKR_OK);
  ASSERT_CKR(f->C_SignInit(other, &mechanism, key), CKR_OK);
  NestedSign nested{f, other};
  FakeDialogAnswer* answer = AnswerPin(dialog, kUserPin);
  answer->hook = &SignFromThePrompt;
  answer->hookContext = &nested;
  AnswerPin(dialog, kUserPin);  // what a second prompt would take
  CK_BYTE data[4] = {1, 2, 3, 4};
  CK_BYTE output[64];
  CK_ULONG length = sizeof output;
  EXPECT_CKR(f->C_Sign(session, data, sizeof data, output, &length), CKR_OK);
  EXPECT_CKR(nested.rv, CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(PromptCount(dialog), 1u);
}

#if !defined(_WIN32)
// A child made by fork() inherits no mark: its first operation call on the parent's marked session goes
// to the token as it is, without a prompt.
TEST_F(ContextLoginSessions, ForkedChildInheritsNoMark) {
  CK_OBJECT_HANDLE key = AddFakeKey(token, 0, kKeyLabel, strlen(kKeyLabel), kKeyId, sizeof kKeyId, true);
  CK_MECHANISM mechanism = {0x00000001UL, nullptr, 0};
  ASSERT_CKR(f->C_SignInit(session, &mechanism, key), CKR_OK);
  AnswerPin(dialog, kUserPin);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(30);
    unsigned mark = token->logCount;
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_BYTE output[64];
    CK_ULONG length = sizeof output;
    int failures = f->C_Sign(session, data, sizeof data, output, &length) != CKR_USER_NOT_LOGGED_IN ? 1 : 0;
    failures |= PromptCount(dialog) != 0 ? 2 : 0;
    failures |= Conversation(token, mark, nullptr) != "Sign:101" ? 4 : 0;
    _exit(failures);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not the token's answer, 2: a prompt, 4: other token calls";
}
#endif

}  // namespace
