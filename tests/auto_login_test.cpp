// The automatic login step, seen through the two triggers an application meets first: C_Login without
// a PIN and C_CreateObject of a private object. What the step reads from the token, what it asks the
// PIN dialog, what it hands the token's C_Login, and where it stops. The fake token's log and the
// dialog double's records share one sequence counter, so each case states the whole conversation.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <mbctype.h>
#endif

#include "tests/support/harness.h"

namespace {

const char kFirstLabel[] = "Fake Token One";
const char kSecondLabel[] = "Second Label";
const char kPin32[] = "abcdefghijklmnopqrstuvwxyz012345";
const char kPin40[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
// The step's buffer holds 256 bytes: the usual 255-byte maximum of a token fits.
const CK_ULONG kStepBuffer = 256;

std::string Repeat(const std::string& text, unsigned count) {
  std::string repeated;
  for (unsigned i = 0; i < count; ++i) repeated += text;
  return repeated;
}

const std::string kPin256 = Repeat("0123456789abcdef", 16);
const std::string kWrongPin256 = Repeat("fedcba9876543210", 16);

// ---- Token state ----

struct TokenState {
  bool protectedPath;
  CK_ULONG triesLeft;
  CK_ULONG maxTries;
  CK_ULONG minPinLen;
  CK_ULONG maxPinLen;
  const char* userPin;
  CK_FLAGS clearedFlags;  // taken out of the token's base flags
};

const TokenState kPlain = {false, 3, 3, 4, 16, "1234", 0};
const TokenState kOneTryLeft = {false, 1, 3, 4, 16, "1234", 0};
const TokenState kLocked = {false, 0, 3, 4, 16, "1234", 0};
const TokenState kPinPad = {true, 3, 3, 4, 16, "1234", 0};
const TokenState kManyTriesPinPad = {true, 100, 100, 4, 16, "1234", 0};
const TokenState kLockedPinPad = {true, 0, 3, 4, 16, "1234", 0};
const TokenState kManyTries = {false, 100, 100, 4, 16, "1234", 0};
const TokenState kFourToEight = {false, 3, 3, 4, 8, "1234", 0};
const TokenState kSixDigitPin = {false, 3, 3, 4, 16, "246813", 0};
const TokenState kPin32Token = {false, 3, 3, 4, 32, kPin32, 0};
const TokenState kPin40Token = {false, 3, 3, 4, 64, kPin40, 0};
const TokenState kPin256Token = {false, 3, 3, 4, 256, kPin256.c_str(), 0};
const TokenState kNinePin = {false, 3, 3, 4, 16, "123456789", 0};
const TokenState kLoginNotRequired = {false, 3, 3, 4, 16, "1234", CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED};

void ApplyTokenState(FakeTokenControl* token, const TokenState& state) {
  SetUserPin(token, 0, state.userPin);
  FakeTokenLock lock(token);
  FakeTokenModel& model = token->tokens[0];
  model.protectedPath = state.protectedPath;
  model.triesLeft = state.triesLeft;
  model.maxTries = state.maxTries;
  model.ulMinPinLen = state.minPinLen;
  model.ulMaxPinLen = state.maxPinLen;
  model.baseFlags &= ~state.clearedFlags;
}

struct ScriptedResult {
  unsigned function;
  CK_RV rv;
};

// ---- The dialog's answers, and what a hook does while a prompt is open ----

enum class Reply { kTyped, kOwnMemory, kStatus, kOfferedWithLength, kNullWithLength, kElsewhereWithLength };
enum class Hook { kNone, kRelabel, kRemoveToken, kLogInElsewhere, kReadOfferedBuffer };

struct Answer {
  Reply reply;
  const char* pin;
  CK_ULONG value;  // the status for kStatus, the length for the two raw replies
  Hook hook;
};

Answer Typed(const char* pin, Hook hook = Hook::kNone) { return {Reply::kTyped, pin, 0, hook}; }
Answer OwnMemory(const char* pin) { return {Reply::kOwnMemory, pin, 0, Hook::kNone}; }
Answer Status(DLG_STATUS status, Hook hook = Hook::kNone) { return {Reply::kStatus, nullptr, status, hook}; }
Answer OfferedWithLength(const char* pin, CK_ULONG length) {
  return {Reply::kOfferedWithLength, pin, length, Hook::kNone};
}
Answer NullWithLength(CK_ULONG length) { return {Reply::kNullWithLength, nullptr, length, Hook::kNone}; }
// Status 0 with pPin in memory of the dialog's own and this length, however little of it there is.
Answer ElsewhereWithLength(CK_ULONG length) { return {Reply::kElsewhereWithLength, nullptr, length, Hook::kNone}; }

CK_BYTE dialogsOwnMemory[kStepBuffer + 8];

std::vector<Answer> RepeatAnswer(const Answer& answer, unsigned count) { return std::vector<Answer>(count, answer); }

struct HookContext {
  FakeTokenControl* token;
  bool bufferRead = false;
  bool bufferZero = false;
  CK_ULONG bufferOffered = 0;
};

DLG_STATUS CK_CALL RelabelHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  SetTokenLabel(static_cast<HookContext*>(context)->token, 0, kSecondLabel);
  return scripted;
}

DLG_STATUS CK_CALL RemoveTokenHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  FakeTokenControl* token = static_cast<HookContext*>(context)->token;
  FakeTokenLock lock(token);
  token->tokens[0].tokenPresent = false;
  return scripted;
}

// Another application thread logs the user in while this prompt is open.
DLG_STATUS CK_CALL LogInElsewhereHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  FakeTokenControl* token = static_cast<HookContext*>(context)->token;
  FakeTokenLock lock(token);
  token->tokens[0].loggedIn = static_cast<int>(CKU_USER);
  return scripted;
}

// The offered buffer is the step's own and alive while the prompt is open; the answer left it alone.
DLG_STATUS CK_CALL ReadOfferedBufferHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT* result,
                                         DLG_STATUS scripted) {
  HookContext* hooks = static_cast<HookContext*>(context);
  hooks->bufferRead = true;
  hooks->bufferOffered = result->ulPinLen;
  hooks->bufferZero = result->pPin != nullptr;
  for (CK_ULONG i = 0; hooks->bufferZero && i < kStepBuffer; ++i) hooks->bufferZero = result->pPin[i] == 0;
  return scripted;
}

void AddScriptedAnswer(FakeDialogControl* dialog, const Answer& answer, HookContext* hooks) {
  FakeDialogAnswer* added = nullptr;
  switch (answer.reply) {
    case Reply::kTyped:
      added = AnswerPin(dialog, answer.pin);
      break;
    case Reply::kOwnMemory:
      added = AnswerPinInOwnMemory(dialog, answer.pin);
      break;
    case Reply::kStatus:
      added = AnswerStatus(dialog, static_cast<DLG_STATUS>(answer.value));
      break;
    case Reply::kOfferedWithLength:
      added = AnswerRawOffered(dialog, answer.pin, answer.value);
      break;
    case Reply::kNullWithLength:
      added = AnswerRawPointer(dialog, nullptr, answer.value);
      break;
    case Reply::kElsewhereWithLength:
      added = AnswerRawPointer(dialog, dialogsOwnMemory, answer.value);
      break;
  }
  ASSERT_NE(added, nullptr);
  const FAKE_DIALOG_HOOK kHooks[] = {nullptr, &RelabelHook, &RemoveTokenHook, &LogInElsewhereHook,
                                     &ReadOfferedBufferHook};
  added->hook = kHooks[static_cast<int>(answer.hook)];
  added->hookContext = hooks;
}

// ---- The two triggers the step cases go through ----

enum class Trigger { kLoginWithoutPin, kCreatePrivateObject };

const char* TriggerName(Trigger trigger) {
  return trigger == Trigger::kLoginWithoutPin ? "LoginWithoutPin" : "CreatePrivateObject";
}

void PrintTo(Trigger trigger, std::ostream* os) { *os << TriggerName(trigger); }

CK_RV RunTrigger(CK_FUNCTION_LIST* functions, CK_SESSION_HANDLE session, Trigger trigger) {
  if (trigger == Trigger::kLoginWithoutPin) return functions->C_Login(session, CKU_USER, NULL_PTR, 0);
  DataObjectTemplate privateObject(true, true, "step object");
  CK_OBJECT_HANDLE object = 0;
  return functions->C_CreateObject(session, privateObject.attributes(), privateObject.count(), &object);
}

// ---- The step's cases ----

struct PromptSeen {
  CK_BBOOL firstAttempt;
  CK_BBOOL countNotLow;
  CK_BBOOL finalTry;
  const char* label;
};

const PromptSeen kFirstPrompt = {1, 1, 0, kFirstLabel};
const PromptSeen kAgain = {0, 1, 0, kFirstLabel};  // asked again, the counter untouched
const PromptSeen kAgainCountLow = {0, 0, 0, kFirstLabel};
const PromptSeen kAgainFinalTry = {0, 0, 1, kFirstLabel};

enum class PinFrom { kOfferedBuffer, kDialogMemory, kNull };

struct LoginSeen {
  PinFrom from;
  const char* pin;  // NULL for kNull
};

LoginSeen FromBuffer(const char* pin) { return {PinFrom::kOfferedBuffer, pin}; }
LoginSeen FromDialog(const char* pin) { return {PinFrom::kDialogMemory, pin}; }
const LoginSeen kPinPadLogin = {PinFrom::kNull, nullptr};
const LoginSeen kNullLogin = kPinPadLogin;

// The step left the call to the token module as the application gave it: C_Login(NULL_PTR, 0) gets the
// fake's CKR_ARGUMENTS_BAD, the private object CKR_USER_NOT_LOGGED_IN.
const CK_RV kTokensOwnVerdict = ~static_cast<CK_RV>(0);

struct StepCase {
  const char* name;
  TokenState token;
  std::vector<Answer> answers;
  std::vector<ScriptedResult> scripted;  // queued on the token just before the trigger
  std::vector<CK_RV> pinPadResults;      // the token's protected-path logins, in order
  std::string conversation;              // the trigger's own pass-on of CreateObject not included
  CK_RV result;                          // or kTokensOwnVerdict
  std::vector<PromptSeen> prompts;
  std::vector<LoginSeen> logins;
  const char* noticeLabel;  // NULL: no lock notice
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

const std::string kAskedOnce = "SessionInfo TokenInfo Prompt";
const std::string kLoggedInFirstTime = "SessionInfo TokenInfo Prompt Login";
const std::string kWrongThenAsked = "SessionInfo TokenInfo Prompt Login:A0 TokenInfo Prompt";

// Eleven wrong typed PINs, then the right one: more attempts than the PIN pad's bound.
std::vector<Answer> ElevenWrongThenRight() {
  std::vector<Answer> answers = RepeatAnswer(Typed("9999"), 11);
  answers.push_back(Typed("1234"));
  return answers;
}

std::vector<PromptSeen> FirstThenAgainCountLow(unsigned count) {
  std::vector<PromptSeen> prompts(count, kAgainCountLow);
  prompts[0] = kFirstPrompt;
  return prompts;
}

std::vector<LoginSeen> ElevenWrongThenRightLogins() {
  std::vector<LoginSeen> logins(11, FromBuffer("9999"));
  logins.push_back(FromBuffer("1234"));
  return logins;
}

std::vector<CK_RV> NineFailuresThenOk() {
  std::vector<CK_RV> results(9, CKR_PIN_INCORRECT);
  results.push_back(CKR_OK);
  return results;
}

const std::vector<LoginSeen> kTenPinPadLogins(10, kPinPadLogin);
const std::string kTenPinPadAttempts = "SessionInfo TokenInfo" + Repeat(" Login:A0 TokenInfo", 9) + " Login";

// A result as the conversation shows it: ":A0".
std::string ResultSuffix(CK_RV rv) {
  char hex[24];
  snprintf(hex, sizeof hex, ":%lX", static_cast<unsigned long>(rv));
  return hex;
}

// The token answers the first, right PIN with rv: only a wrong PIN is asked for again.
StepCase AskedAgainAfter(const char* name, CK_RV rv) {
  return {name,
          kPlain,
          {Typed("1234"), Typed("1234")},
          {{fn::C_Login, rv}},
          {},
          kAskedOnce + " Login" + ResultSuffix(rv) + " TokenInfo Prompt Login",
          CKR_OK,
          {kFirstPrompt, kAgain},
          {FromBuffer("1234"), FromBuffer("1234")},
          nullptr};
}

StepCase EndsAtOnceAfter(const char* name, CK_RV rv) {
  return {name,
          kPlain,
          {Typed("1234"), Typed("1234")},
          {{fn::C_Login, rv}},
          {},
          kAskedOnce + " Login" + ResultSuffix(rv),
          rv,
          {kFirstPrompt},
          {FromBuffer("1234")},
          nullptr};
}

// Columns: name; token; the dialog's answers; token results queued; PIN-pad results; the conversation;
// the trigger's result; the prompts as seen; the logins as seen; the lock notice's label.
// clang-format off
const std::vector<StepCase> kStepCases = {
  // The typed PIN and its attempts.
  {"RightPinLogsIn", kPlain, {Typed("1234")}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer("1234")}, nullptr},
  {"WrongThenRightAsksAgainWithTheNewWarnings", kPlain, {Typed("9999"), Typed("1234")}, {}, {},
   kWrongThenAsked + " Login", CKR_OK, {kFirstPrompt, kAgainCountLow},
   {FromBuffer("9999"), FromBuffer("1234")}, nullptr},
  {"FinalTryIsFlaggedAfterTwoWrongPins", kPlain, {Typed("9999"), Typed("5555"), Typed("1234")}, {}, {},
   kWrongThenAsked + " Login:A0 TokenInfo Prompt Login", CKR_OK, {kFirstPrompt, kAgainCountLow, kAgainFinalTry},
   {FromBuffer("9999"), FromBuffer("5555"), FromBuffer("1234")}, nullptr},
  {"WrongFinalTryLocksAndTheNextAttemptOnlyNotifies", kOneTryLeft, {Typed("9999"), Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Prompt Login:A0 TokenInfo Notice", CKR_PIN_LOCKED, {{1, 0, 1, kFirstLabel}},
   {FromBuffer("9999")}, kFirstLabel},
  {"MinAndMaxPinLengthGoInTheirOwnFields", kFourToEight, {Typed("1234")}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer("1234")}, nullptr},
  {"TokenWithoutLoginRequiredGoesThroughTheSameSteps", kLoginNotRequired, {Typed("1234")}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer("1234")}, nullptr},
  {"TypedPinsAreNotCappedAtTenAttempts", kManyTries, ElevenWrongThenRight(), {}, {},
   "SessionInfo TokenInfo Prompt" + Repeat(" Login:A0 TokenInfo Prompt", 11) + " Login", CKR_OK,
   FirstThenAgainCountLow(12), ElevenWrongThenRightLogins(), nullptr},
  {"EveryAttemptSeesTheCurrentLabel", kPlain, {Typed("9999", Hook::kRelabel), Status(DLG_CANCELLED)}, {}, {},
   kWrongThenAsked, CKR_FUNCTION_CANCELED, {kFirstPrompt, {0, 0, 0, kSecondLabel}}, {FromBuffer("9999")}, nullptr},

  // Locks, and the PIN pad.
  {"LockedPinNotifiesWithoutPromptOrLogin", kLocked, {Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Notice", CKR_PIN_LOCKED, {}, {}, kFirstLabel},
  {"LockIsTestedBeforeThePinPad", kLockedPinPad, {Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Notice", CKR_PIN_LOCKED, {}, {}, kFirstLabel},
  {"LockNoticeCarriesThatAttemptsLabel", kOneTryLeft, {Typed("9999", Hook::kRelabel)}, {}, {},
   "SessionInfo TokenInfo Prompt Login:A0 TokenInfo Notice", CKR_PIN_LOCKED, {{1, 0, 1, kFirstLabel}},
   {FromBuffer("9999")}, kSecondLabel},
  {"LoginReportingLockNotifies", kPlain, {Typed("1234"), Typed("1234")}, {{fn::C_Login, CKR_PIN_LOCKED}}, {},
   "SessionInfo TokenInfo Prompt Login:A4 Notice", CKR_PIN_LOCKED, {kFirstPrompt}, {FromBuffer("1234")},
   kFirstLabel},
  {"PinPadLogsInWithoutPrompt", kPinPad, {Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Login", CKR_OK, {}, {kPinPadLogin}, nullptr},
  {"PinPadIsTriedAgainAfterAWrongEntry", kPinPad, {}, {}, {CKR_PIN_INCORRECT, CKR_OK},
   "SessionInfo TokenInfo Login:A0 TokenInfo Login", CKR_OK, {}, {kPinPadLogin, kPinPadLogin}, nullptr},
  {"PinPadCancelEndsWithoutNotice", kPinPad, {}, {}, {CKR_FUNCTION_CANCELED},
   "SessionInfo TokenInfo Login:50", CKR_FUNCTION_CANCELED, {}, {kPinPadLogin}, nullptr},
  {"PinPadLockNotifies", kPinPad, {}, {}, {CKR_PIN_LOCKED},
   "SessionInfo TokenInfo Login:A4 Notice", CKR_PIN_LOCKED, {}, {kPinPadLogin}, kFirstLabel},
  {"PinPadStopsWithTheTenthWrongEntry", kManyTriesPinPad, {}, {}, std::vector<CK_RV>(11, CKR_PIN_INCORRECT),
   kTenPinPadAttempts + ":A0", CKR_PIN_INCORRECT, {}, kTenPinPadLogins, nullptr},
  {"PinPadTenthAttemptMayStillSucceed", kManyTriesPinPad, {}, {}, NineFailuresThenOk(),
   kTenPinPadAttempts, CKR_OK, {}, kTenPinPadLogins, nullptr},
  {"PinPadDeviceErrorEndsAtOnce", kPinPad, {}, {}, {CKR_DEVICE_ERROR, CKR_OK},
   "SessionInfo TokenInfo Login:30", CKR_DEVICE_ERROR, {}, {kPinPadLogin}, nullptr},

  // The prompt's own exits.
  {"CancelledPromptEndsWithoutLogin", kPlain, {Status(DLG_CANCELLED)}, {}, {},
   kAskedOnce, CKR_FUNCTION_CANCELED, {kFirstPrompt}, {}, nullptr},
  {"FailedPromptEndsWithoutLogin", kPlain, {Status(1)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"StatusNextToCancelIsAFailure", kPlain, {Status(DLG_CANCELLED + 1)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"CancelAfterAWrongPin", kPlain, {Typed("9999"), Status(DLG_CANCELLED)}, {}, {},
   kWrongThenAsked, CKR_FUNCTION_CANCELED, {kFirstPrompt, kAgainCountLow}, {FromBuffer("9999")}, nullptr},
  {"StatusNextToUnavailableIsAFailure", kPlain, {Status(DLG_UNAVAILABLE + 1)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},

  // Nobody can answer a prompt in this process: as without a PIN dialog module, the call goes on.
  {"UnavailablePromptLeavesTheCallToTheToken", kPlain, {Status(DLG_UNAVAILABLE)}, {}, {},
   kAskedOnce, kTokensOwnVerdict, {kFirstPrompt}, {}, nullptr},
  {"UnavailableOnALaterAttemptLeavesTheCallToTheToken", kPlain, {Typed("9999"), Status(DLG_UNAVAILABLE)}, {}, {},
   kWrongThenAsked, kTokensOwnVerdict, {kFirstPrompt, kAgainCountLow}, {FromBuffer("9999")}, nullptr},

  // Where the PIN lies, and how long it may be.
  {"PinInTheDialogsOwnMemoryIsPassedAsIs", kSixDigitPin, {OwnMemory("246813")}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromDialog("246813")}, nullptr},
  {"AfterAPinInOwnMemoryTheStepsBufferIsOfferedAgain", kPlain, {OwnMemory("9999"), Typed("1234")}, {}, {},
   kWrongThenAsked + " Login", CKR_OK, {kFirstPrompt, kAgainCountLow}, {FromDialog("9999"), FromBuffer("1234")},
   nullptr},
  {"EmptyPinGoesToTheTokenAsTheBufferAndZero", kPlain, {Typed(""), Status(DLG_CANCELLED)}, {}, {},
   "SessionInfo TokenInfo Prompt Login:A2 TokenInfo Prompt", CKR_FUNCTION_CANCELED, {kFirstPrompt, kAgain},
   {FromBuffer("")}, nullptr},
  {"ThirtyTwoBytePinInTheBufferIsUsed", kPin32Token, {Typed(kPin32)}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer(kPin32)}, nullptr},
  {"FortyBytePinInTheBufferIsUsed", kPin40Token, {Typed(kPin40)}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer(kPin40)}, nullptr},
  {"PinFillingTheBufferIsUsed", kPin256Token, {Typed(kPin256.c_str())}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromBuffer(kPin256.c_str())}, nullptr},
  {"LengthPastTheBufferFailsWithoutLogin", kPlain, {OfferedWithLength("1234", kStepBuffer + 1)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"HugeLengthInTheBufferFailsWithoutLogin", kPlain, {OfferedWithLength("1234", 0xFFFFFFFFUL)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"NullPinWithALengthFailsWithoutLogin", kPlain, {NullWithLength(4)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"NullPinWithZeroLengthGoesToTheToken", kPlain, {NullWithLength(0), Status(DLG_CANCELLED)}, {}, {},
   "SessionInfo TokenInfo Prompt Login:7", CKR_ARGUMENTS_BAD, {kFirstPrompt}, {kNullLogin}, nullptr},
  {"LongPinInTheDialogsOwnMemoryIsUsed", kPin40Token, {OwnMemory(kPin40)}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromDialog(kPin40)}, nullptr},
  {"PinOfTheBuffersSizeInTheDialogsOwnMemoryIsUsed", kPin256Token, {OwnMemory(kPin256.c_str())}, {}, {},
   kLoggedInFirstTime, CKR_OK, {kFirstPrompt}, {FromDialog(kPin256.c_str())}, nullptr},
  {"PinInTheDialogsOwnMemoryLongerThanTheBufferFails", kPlain, {ElsewhereWithLength(kStepBuffer + 1)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"GibibytePinInTheDialogsOwnMemoryFails", kPlain, {ElsewhereWithLength(1UL << 30)}, {}, {},
   kAskedOnce, CKR_FUNCTION_FAILED, {kFirstPrompt}, {}, nullptr},
  {"BufferIsWipedAfterEveryLogin", kPin256Token,
   {Typed(kWrongPin256.c_str()), Status(DLG_CANCELLED, Hook::kReadOfferedBuffer)}, {}, {},
   kWrongThenAsked, CKR_FUNCTION_CANCELED, {kFirstPrompt, kAgainCountLow}, {FromBuffer(kWrongPin256.c_str())},
   nullptr},

  // Only a wrong PIN is asked for again; every other login result ends the step as the token gave it.
  AskedAgainAfter("PinIncorrectAsksAgain", CKR_PIN_INCORRECT),
  AskedAgainAfter("PinInvalidAsksAgain", CKR_PIN_INVALID),
  AskedAgainAfter("PinLenRangeAsksAgain", CKR_PIN_LEN_RANGE),
  EndsAtOnceAfter("PinExpiredEnds", CKR_PIN_EXPIRED),
  EndsAtOnceAfter("DeviceRemovedEnds", CKR_DEVICE_REMOVED),
  EndsAtOnceAfter("DeviceErrorEnds", CKR_DEVICE_ERROR),
  EndsAtOnceAfter("GeneralErrorEnds", CKR_GENERAL_ERROR),
  EndsAtOnceAfter("FunctionFailedEnds", CKR_FUNCTION_FAILED),
  EndsAtOnceAfter("ArgumentsBadEnds", CKR_ARGUMENTS_BAD),
  EndsAtOnceAfter("TokenNotPresentEnds", CKR_TOKEN_NOT_PRESENT),
  EndsAtOnceAfter("SessionHandleInvalidEnds", CKR_SESSION_HANDLE_INVALID),
  EndsAtOnceAfter("SessionClosedEnds", CKR_SESSION_CLOSED),
  EndsAtOnceAfter("AnotherUserLoggedInEnds", CKR_USER_ANOTHER_ALREADY_LOGGED_IN),
  EndsAtOnceAfter("UserPinNotInitializedEnds", CKR_USER_PIN_NOT_INITIALIZED),
  EndsAtOnceAfter("CryptokiNotInitializedEnds", CKR_CRYPTOKI_NOT_INITIALIZED),
  EndsAtOnceAfter("VendorDefinedResultEnds", 0x80000001UL),
  EndsAtOnceAfter("LoginCancelledByTheTokenEndsWithoutNotice", CKR_FUNCTION_CANCELED),
  {"AnotherThreadsLoginMeansDone", kPlain, {Typed("1234", Hook::kLogInElsewhere), Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Prompt Login:100", CKR_OK, {kFirstPrompt}, {FromBuffer("1234")}, nullptr},

  // Reading the session and the token.
  {"SessionInfoFailingEndsAtOnce", kPlain, {Typed("1234")}, {{fn::C_GetSessionInfo, CKR_DEVICE_ERROR}}, {},
   "SessionInfo:30", CKR_DEVICE_ERROR, {}, {}, nullptr},
  {"TokenInfoFailingFirstEndsBeforeAnyPrompt", kPlain, {Typed("1234")},
   {{fn::C_GetTokenInfo, CKR_TOKEN_NOT_PRESENT}}, {},
   "SessionInfo TokenInfo:E0", CKR_TOKEN_NOT_PRESENT, {}, {}, nullptr},
  {"TokenInfoFailingBetweenAttemptsWinsOverTheLoginResult", kPlain,
   {Typed("9999", Hook::kRemoveToken), Typed("1234")}, {}, {},
   "SessionInfo TokenInfo Prompt Login:A0 TokenInfo:E0", CKR_TOKEN_NOT_PRESENT, {kFirstPrompt},
   {FromBuffer("9999")}, nullptr},
};
// clang-format on

class LoginStep : public testing::TestWithParam<std::tuple<StepCase, Trigger>> {};

INSTANTIATE_TEST_SUITE_P(Cases, LoginStep,
                         testing::Combine(testing::ValuesIn(kStepCases),
                                          testing::Values(Trigger::kLoginWithoutPin, Trigger::kCreatePrivateObject)),
                         [](const testing::TestParamInfo<std::tuple<StepCase, Trigger>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  TriggerName(std::get<1>(info.param));
                         });

// The latest prompt recorded before this call, by the shared sequence; NULL when none.
const FakeDialogPrompt* PromptBefore(FakeDialogControl* dialog, const FakeCall& call) {
  const FakeDialogPrompt* latest = nullptr;
  for (unsigned i = 0; i < dialog->promptCount; ++i) {
    if (dialog->prompts[i].sequence < call.sequence) latest = &dialog->prompts[i];
  }
  return latest;
}

TEST_P(LoginStep, ConversationPromptsAndLoginsAreTheCases) {
  const StepCase& c = std::get<0>(GetParam());
  Trigger trigger = std::get<1>(GetParam());
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  ApplyTokenState(token, c.token);
  HookContext hooks{token};
  for (const Answer& answer : c.answers) AddScriptedAnswer(dialog, answer, &hooks);
  for (const ScriptedResult& scripted : c.scripted) PushResult(token, scripted.function, scripted.rv);
  for (CK_RV rv : c.pinPadResults) PushProtectedLoginResult(token, 0, rv);
  unsigned mark = token->logCount;
  unsigned objectsBefore = token->tokens[0].objectCount;

  CK_RV rv = RunTrigger(scenario.functions(), session, trigger);

  std::string expected = c.conversation;
  std::vector<LoginSeen> logins = c.logins;
  if (c.result == kTokensOwnVerdict) {
    if (trigger == Trigger::kLoginWithoutPin) {
      EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
      expected += " Login:7";
      logins.push_back(kNullLogin);
    } else {
      EXPECT_EQ(rv, CKR_USER_NOT_LOGGED_IN);
      expected += " CreateObject:101";
    }
  } else {
    EXPECT_EQ(rv, c.result);
    if (trigger == Trigger::kCreatePrivateObject && c.result == CKR_OK) expected += " CreateObject";
  }
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  EXPECT_EQ(LoginState(token, 0) == static_cast<int>(CKU_USER), c.result == CKR_OK);
  if (trigger == Trigger::kCreatePrivateObject) {
    EXPECT_EQ(token->tokens[0].objectCount, objectsBefore + (c.result == CKR_OK ? 1 : 0));
  }

  // Every prompt: the step's buffer, the same one throughout, and the token's PIN limits.
  ASSERT_EQ(PromptCount(dialog), c.prompts.size());
  for (unsigned i = 0; i < c.prompts.size(); ++i) {
    SCOPED_TRACE("prompt " + std::to_string(i));
    const FakeDialogPrompt& prompt = dialog->prompts[i];
    EXPECT_EQ(prompt.firstAttempt, c.prompts[i].firstAttempt);
    EXPECT_EQ(prompt.countNotLow, c.prompts[i].countNotLow);
    EXPECT_EQ(prompt.finalTry, c.prompts[i].finalTry);
    EXPECT_FALSE(prompt.labelNull);
    EXPECT_EQ(std::string(prompt.label), c.prompts[i].label);
    EXPECT_EQ(prompt.ulMinPinLen, c.token.minPinLen);
    EXPECT_EQ(prompt.ulMaxPinLen, c.token.maxPinLen);
    EXPECT_NE(prompt.offeredPin, 0u);
    EXPECT_EQ(prompt.offeredPin, dialog->prompts[0].offeredPin);
    EXPECT_EQ(prompt.offeredLen, kStepBuffer);
  }

  // Every C_Login: the user, on the application's session, with the PIN from where the case says.
  unsigned login = 0;
  for (unsigned i = mark; i < token->logCount; ++i) {
    const FakeCall& call = token->log[i];
    if (call.index != fn::C_Login) continue;
    SCOPED_TRACE("login " + std::to_string(login));
    ASSERT_LT(login, logins.size());
    const LoginSeen& seen = logins[login++];
    EXPECT_EQ(call.arguments[0], session);
    EXPECT_EQ(call.arguments[1], CKU_USER);
    if (seen.from == PinFrom::kNull) {
      EXPECT_EQ(call.arguments[2], 0u);
      EXPECT_EQ(call.arguments[3], 0u);
      continue;
    }
    const FakeDialogPrompt* prompt = PromptBefore(dialog, call);
    ASSERT_NE(prompt, nullptr);
    uintptr_t expectedPointer =
      seen.from == PinFrom::kOfferedBuffer ? prompt->offeredPin : reinterpret_cast<uintptr_t>(prompt->ownPin);
    EXPECT_EQ(call.arguments[2], expectedPointer);
    EXPECT_EQ(call.arguments[3], strlen(seen.pin));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(call.bytes), call.byteCount), seen.pin);
  }
  EXPECT_EQ(login, logins.size());

  if (c.noticeLabel == nullptr) {
    EXPECT_EQ(NoticeCount(dialog), 0u);
  } else {
    ASSERT_EQ(NoticeCount(dialog), 1u);
    EXPECT_EQ(std::string(dialog->notices[0].label), c.noticeLabel);
  }
  if (hooks.bufferRead) {
    EXPECT_EQ(hooks.bufferOffered, kStepBuffer);
    EXPECT_TRUE(hooks.bufferZero) << "the previous attempt's PIN is still in the step's buffer";
  }
}

// Nothing carries over from one call of the step to the next: firstAttempt starts at 1 again, and
// the PIN pad's ten attempts are counted afresh.
TEST(LoginStepCalls, KeepNothingBetweenCalls) {
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  CK_FUNCTION_LIST* f = scenario.functions();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  AnswerPin(dialog, "9999");
  AnswerCancel(dialog);
  AnswerPin(dialog, "1234");
  EXPECT_EQ(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
  EXPECT_EQ(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_OK);
  ASSERT_EQ(PromptCount(dialog), 3u);
  EXPECT_EQ(dialog->prompts[1].firstAttempt, 0);
  EXPECT_EQ(dialog->prompts[2].firstAttempt, 1);
  ASSERT_EQ(f->C_Logout(session), CKR_OK);

  token->tokens[0].protectedPath = true;
  for (int i = 0; i < 5; ++i) PushProtectedLoginResult(token, 0, CKR_PIN_INVALID);
  PushProtectedLoginResult(token, 0, CKR_FUNCTION_CANCELED);
  for (int i = 0; i < 9; ++i) PushProtectedLoginResult(token, 0, CKR_PIN_INVALID);
  PushProtectedLoginResult(token, 0, CKR_OK);
  unsigned loginsBefore = CountCalls(token, fn::C_Login);
  EXPECT_EQ(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
  EXPECT_EQ(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_OK) << "the second call got fewer than ten attempts";
  EXPECT_EQ(CountCalls(token, fn::C_Login) - loginsBefore, 16u);
}

// ---- The label ----

std::string Padded(const std::string& text, char fill = ' ') { return text + std::string(32 - text.size(), fill); }

struct LabelCase {
  const char* name;
  std::string bytes;  // exactly the token's 32 bytes
  std::string shown;  // what reaches the dialog
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

const std::string kThirtyTwoLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";

const LabelCase kLabelCases[] = {
  {"EightLettersAndBlanks", Padded("FAKELBL8"), "FAKELBL8"},
  {"OnlyBlanks", Padded(""), ""},
  {"ThirtyTwoLettersAllStay", kThirtyTwoLetters, kThirtyTwoLetters},
  {"LeadingAndInnerBlanksStay", Padded("  Fake  Token"), "  Fake  Token"},
  {"BlanksBeforeALastLetterStay", std::string(31, ' ') + "X", std::string(31, ' ') + "X"},
  {"TrailingControlWhiteSpaceGoes", Padded("Fake \t\n\v\f\r"), "Fake"},
  {"TrailingTabsAloneGo", Padded("Fake", '\t'), "Fake"},
  {"InnerControlWhiteSpaceStays", Padded("Fake\tToken\r\nTwo"), "Fake\tToken\r\nTwo"},
  {"BackspaceIsNoWhiteSpace", Padded("Fake\x08"), "Fake\x08"},
  {"ShiftOutIsNoWhiteSpace", Padded("Fake\x0E"), "Fake\x0E"},
  {"LastByteA0StaysWithTheBlanksBeforeIt", Padded("Fake", ' ').substr(0, 31) + "\xA0",
   Padded("Fake", ' ').substr(0, 31) + "\xA0"},
  {"HighByteBeforeBlanksStays", Padded("Fake\xA0"), "Fake\xA0"},
  {"NextLineByteStays", Padded("Fake\x85"), "Fake\x85"},
  {"InnerNulEndsTheCopy", Padded(std::string("Fake\0Token", 10)), "Fake"},
  {"BlanksBeforeAnInnerNulGo", Padded(std::string("Fake  \0Token", 12)), "Fake"},
  {"FirstByteNulGivesTheEmptyLabel", Padded(std::string("\0Token", 6)), ""},
};

class LoginStepLabel : public testing::TestWithParam<LabelCase> {};

INSTANTIATE_TEST_SUITE_P(Labels, LoginStepLabel, testing::ValuesIn(kLabelCases),
                         [](const testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// What the prompt and the lock notice show for these 32 label bytes.
void ExpectLabelShown(const std::string& bytes, const std::string& shown) {
  ASSERT_EQ(bytes.size(), 32u);
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  CK_UTF8CHAR label[32];
  memcpy(label, bytes.data(), sizeof label);
  SetTokenLabelBytes(token, 0, label);
  AnswerCancel(dialog);
  EXPECT_EQ(scenario.functions()->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
  token->tokens[0].triesLeft = 0;
  EXPECT_EQ(scenario.functions()->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_PIN_LOCKED);

  ASSERT_EQ(PromptCount(dialog), 1u);
  EXPECT_EQ(std::string(dialog->prompts[0].label, dialog->prompts[0].labelLength), shown);
  ASSERT_EQ(NoticeCount(dialog), 1u);
  EXPECT_EQ(std::string(dialog->notices[0].label, dialog->notices[0].labelLength), shown);
}

TEST_P(LoginStepLabel, PromptAndNoticeShowTheTrimmedLabel) { ExpectLabelShown(GetParam().bytes, GetParam().shown); }

#if defined(_WIN32)
// The wrapper's multibyte functions are msvcrt's, shared with this program: the code page set here is
// the one they walk the label with.
class ScopedMultibyteCodePage {
 public:
  explicit ScopedMultibyteCodePage(int codePage) : saved_(_getmbcp()), set_(_setmbcp(codePage) == 0) {}
  ~ScopedMultibyteCodePage() { _setmbcp(saved_); }
  bool set() const { return set_; }

 private:
  int saved_;
  bool set_;
};

TEST(LoginStepCodePage, DoubleByteCharacterWhoseSecondByteIsABlankStays) {
  const struct {
    int codePage;
    std::string bytes;
    std::string shown;
  } kCases[] = {
    {1252, Padded("Fake\x82\x20"), "Fake\x82"},
    {932, Padded("Fake\x82\x20"), "Fake\x82\x20"},
    {932, Padded("Fake\x82\x20\x82\x20"), "Fake\x82\x20\x82\x20"},
    {932, Padded("Fake").substr(0, 30) + "\x82\x20", Padded("Fake").substr(0, 30) + "\x82\x20"},
    {932, Padded("Fake\xB1\x20"), "Fake\xB1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("code page " + std::to_string(c.codePage) + ", label " + c.shown);
    ScopedMultibyteCodePage codePage(c.codePage);
    ASSERT_TRUE(codePage.set());
    ASSERT_EQ(_getmbcp(), c.codePage);
    ASSERT_EQ(_ismbblead(0x82) != 0, c.codePage == 932) << "this program's own msvcrt does not take the code page";
    ExpectLabelShown(c.bytes, c.shown);
  }
}
#endif

// ---- Which sessions the step logs in ----

enum class Holder { kNobody, kUser, kSo };

struct ScopeCase {
  const char* name;
  CK_FLAGS flags;
  Holder holder;
  CK_STATE state;    // past CKS_RW_SO_FUNCTIONS: the token reports it for a read/write public session
  bool loginLogsIn;  // C_Login without a usable PIN
  bool writesLogIn;  // the three object writes
  CK_STATE loggedInState;
};

bool IsStandardState(CK_STATE state) { return state <= CKS_RW_SO_FUNCTIONS; }

void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

const ScopeCase kScopeCases[] = {
  {"ReadWritePublic", kRwSession, Holder::kNobody, CKS_RW_PUBLIC_SESSION, true, true, CKS_RW_USER_FUNCTIONS},
  {"ReadOnlyPublic", kRoSession, Holder::kNobody, CKS_RO_PUBLIC_SESSION, true, false, CKS_RO_USER_FUNCTIONS},
  {"ReadOnlyUser", kRoSession, Holder::kUser, CKS_RO_USER_FUNCTIONS, false, false, CKS_RO_USER_FUNCTIONS},
  {"ReadWriteUser", kRwSession, Holder::kUser, CKS_RW_USER_FUNCTIONS, false, false, CKS_RW_USER_FUNCTIONS},
  {"ReadWriteSecurityOfficer", kRwSession, Holder::kSo, CKS_RW_SO_FUNCTIONS, false, false, CKS_RW_SO_FUNCTIONS},
  {"UnknownStateFive", kRwSession, Holder::kNobody, 5, false, false, 5},
  {"UnknownStateAllBits", kRwSession, Holder::kNobody, 0xFFFFFFFFUL, false, false, 0xFFFFFFFFUL},
};

enum class ScopeTrigger { kLoginWithoutPin, kLoginWithNineBytes, kCreate, kDestroy, kSetAttribute };

const char* ScopeTriggerName(ScopeTrigger trigger) {
  switch (trigger) {
    case ScopeTrigger::kLoginWithoutPin:
      return "LoginWithoutPin";
    case ScopeTrigger::kLoginWithNineBytes:
      return "LoginWithNineBytes";
    case ScopeTrigger::kCreate:
      return "CreateObject";
    case ScopeTrigger::kDestroy:
      return "DestroyObject";
    case ScopeTrigger::kSetAttribute:
      return "SetAttributeValue";
  }
  return "?";
}

void PrintTo(ScopeTrigger trigger, std::ostream* os) { *os << ScopeTriggerName(trigger); }

class LoginStepScope : public testing::TestWithParam<std::tuple<ScopeCase, ScopeTrigger>> {};

INSTANTIATE_TEST_SUITE_P(States, LoginStepScope,
                         testing::Combine(testing::ValuesIn(kScopeCases),
                                          testing::Values(ScopeTrigger::kLoginWithoutPin,
                                                          ScopeTrigger::kLoginWithNineBytes, ScopeTrigger::kCreate,
                                                          ScopeTrigger::kDestroy, ScopeTrigger::kSetAttribute)),
                         [](const testing::TestParamInfo<std::tuple<ScopeCase, ScopeTrigger>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  ScopeTriggerName(std::get<1>(info.param));
                         });

// C_Login logs in any public session, so that its CKR_OK never leaves the session public; the object
// writes log in only a read/write public one. A logged-in session costs one C_GetSessionInfo; on the
// security officer's session C_Login is the token's to answer.
TEST_P(LoginStepScope, OnlyPublicSessionsOfTheTriggersKindAreLoggedIn) {
  const ScopeCase& c = std::get<0>(GetParam());
  ScopeTrigger trigger = std::get<1>(GetParam());
  bool isLogin = trigger == ScopeTrigger::kLoginWithoutPin || trigger == ScopeTrigger::kLoginWithNineBytes;
  bool logsIn = isLogin ? c.loginLogsIn : c.writesLogIn;
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  CK_FUNCTION_LIST* f = scenario.functions();
  CK_FUNCTION_LIST* direct = token->primaryTable;
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, c.flags);
  // The set-up goes straight to the token, so that only the case's call meets the wrapper.
  CK_UTF8CHAR userPin[] = {'1', '2', '3', '4'};
  CK_UTF8CHAR soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
  if (c.holder == Holder::kUser) {
    ASSERT_EQ(direct->C_Login(session, CKU_USER, userPin, sizeof userPin), CKR_OK);
  } else if (c.holder == Holder::kSo) {
    ASSERT_EQ(direct->C_Login(session, CKU_SO, soPin, sizeof soPin), CKR_OK);
  }
  DataObjectTemplate sessionObject(false, false, "scope object");
  CK_OBJECT_HANDLE object = 0;
  ASSERT_EQ(direct->C_CreateObject(session, sessionObject.attributes(), sessionObject.count(), &object), CKR_OK);
  if (!IsStandardState(c.state)) {
    FakeTokenLock lock(token);
    token->reportSessionState = true;
    token->reportedSessionState = c.state;
  }
  CK_SESSION_INFO info = {};
  ASSERT_EQ(direct->C_GetSessionInfo(session, &info), CKR_OK);
  ASSERT_EQ(info.state, c.state);
  AnswerPin(dialog, "1234");
  unsigned mark = token->logCount;

  CK_UTF8CHAR nineBytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  char newLabel[] = "relabelled";
  CK_ATTRIBUTE relabel[] = {{CKA_LABEL, newLabel, sizeof newLabel - 1}};
  CK_OBJECT_HANDLE created = 0;
  CK_RV rv = CKR_GENERAL_ERROR;
  const char* write = "";
  switch (trigger) {
    case ScopeTrigger::kLoginWithoutPin:
      rv = f->C_Login(session, CKU_USER, NULL_PTR, 0);
      break;
    case ScopeTrigger::kLoginWithNineBytes:
      rv = f->C_Login(session, CKU_USER, nineBytes, sizeof nineBytes);
      break;
    case ScopeTrigger::kCreate:
      rv = f->C_CreateObject(session, sessionObject.attributes(), sessionObject.count(), &created);
      write = " CreateObject";
      break;
    case ScopeTrigger::kDestroy:
      rv = f->C_DestroyObject(session, object);
      write = " DestroyObject";
      break;
    case ScopeTrigger::kSetAttribute:
      rv = f->C_SetAttributeValue(session, object, relabel, 1);
      write = " SetAttributeValue";
      break;
  }

  std::string expected = (logsIn ? kLoggedInFirstTime : std::string("SessionInfo")) + write;
  CK_RV expectedRv = CKR_OK;
  const FakeCall* login = FindLastCall(token, fn::C_Login);
  if (isLogin && (c.holder == Holder::kSo || !IsStandardState(c.state))) {
    // A user login on the officer's session, or on one in a state we do not know, goes to the token as
    // the application gave it: our CKR_OK would claim a user login that did not happen.
    ASSERT_NE(login, nullptr) << DescribeLog(token);
    bool nine = trigger == ScopeTrigger::kLoginWithNineBytes;
    EXPECT_EQ(login->arguments[1], CKU_USER);
    EXPECT_EQ(login->arguments[2], nine ? reinterpret_cast<uintptr_t>(nineBytes) : 0u);
    EXPECT_EQ(login->arguments[3], nine ? sizeof nineBytes : 0u);
    expectedRv = c.holder == Holder::kSo ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                 : nine                  ? CKR_PIN_INCORRECT
                                         : CKR_ARGUMENTS_BAD;
    expected = "SessionInfo Login" + ResultSuffix(expectedRv);
  }
  EXPECT_EQ(rv, expectedRv);
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  ASSERT_EQ(direct->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, logsIn ? c.loggedInState : c.state);
  int holderBefore = c.holder == Holder::kSo ? static_cast<int>(CKU_SO) : c.holder == Holder::kUser ? 1 : -1;
  EXPECT_EQ(LoginState(token, 0), logsIn ? static_cast<int>(CKU_USER) : holderBefore);
  if (logsIn) {
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(login->bytes), login->byteCount), "1234")
      << "the application's nine bytes are never used";
  }
}

// ---- Without a PIN dialog module ----

enum class Action { kLoginWithoutPin, kLoginWithNineBytes, kCreatePublic, kCreatePrivate };

struct NoDialogCase {
  const char* name;
  TokenState token;
  Action action;
  std::string conversation;
  CK_RV result;
  bool loggedIn;
};

void PrintTo(const NoDialogCase& c, std::ostream* os) { *os << c.name; }

const NoDialogCase kNoDialogCases[] = {
  {"LockedPinStillEndsTheLogin", kLocked, Action::kLoginWithoutPin, "SessionInfo TokenInfo", CKR_PIN_LOCKED, false},
  {"LockedPinStillStopsAPublicWrite", kLocked, Action::kCreatePublic, "SessionInfo TokenInfo", CKR_PIN_LOCKED, false},
  {"LockIsStillTestedBeforeThePinPad", kLockedPinPad, Action::kLoginWithoutPin, "SessionInfo TokenInfo", CKR_PIN_LOCKED,
   false},
  {"PinPadStillLogsIn", kPinPad, Action::kLoginWithoutPin, "SessionInfo TokenInfo Login", CKR_OK, true},
  {"PinPadLoginLetsAPrivateWriteThrough", kPinPad, Action::kCreatePrivate, "SessionInfo TokenInfo Login CreateObject",
   CKR_OK, true},
  {"LoginWithoutPinGoesToTheTokenAsGiven", kPlain, Action::kLoginWithoutPin, "SessionInfo TokenInfo Login:7",
   CKR_ARGUMENTS_BAD, false},
  {"LongPinGoesToTheTokenAsGiven", kNinePin, Action::kLoginWithNineBytes, "SessionInfo TokenInfo Login", CKR_OK, true},
  {"PublicWriteGoesToTheToken", kPlain, Action::kCreatePublic, "SessionInfo TokenInfo CreateObject", CKR_OK, false},
  {"PrivateWriteGetsTheTokensVerdict", kPlain, Action::kCreatePrivate, "SessionInfo TokenInfo CreateObject:101",
   CKR_USER_NOT_LOGGED_IN, false},
};

// Ways of having nobody to ask: no module, no export, a table with a NULL entry, or a module that says
// no prompt can be shown in this process. The first four are one case to the step.
struct NobodyToAsk {
  const char* name;
  DialogFile file;
  bool unavailable;  // the dialog is there and answers DLG_UNAVAILABLE
};

void PrintTo(const NobodyToAsk& c, std::ostream* os) { *os << c.name; }

const NobodyToAsk kNobodyToAsk[] = {
  {"NoModule", DialogFile::kNone, false},
  {"NoEntry", DialogFile::kNoEntry, false},
  {"NullPromptEntry", DialogFile::kNullPrompt, false},
  {"NullNoticeEntry", DialogFile::kNullNotice, false},
  {"PromptUnavailable", DialogFile::kFake, true},
};

class LoginStepWithoutDialog : public testing::TestWithParam<std::tuple<NoDialogCase, NobodyToAsk>> {};

INSTANTIATE_TEST_SUITE_P(Cases, LoginStepWithoutDialog,
                         testing::Combine(testing::ValuesIn(kNoDialogCases), testing::ValuesIn(kNobodyToAsk)),
                         [](const testing::TestParamInfo<std::tuple<NoDialogCase, NobodyToAsk>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(LoginStepWithoutDialog, NothingPromptsAndTheRestOfTheStepWorks) {
  const NoDialogCase& c = std::get<0>(GetParam());
  const NobodyToAsk& nobody = std::get<1>(GetParam());
  ScenarioOptions options;
  options.dialog = nobody.file;
  if (options.dialog == DialogFile::kNone) {
    ASSERT_FALSE(IsModuleLoaded(kDialogFileName)) << "a loaded dialog module would answer the wrapper's load";
  }
  Scenario scenario(options);
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();  // the variants that must not be asked still record
  if (dialog != nullptr && nobody.unavailable) {
    AnswerStatus(dialog, DLG_UNAVAILABLE);
  } else if (dialog != nullptr) {
    AnswerPin(dialog, c.token.userPin);
  }
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  ApplyTokenState(token, c.token);
  unsigned mark = token->logCount;

  CK_UTF8CHAR nineBytes[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  DataObjectTemplate publicObject(true, false), privateObject(true, true);
  CK_OBJECT_HANDLE object = 0;
  CK_RV rv = CKR_GENERAL_ERROR;
  switch (c.action) {
    case Action::kLoginWithoutPin:
      rv = scenario.functions()->C_Login(session, CKU_USER, NULL_PTR, 0);
      break;
    case Action::kLoginWithNineBytes:
      rv = scenario.functions()->C_Login(session, CKU_USER, nineBytes, sizeof nineBytes);
      break;
    case Action::kCreatePublic:
      rv = scenario.functions()->C_CreateObject(session, publicObject.attributes(), publicObject.count(), &object);
      break;
    case Action::kCreatePrivate:
      rv = scenario.functions()->C_CreateObject(session, privateObject.attributes(), privateObject.count(), &object);
      break;
  }

  EXPECT_EQ(rv, c.result);
  EXPECT_EQ(Conversation(token, mark, nullptr), c.conversation) << DescribeLog(token);
  EXPECT_EQ(LoginState(token, 0) == static_cast<int>(CKU_USER), c.loggedIn);
  if (dialog != nullptr) {
    // Only a module that can be asked is: once, where the step needs a PIN; a lock is still told.
    bool locked = c.token.triesLeft == 0;
    EXPECT_EQ(PromptCount(dialog), nobody.unavailable && !locked && !c.token.protectedPath ? 1u : 0u);
    EXPECT_EQ(NoticeCount(dialog), nobody.unavailable && locked ? 1u : 0u);
  }
  const FakeCall* login = FindLastCall(token, fn::C_Login);
  if (login != nullptr && !c.token.protectedPath) {
    // Nobody could be asked: the application's own arguments go to the token.
    EXPECT_EQ(login->arguments[1], CKU_USER);
    EXPECT_EQ(login->arguments[2],
              reinterpret_cast<uintptr_t>(c.action == Action::kLoginWithNineBytes ? nineBytes : nullptr));
    EXPECT_EQ(login->arguments[3], c.action == Action::kLoginWithNineBytes ? sizeof nineBytes : 0u);
  }
}

// ---- A PIN that the dialog places inside the step's own buffer ----

struct InsideBufferCase {
  const char* name;
  long offset;  // from the start of the offered buffer; below 0 it starts before the buffer
  CK_ULONG length;
  bool reachesToken;
};

void PrintTo(const InsideBufferCase& c, std::ostream* os) { *os << c.name; }

// A range that runs into the buffer from before it is never passed on: the token would read the step's
// frame. One that ends right before the buffer is outside it; the token's read there is only tried
// without AddressSanitizer, which guards the bytes around the buffer.
const InsideBufferCase kInsideBufferCases[] = {
#if !defined(__SANITIZE_ADDRESS__)
  {"EndingRightBeforeTheBufferIsOutsideIt", -8, 8, true},
#endif
  {"EndingAtTheBuffersEndIsUsed", 240, 16, true},
  {"OneBytePastTheEndFails", 240, 17, false},
  {"LastByteAloneIsUsed", 255, 1, true},
  {"FromTheLastByteTwoFail", 255, 2, false},
  {"EmptyAtTheVeryEndIsUsed", 256, 0, true},
  {"WholeBufferFromItsStartIsUsed", 0, 256, true},
  {"StartingBeforeAndEndingInsideFails", -8, 16, false},
  {"OneByteBeforeAndTheFirstFails", -1, 2, false},
  {"StartingBeforeAndCoveringItFails", -8, 300, false},
};

struct InsideBufferHook {
  long offset;
  CK_ULONG length;
};

DLG_STATUS CK_CALL PointInsideOfferedBuffer(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT* result, DLG_STATUS) {
  const InsideBufferHook* hook = static_cast<const InsideBufferHook*>(context);
  result->pPin = reinterpret_cast<CK_BYTE_PTR>(reinterpret_cast<uintptr_t>(result->pPin) + hook->offset);
  result->ulPinLen = hook->length;
  return DLG_OK;
}

class LoginStepPinInsideBuffer : public testing::TestWithParam<InsideBufferCase> {};

INSTANTIATE_TEST_SUITE_P(Placements, LoginStepPinInsideBuffer, testing::ValuesIn(kInsideBufferCases),
                         [](const testing::TestParamInfo<InsideBufferCase>& info) { return info.param.name; });

// The token module must never read past the step's buffer, wherever in it the dialog says the PIN is.
TEST_P(LoginStepPinInsideBuffer, TokenNeverReadsPastTheBuffer) {
  const InsideBufferCase& c = GetParam();
  Scenario scenario;
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();
  ASSERT_EQ(scenario.Initialize(), CKR_OK);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  InsideBufferHook hook = {c.offset, c.length};
  FakeDialogAnswer* answer = AnswerStatus(dialog, DLG_OK);
  answer->hook = &PointInsideOfferedBuffer;
  answer->hookContext = &hook;
  AnswerCancel(dialog);

  CK_RV rv = scenario.functions()->C_Login(session, CKU_USER, NULL_PTR, 0);

  const FakeCall* login = FindCall(token, fn::C_Login);
  if (!c.reachesToken) {
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(login, nullptr) << DescribeLog(token);
    return;
  }
  ASSERT_NE(login, nullptr) << DescribeLog(token);
  EXPECT_EQ(login->arguments[2], dialog->prompts[0].offeredPin + c.offset);
  EXPECT_EQ(login->arguments[3], c.length);
  EXPECT_EQ(rv, CKR_FUNCTION_CANCELED) << "a wrong PIN asks again, and the second prompt cancels";
}

}  // namespace
