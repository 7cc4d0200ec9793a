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

#include "tests/support/fixtures.h"
#include "tests/support/named_setters.h"
#include "tests/support/triggers.h"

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

// A row of the step's table, written with named setters: Step("Name").Token(kPinPad).Says("...")...
// Unset columns: the plain token, no answers, nothing scripted, CKR_OK, no prompts, no logins, no
// lock notice.
struct StepCase : NamedSetters<StepCase> {
  const char* name;
  TokenState token = kPlain;
  std::vector<Answer> answers;
  std::vector<ScriptedResult> scripted;  // queued on the token just before the trigger
  std::vector<CK_RV> pinPadResults;      // the token's protected-path logins, in order
  std::string conversation;              // the trigger's own pass-on of CreateObject not included
  CK_RV result = CKR_OK;                 // or kTokensOwnVerdict
  std::vector<PromptSeen> prompts;
  std::vector<LoginSeen> logins;
  const char* noticeLabel = nullptr;  // NULL: no lock notice

  StepCase& Token(const TokenState& state) { return Set(token, state); }
  StepCase& Answers(std::vector<Answer> given) { return Set(answers, std::move(given)); }
  StepCase& Scripted(std::vector<ScriptedResult> queued) { return Set(scripted, std::move(queued)); }
  StepCase& PinPad(std::vector<CK_RV> results) { return Set(pinPadResults, std::move(results)); }
  StepCase& Says(std::string line) { return Set(conversation, std::move(line)); }
  StepCase& Ends(CK_RV rv) { return Set(result, rv); }
  StepCase& Prompts(std::vector<PromptSeen> seen) { return Set(prompts, std::move(seen)); }
  StepCase& Logins(std::vector<LoginSeen> seen) { return Set(logins, std::move(seen)); }
  StepCase& Notice(const char* label) { return Set(noticeLabel, label); }
};

StepCase Step(const char* name) {
  StepCase c;
  c.name = name;
  return c;
}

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

// The token answers the first, right PIN with rv: only a wrong PIN is asked for again.
StepCase AskedAgainAfter(const char* name, CK_RV rv) {
  return Step(name)
    .Answers({Typed("1234"), Typed("1234")})
    .Scripted({{fn::C_Login, rv}})
    .Says(kAskedOnce + " Login" + ResultSuffix(rv) + " TokenInfo Prompt Login")
    .Prompts({kFirstPrompt, kAgain})
    .Logins({FromBuffer("1234"), FromBuffer("1234")});
}

StepCase EndsAtOnceAfter(const char* name, CK_RV rv) {
  return Step(name)
    .Answers({Typed("1234"), Typed("1234")})
    .Scripted({{fn::C_Login, rv}})
    .Says(kAskedOnce + " Login" + ResultSuffix(rv))
    .Ends(rv)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")});
}

const std::vector<StepCase> kStepCases = {
  // The typed PIN and its attempts.
  Step("RightPinLogsIn")
    .Answers({Typed("1234")})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")}),
  Step("WrongThenRightAsksAgainWithTheNewWarnings")
    .Answers({Typed("9999"), Typed("1234")})
    .Says(kWrongThenAsked + " Login")
    .Prompts({kFirstPrompt, kAgainCountLow})
    .Logins({FromBuffer("9999"), FromBuffer("1234")}),
  Step("FinalTryIsFlaggedAfterTwoWrongPins")
    .Answers({Typed("9999"), Typed("5555"), Typed("1234")})
    .Says(kWrongThenAsked + " Login:A0 TokenInfo Prompt Login")
    .Prompts({kFirstPrompt, kAgainCountLow, kAgainFinalTry})
    .Logins({FromBuffer("9999"), FromBuffer("5555"), FromBuffer("1234")}),
  Step("WrongFinalTryLocksAndTheNextAttemptOnlyNotifies")
    .Token(kOneTryLeft)
    .Answers({Typed("9999"), Typed("1234")})
    .Says("SessionInfo TokenInfo Prompt Login:A0 TokenInfo Notice")
    .Ends(CKR_PIN_LOCKED)
    .Prompts({{1, 0, 1, kFirstLabel}})
    .Logins({FromBuffer("9999")})
    .Notice(kFirstLabel),
  Step("MinAndMaxPinLengthGoInTheirOwnFields")
    .Token(kFourToEight)
    .Answers({Typed("1234")})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")}),
  Step("TokenWithoutLoginRequiredGoesThroughTheSameSteps")
    .Token(kLoginNotRequired)
    .Answers({Typed("1234")})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")}),
  Step("TypedPinsAreNotCappedAtTenAttempts")
    .Token(kManyTries)
    .Answers(ElevenWrongThenRight())
    .Says("SessionInfo TokenInfo Prompt" + Repeat(" Login:A0 TokenInfo Prompt", 11) + " Login")
    .Prompts(FirstThenAgainCountLow(12))
    .Logins(ElevenWrongThenRightLogins()),
  Step("EveryAttemptSeesTheCurrentLabel")
    .Answers({Typed("9999", Hook::kRelabel), Status(DLG_CANCELLED)})
    .Says(kWrongThenAsked)
    .Ends(CKR_FUNCTION_CANCELED)
    .Prompts({kFirstPrompt, {0, 0, 0, kSecondLabel}})
    .Logins({FromBuffer("9999")}),

  // Locks, and the PIN pad.
  Step("LockedPinNotifiesWithoutPromptOrLogin")
    .Token(kLocked)
    .Answers({Typed("1234")})
    .Says("SessionInfo TokenInfo Notice")
    .Ends(CKR_PIN_LOCKED)
    .Notice(kFirstLabel),
  Step("LockIsTestedBeforeThePinPad")
    .Token(kLockedPinPad)
    .Answers({Typed("1234")})
    .Says("SessionInfo TokenInfo Notice")
    .Ends(CKR_PIN_LOCKED)
    .Notice(kFirstLabel),
  Step("LockNoticeCarriesThatAttemptsLabel")
    .Token(kOneTryLeft)
    .Answers({Typed("9999", Hook::kRelabel)})
    .Says("SessionInfo TokenInfo Prompt Login:A0 TokenInfo Notice")
    .Ends(CKR_PIN_LOCKED)
    .Prompts({{1, 0, 1, kFirstLabel}})
    .Logins({FromBuffer("9999")})
    .Notice(kSecondLabel),
  Step("LoginReportingLockNotifies")
    .Answers({Typed("1234"), Typed("1234")})
    .Scripted({{fn::C_Login, CKR_PIN_LOCKED}})
    .Says("SessionInfo TokenInfo Prompt Login:A4 Notice")
    .Ends(CKR_PIN_LOCKED)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")})
    .Notice(kFirstLabel),
  Step("PinPadLogsInWithoutPrompt")
    .Token(kPinPad)
    .Answers({Typed("1234")})
    .Says("SessionInfo TokenInfo Login")
    .Logins({kPinPadLogin}),
  Step("PinPadIsTriedAgainAfterAWrongEntry")
    .Token(kPinPad)
    .PinPad({CKR_PIN_INCORRECT, CKR_OK})
    .Says("SessionInfo TokenInfo Login:A0 TokenInfo Login")
    .Logins({kPinPadLogin, kPinPadLogin}),
  Step("PinPadCancelEndsWithoutNotice")
    .Token(kPinPad)
    .PinPad({CKR_FUNCTION_CANCELED})
    .Says("SessionInfo TokenInfo Login:50")
    .Ends(CKR_FUNCTION_CANCELED)
    .Logins({kPinPadLogin}),
  Step("PinPadLockNotifies")
    .Token(kPinPad)
    .PinPad({CKR_PIN_LOCKED})
    .Says("SessionInfo TokenInfo Login:A4 Notice")
    .Ends(CKR_PIN_LOCKED)
    .Logins({kPinPadLogin})
    .Notice(kFirstLabel),
  Step("PinPadStopsWithTheTenthWrongEntry")
    .Token(kManyTriesPinPad)
    .PinPad(std::vector<CK_RV>(11, CKR_PIN_INCORRECT))
    .Says(kTenPinPadAttempts + ":A0")
    .Ends(CKR_PIN_INCORRECT)
    .Logins(kTenPinPadLogins),
  Step("PinPadTenthAttemptMayStillSucceed")
    .Token(kManyTriesPinPad)
    .PinPad(NineFailuresThenOk())
    .Says(kTenPinPadAttempts)
    .Logins(kTenPinPadLogins),
  Step("PinPadDeviceErrorEndsAtOnce")
    .Token(kPinPad)
    .PinPad({CKR_DEVICE_ERROR, CKR_OK})
    .Says("SessionInfo TokenInfo Login:30")
    .Ends(CKR_DEVICE_ERROR)
    .Logins({kPinPadLogin}),

  // The prompt's own exits.
  Step("CancelledPromptEndsWithoutLogin")
    .Answers({Status(DLG_CANCELLED)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_CANCELED)
    .Prompts({kFirstPrompt}),
  Step("FailedPromptEndsWithoutLogin")
    .Answers({Status(1)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("StatusNextToCancelIsAFailure")
    .Answers({Status(DLG_CANCELLED + 1)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("CancelAfterAWrongPin")
    .Answers({Typed("9999"), Status(DLG_CANCELLED)})
    .Says(kWrongThenAsked)
    .Ends(CKR_FUNCTION_CANCELED)
    .Prompts({kFirstPrompt, kAgainCountLow})
    .Logins({FromBuffer("9999")}),
  Step("StatusNextToUnavailableIsAFailure")
    .Answers({Status(DLG_UNAVAILABLE + 1)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),

  // Nobody can answer a prompt in this process: as without a PIN dialog module, the call goes on.
  Step("UnavailablePromptLeavesTheCallToTheToken")
    .Answers({Status(DLG_UNAVAILABLE)})
    .Says(kAskedOnce)
    .Ends(kTokensOwnVerdict)
    .Prompts({kFirstPrompt}),
  Step("UnavailableOnALaterAttemptLeavesTheCallToTheToken")
    .Answers({Typed("9999"), Status(DLG_UNAVAILABLE)})
    .Says(kWrongThenAsked)
    .Ends(kTokensOwnVerdict)
    .Prompts({kFirstPrompt, kAgainCountLow})
    .Logins({FromBuffer("9999")}),

  // Where the PIN lies, and how long it may be.
  Step("PinInTheDialogsOwnMemoryIsPassedAsIs")
    .Token(kSixDigitPin)
    .Answers({OwnMemory("246813")})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromDialog("246813")}),
  Step("AfterAPinInOwnMemoryTheStepsBufferIsOfferedAgain")
    .Answers({OwnMemory("9999"), Typed("1234")})
    .Says(kWrongThenAsked + " Login")
    .Prompts({kFirstPrompt, kAgainCountLow})
    .Logins({FromDialog("9999"), FromBuffer("1234")}),
  Step("EmptyPinGoesToTheTokenAsTheBufferAndZero")
    .Answers({Typed(""), Status(DLG_CANCELLED)})
    .Says("SessionInfo TokenInfo Prompt Login:A2 TokenInfo Prompt")
    .Ends(CKR_FUNCTION_CANCELED)
    .Prompts({kFirstPrompt, kAgain})
    .Logins({FromBuffer("")}),
  Step("ThirtyTwoBytePinInTheBufferIsUsed")
    .Token(kPin32Token)
    .Answers({Typed(kPin32)})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer(kPin32)}),
  Step("FortyBytePinInTheBufferIsUsed")
    .Token(kPin40Token)
    .Answers({Typed(kPin40)})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer(kPin40)}),
  Step("PinFillingTheBufferIsUsed")
    .Token(kPin256Token)
    .Answers({Typed(kPin256.c_str())})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer(kPin256.c_str())}),
  Step("LengthPastTheBufferFailsWithoutLogin")
    .Answers({OfferedWithLength("1234", kStepBuffer + 1)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("HugeLengthInTheBufferFailsWithoutLogin")
    .Answers({OfferedWithLength("1234", 0xFFFFFFFFUL)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("NullPinWithALengthFailsWithoutLogin")
    .Answers({NullWithLength(4)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("NullPinWithZeroLengthGoesToTheToken")
    .Answers({NullWithLength(0), Status(DLG_CANCELLED)})
    .Says("SessionInfo TokenInfo Prompt Login:7")
    .Ends(CKR_ARGUMENTS_BAD)
    .Prompts({kFirstPrompt})
    .Logins({kNullLogin}),
  Step("LongPinInTheDialogsOwnMemoryIsUsed")
    .Token(kPin40Token)
    .Answers({OwnMemory(kPin40)})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromDialog(kPin40)}),
  Step("PinOfTheBuffersSizeInTheDialogsOwnMemoryIsUsed")
    .Token(kPin256Token)
    .Answers({OwnMemory(kPin256.c_str())})
    .Says(kLoggedInFirstTime)
    .Prompts({kFirstPrompt})
    .Logins({FromDialog(kPin256.c_str())}),
  Step("PinInTheDialogsOwnMemoryLongerThanTheBufferFails")
    .Answers({ElsewhereWithLength(kStepBuffer + 1)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("GibibytePinInTheDialogsOwnMemoryFails")
    .Answers({ElsewhereWithLength(1UL << 30)})
    .Says(kAskedOnce)
    .Ends(CKR_FUNCTION_FAILED)
    .Prompts({kFirstPrompt}),
  Step("BufferIsWipedAfterEveryLogin")
    .Token(kPin256Token)
    .Answers({Typed(kWrongPin256.c_str()), Status(DLG_CANCELLED, Hook::kReadOfferedBuffer)})
    .Says(kWrongThenAsked)
    .Ends(CKR_FUNCTION_CANCELED)
    .Prompts({kFirstPrompt, kAgainCountLow})
    .Logins({FromBuffer(kWrongPin256.c_str())}),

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
  Step("AnotherThreadsLoginMeansDone")
    .Answers({Typed("1234", Hook::kLogInElsewhere), Typed("1234")})
    .Says("SessionInfo TokenInfo Prompt Login:100")
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("1234")}),

  // Reading the session and the token.
  Step("SessionInfoFailingEndsAtOnce")
    .Answers({Typed("1234")})
    .Scripted({{fn::C_GetSessionInfo, CKR_DEVICE_ERROR}})
    .Says("SessionInfo:30")
    .Ends(CKR_DEVICE_ERROR),
  Step("TokenInfoFailingFirstEndsBeforeAnyPrompt")
    .Answers({Typed("1234")})
    .Scripted({{fn::C_GetTokenInfo, CKR_TOKEN_NOT_PRESENT}})
    .Says("SessionInfo TokenInfo:E0")
    .Ends(CKR_TOKEN_NOT_PRESENT),
  Step("TokenInfoFailingBetweenAttemptsWinsOverTheLoginResult")
    .Answers({Typed("9999", Hook::kRemoveToken), Typed("1234")})
    .Says("SessionInfo TokenInfo Prompt Login:A0 TokenInfo:E0")
    .Ends(CKR_TOKEN_NOT_PRESENT)
    .Prompts({kFirstPrompt})
    .Logins({FromBuffer("9999")}),

};

class LoginStep : public SessionTest<testing::TestWithParam<std::tuple<StepCase, TriggerArgs>>> {};

// The two triggers an application meets first: C_Login without a PIN, and a private token object.
INSTANTIATE_TEST_SUITE_P(Cases, LoginStep,
                         testing::Combine(testing::ValuesIn(kStepCases),
                                          testing::Values(kLoginWithoutPin, kCreateObject)),
                         [](const testing::TestParamInfo<std::tuple<StepCase, TriggerArgs>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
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
  const TriggerArgs& trigger = std::get<1>(GetParam());
  ApplyTokenState(token, c.token);
  HookContext hooks{token};
  for (const Answer& answer : c.answers) AddScriptedAnswer(dialog, answer, &hooks);
  for (const ScriptedResult& scripted : c.scripted) PushResult(token, scripted.function, scripted.rv);
  for (CK_RV rv : c.pinPadResults) PushProtectedLoginResult(token, 0, rv);
  unsigned mark = token->logCount;
  unsigned objectsBefore = token->tokens[0].objectCount;

  CK_RV rv = TriggerCall(trigger).Run(f, session);

  std::string expected = c.conversation;
  std::vector<LoginSeen> logins = c.logins;
  if (c.result == kTokensOwnVerdict) {
    if (trigger.IsLogin()) {
      EXPECT_CKR(rv, CKR_ARGUMENTS_BAD);
      expected += " Login:7";
      logins.push_back(kNullLogin);
    } else {
      EXPECT_CKR(rv, CKR_USER_NOT_LOGGED_IN);
      expected += " CreateObject:101";
    }
  } else {
    EXPECT_CKR(rv, c.result);
    if (!trigger.IsLogin() && c.result == CKR_OK) expected += " CreateObject";
  }
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  EXPECT_EQ(LoginState(token, 0) == static_cast<int>(CKU_USER), c.result == CKR_OK);
  if (!trigger.IsLogin()) {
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
class LoginStepCalls : public SessionTest<> {};

TEST_F(LoginStepCalls, KeepNothingBetweenCalls) {
  AnswerPin(dialog, "9999");
  AnswerCancel(dialog);
  AnswerPin(dialog, "1234");
  EXPECT_CKR(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
  EXPECT_CKR(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_OK);
  ASSERT_EQ(PromptCount(dialog), 3u);
  EXPECT_EQ(dialog->prompts[1].firstAttempt, 0);
  EXPECT_EQ(dialog->prompts[2].firstAttempt, 1);
  ASSERT_CKR(f->C_Logout(session), CKR_OK);

  token->tokens[0].protectedPath = true;
  for (int i = 0; i < 5; ++i) PushProtectedLoginResult(token, 0, CKR_PIN_INVALID);
  PushProtectedLoginResult(token, 0, CKR_FUNCTION_CANCELED);
  for (int i = 0; i < 9; ++i) PushProtectedLoginResult(token, 0, CKR_PIN_INVALID);
  PushProtectedLoginResult(token, 0, CKR_OK);
  unsigned loginsBefore = CountCalls(token, fn::C_Login);
  EXPECT_CKR(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
  EXPECT_CKR(f->C_Login(session, CKU_USER, NULL_PTR, 0), CKR_OK) << "the second call got fewer than ten attempts";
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

// What the prompt and the lock notice show for a token with these 32 label bytes.
template <typename Case>
class LabelShownTest : public SessionTest<testing::TestWithParam<Case>> {
 protected:
  void ExpectLabelShown(const std::string& bytes, const std::string& shown) {
    FakeTokenControl* token = this->token;
    FakeDialogControl* dialog = this->dialog;
    ASSERT_EQ(bytes.size(), 32u);
    CK_UTF8CHAR label[32];
    memcpy(label, bytes.data(), sizeof label);
    SetTokenLabelBytes(token, 0, label);
    AnswerCancel(dialog);
    EXPECT_CKR(this->f->C_Login(this->session, CKU_USER, NULL_PTR, 0), CKR_FUNCTION_CANCELED);
    token->tokens[0].triesLeft = 0;
    EXPECT_CKR(this->f->C_Login(this->session, CKU_USER, NULL_PTR, 0), CKR_PIN_LOCKED);

    ASSERT_EQ(PromptCount(dialog), 1u);
    EXPECT_EQ(std::string(dialog->prompts[0].label, dialog->prompts[0].labelLength), shown);
    ASSERT_EQ(NoticeCount(dialog), 1u);
    EXPECT_EQ(std::string(dialog->notices[0].label, dialog->notices[0].labelLength), shown);
  }
};

class LoginStepLabel : public LabelShownTest<LabelCase> {};

INSTANTIATE_TEST_SUITE_P(Labels, LoginStepLabel, testing::ValuesIn(kLabelCases),
                         [](const testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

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

struct CodePageCase {
  const char* name;
  int codePage;
  std::string bytes;
  std::string shown;
};

void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.name; }

const CodePageCase kCodePageCases[] = {
  {"SingleByteCodePageTrailingBlankGoes", 1252, Padded("Fake\x82\x20"), "Fake\x82"},
  {"LeadByteAndBlankStay", 932, Padded("Fake\x82\x20"), "Fake\x82\x20"},
  {"TwoDoubleByteCharactersStay", 932, Padded("Fake\x82\x20\x82\x20"), "Fake\x82\x20\x82\x20"},
  {"DoubleByteCharacterInTheLastTwoBytesStays", 932, Padded("Fake").substr(0, 30) + "\x82\x20",
   Padded("Fake").substr(0, 30) + "\x82\x20"},
  {"SingleByteCharacterThenBlankGoes", 932, Padded("Fake\xB1\x20"), "Fake\xB1"},
};

class LoginStepCodePage : public LabelShownTest<CodePageCase> {};

INSTANTIATE_TEST_SUITE_P(CodePages, LoginStepCodePage, testing::ValuesIn(kCodePageCases),
                         [](const testing::TestParamInfo<CodePageCase>& info) { return info.param.name; });

TEST_P(LoginStepCodePage, DoubleByteCharacterWhoseSecondByteIsABlankStays) {
  const CodePageCase& c = GetParam();
  ScopedMultibyteCodePage codePage(c.codePage);
  ASSERT_TRUE(codePage.set());
  ASSERT_EQ(_getmbcp(), c.codePage);
  ASSERT_EQ(_ismbblead(0x82) != 0, c.codePage == 932) << "this program's own msvcrt does not take the code page";
  ExpectLabelShown(c.bytes, c.shown);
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

// Rows: PublicSession(...) for one the step logs in on C_Login (AlsoForWrites(...): on the object
// writes too), LoggedInBy(...) for one somebody already holds, ReportedAs(...) for a read/write
// session the token reports in a state we do not know. Only a public session changes state.
ScopeCase PublicSession(const char* name, CK_FLAGS flags, CK_STATE state, CK_STATE loggedInState) {
  return {name, flags, Holder::kNobody, state, true, false, loggedInState};
}

ScopeCase LoggedInBy(const char* name, CK_FLAGS flags, Holder holder, CK_STATE state) {
  return {name, flags, holder, state, false, false, state};
}

ScopeCase ReportedAs(const char* name, CK_STATE state) {
  return {name, kRwSession, Holder::kNobody, state, false, false, state};
}

ScopeCase AlsoForWrites(ScopeCase c) {
  c.writesLogIn = true;
  return c;
}

const ScopeCase kScopeCases[] = {
  AlsoForWrites(PublicSession("ReadWritePublic", kRwSession, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS)),
  PublicSession("ReadOnlyPublic", kRoSession, CKS_RO_PUBLIC_SESSION, CKS_RO_USER_FUNCTIONS),
  LoggedInBy("ReadOnlyUser", kRoSession, Holder::kUser, CKS_RO_USER_FUNCTIONS),
  LoggedInBy("ReadWriteUser", kRwSession, Holder::kUser, CKS_RW_USER_FUNCTIONS),
  LoggedInBy("ReadWriteSecurityOfficer", kRwSession, Holder::kSo, CKS_RW_SO_FUNCTIONS),
  ReportedAs("UnknownStateFive", 5),
  ReportedAs("UnknownStateAllBits", 0xFFFFFFFFUL),
};

class LoginStepScope : public SessionTest<testing::TestWithParam<std::tuple<ScopeCase, TriggerArgs>>> {
 protected:
  CK_FLAGS SessionFlags() const override { return std::get<0>(GetParam()).flags; }
};

// The object writes go to a public session object; the relabel and the destroy work on one.
INSTANTIATE_TEST_SUITE_P(States, LoginStepScope,
                         testing::Combine(testing::ValuesIn(kScopeCases),
                                          testing::Values(kLoginWithoutPin, kLoginWithNineBytes, Creating(false, false),
                                                          kDestroyObject, kSetAttributeValue)),
                         [](const testing::TestParamInfo<std::tuple<ScopeCase, TriggerArgs>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// C_Login logs in any public session, so that its CKR_OK never leaves the session public; the object
// writes log in only a read/write public one. A logged-in session costs one C_GetSessionInfo; on the
// security officer's session C_Login is the token's to answer.
TEST_P(LoginStepScope, OnlyPublicSessionsOfTheTriggersKindAreLoggedIn) {
  const ScopeCase& c = std::get<0>(GetParam());
  const TriggerArgs& trigger = std::get<1>(GetParam());
  bool logsIn = trigger.IsLogin() ? c.loginLogsIn : c.writesLogIn;
  CK_FUNCTION_LIST* direct = token->primaryTable;
  // The set-up goes straight to the token, so that only the case's call meets the wrapper.
  if (c.holder == Holder::kUser) {
    ASSERT_CKR(LogIn(direct, session, CKU_USER), CKR_OK);
  } else if (c.holder == Holder::kSo) {
    ASSERT_CKR(LogIn(direct, session, CKU_SO), CKR_OK);
  }
  DataObjectTemplate sessionObject(false, false, "scope object");
  CK_OBJECT_HANDLE object = 0;
  ASSERT_CKR(direct->C_CreateObject(session, sessionObject.attributes(), sessionObject.count(), &object), CKR_OK);
  if (!IsStandardState(c.state)) {
    FakeTokenLock lock(token);
    token->reportSessionState = true;
    token->reportedSessionState = c.state;
  }
  CK_SESSION_INFO info = {};
  ASSERT_CKR(direct->C_GetSessionInfo(session, &info), CKR_OK);
  ASSERT_EQ(info.state, c.state);
  AnswerPin(dialog, "1234");
  unsigned mark = token->logCount;

  TriggerCall call(trigger, object);
  CK_RV rv = call.Run(f, session);

  std::string write = trigger.IsLogin() ? "" : std::string(" ") + trigger.name;
  std::string expected = (logsIn ? kLoggedInFirstTime : std::string("SessionInfo")) + write;
  CK_RV expectedRv = CKR_OK;
  const FakeCall* login = FindLastCall(token, fn::C_Login);
  if (trigger.IsLogin() && (c.holder == Holder::kSo || !IsStandardState(c.state))) {
    // A user login on the officer's session, or on one in a state we do not know, goes to the token as
    // the application gave it: our CKR_OK would claim a user login that did not happen.
    ASSERT_NE(login, nullptr) << DescribeLog(token);
    bool nine = trigger.pin != nullptr;
    EXPECT_EQ(login->arguments[1], CKU_USER);
    EXPECT_EQ(login->arguments[2], reinterpret_cast<uintptr_t>(call.pin()));
    EXPECT_EQ(login->arguments[3], nine ? 9u : 0u);
    expectedRv = c.holder == Holder::kSo ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN
                 : nine                  ? CKR_PIN_INCORRECT
                                         : CKR_ARGUMENTS_BAD;
    expected = "SessionInfo Login" + ResultSuffix(expectedRv);
  }
  EXPECT_CKR(rv, expectedRv);
  EXPECT_EQ(Conversation(token, mark, dialog), expected) << DescribeLog(token);
  ASSERT_CKR(direct->C_GetSessionInfo(session, &info), CKR_OK);
  EXPECT_EQ(info.state, logsIn ? c.loggedInState : c.state);
  int holderBefore = c.holder == Holder::kSo ? static_cast<int>(CKU_SO) : c.holder == Holder::kUser ? 1 : -1;
  EXPECT_EQ(LoginState(token, 0), logsIn ? static_cast<int>(CKU_USER) : holderBefore);
  if (logsIn) {
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(login->bytes), login->byteCount), "1234")
      << "the application's nine bytes are never used";
  }
}

// ---- Nobody to ask: the step goes on without a prompt ----

// Ways of having nobody to ask: no module, no export, a table with a NULL entry, or a module that says
// no prompt can be shown in this process (it answers DLG_UNAVAILABLE). The first four are one case to
// the step.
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

// A row, written with named setters: Nobody("Name", kPlain, kLoginWithoutPin).Ends(...).Says(...).
// Unset columns: CKR_OK, not logged in, no object made or gone, the conversation not compared, a
// destroy or relabel on the public object, and no run on the token alone.
struct NobodyCase : NamedSetters<NobodyCase> {
  const char* name;
  TokenState token;
  TriggerArgs trigger;
  CK_RV result = CKR_OK;
  bool loggedIn = false;
  int objectChange = 0;
  std::string conversation;  // from the trigger on; "" is not compared
  bool onPrivateObject = false;
  // The token alone gives the same result, objects, login and C_Login arguments.
  bool asDirect = false;

  NobodyCase& Ends(CK_RV rv) { return Set(result, rv); }
  NobodyCase& LogsIn() { return Set(loggedIn, true); }
  NobodyCase& Objects(int change) { return Set(objectChange, change); }
  NobodyCase& Says(std::string line) { return Set(conversation, std::move(line)); }
  NobodyCase& OnPrivateObject() { return Set(onPrivateObject, true); }
  NobodyCase& AsDirect() { return Set(asDirect, true); }
};

NobodyCase Nobody(const char* name, const TokenState& token, const TriggerArgs& trigger) {
  NobodyCase c;
  c.name = name;
  c.token = token;
  c.trigger = trigger;
  return c;
}

void PrintTo(const NobodyCase& c, std::ostream* os) { *os << c.name; }

const TokenState kFourDigitPin = {false, 3, 3, 4, 16, "2468", 0};

const NobodyCase kNobodyCases[] = {
  // What is left of the step: the lock and the PIN pad.
  Nobody("LockedPinStillEndsTheLogin", kLocked, kLoginWithoutPin).Says("SessionInfo TokenInfo").Ends(CKR_PIN_LOCKED),
  Nobody("LockedPinStillStopsAPublicWrite", kLocked, Creating(true, false))
    .Says("SessionInfo TokenInfo")
    .Ends(CKR_PIN_LOCKED),
  Nobody("LockIsStillTestedBeforeThePinPad", kLockedPinPad, kLoginWithoutPin)
    .Says("SessionInfo TokenInfo")
    .Ends(CKR_PIN_LOCKED),
  Nobody("PinPadStillLogsIn", kPinPad, kLoginWithoutPin).Says("SessionInfo TokenInfo Login").LogsIn(),
  Nobody("PinPadLoginLetsAPrivateWriteThrough", kPinPad, Creating(true, true))
    .Says("SessionInfo TokenInfo Login CreateObject")
    .LogsIn()
    .Objects(1),
  Nobody("LoginWithoutPinGoesToTheTokenAsGiven", kPlain, kLoginWithoutPin)
    .Says("SessionInfo TokenInfo Login:7")
    .Ends(CKR_ARGUMENTS_BAD),
  Nobody("LongPinGoesToTheTokenAsGiven", kNinePin, kLoginWithNineBytes).Says("SessionInfo TokenInfo Login").LogsIn(),
  Nobody("PublicWriteGoesToTheToken", kPlain, Creating(true, false))
    .Says("SessionInfo TokenInfo CreateObject")
    .Objects(1),
  Nobody("PrivateWriteGetsTheTokensVerdict", kPlain, Creating(true, true))
    .Says("SessionInfo TokenInfo CreateObject:101")
    .Ends(CKR_USER_NOT_LOGGED_IN),

  // The wrapper answers as the token alone does; the token's PIN is nine bytes.
  Nobody("PublicTokenObjectIsWritten", kNinePin, Creating(true, false)).Objects(1).AsDirect(),
  Nobody("PrivateTokenObjectIsRefused", kNinePin, Creating(true, true)).Ends(CKR_USER_NOT_LOGGED_IN).AsDirect(),
  Nobody("PrivateSessionObjectIsRefused", kNinePin, Creating(false, true)).Ends(CKR_USER_NOT_LOGGED_IN).AsDirect(),
  Nobody("PublicObjectIsDestroyed", kNinePin, kDestroyObject).Objects(-1).AsDirect(),
  Nobody("PrivateObjectIsNotDestroyed", kNinePin, kDestroyObject)
    .OnPrivateObject()
    .Ends(CKR_USER_NOT_LOGGED_IN)
    .AsDirect(),
  Nobody("PublicObjectIsRelabelled", kNinePin, kSetAttributeValue).AsDirect(),
  Nobody("PublicObjectIsNotMadePrivate", kNinePin, MakingPrivate()).Ends(CKR_USER_NOT_LOGGED_IN).AsDirect(),
  Nobody("LoginWithoutPin", kNinePin, kLoginWithoutPin).Ends(CKR_ARGUMENTS_BAD).AsDirect(),
  Nobody("LoginWithNullAndALength", kNinePin, LoginWith("NullAndLength", CKU_USER, nullptr, 9))
    .Ends(CKR_ARGUMENTS_BAD)
    .AsDirect(),
  Nobody("LoginWithTheRightNineBytes", kNinePin, kLoginWithNineBytes).LogsIn().AsDirect(),
  Nobody("LoginWithWrongNineBytes", kNinePin, LoginWith("WrongNineBytes", CKU_USER, "987654321", 9))
    .Ends(CKR_PIN_INCORRECT)
    .AsDirect(),
  Nobody("LoginWithTwentyBytes", kNinePin, LoginWith("TwentyBytes", CKU_USER, "12345678901234567890", 20))
    .Ends(CKR_PIN_LEN_RANGE)
    .AsDirect(),
  Nobody("LoginWithAShortPin", kFourDigitPin, LoginWith("ShortPin", CKU_USER, "2468", 4)).LogsIn().AsDirect(),
  Nobody("SoLoginWithoutPin", kNinePin, LoginWith("SoWithoutPin", CKU_SO, nullptr, 0))
    .Ends(CKR_ARGUMENTS_BAD)
    .AsDirect(),
};

// What a run left, with the buffer of the token's last C_Login as an offset (1 = the application's).
struct NobodyOutcome {
  CK_RV result = CKR_GENERAL_ERROR;
  int objectChange = 0;
  int loginState = -2;
  std::vector<uintptr_t> loginArguments;
  std::string loginBytes;
};

// Runs the row on a fresh read/write session of the route, with a public and a private token object
// in place. On the wrapper route the dialog that is there is asked only where it says nobody is (and
// then once, where the step needs a PIN), and a lock is still told.
NobodyOutcome RunWithNobody(const NobodyCase& c, Route route, const NobodyToAsk& nobody) {
  ScenarioOptions options;
  options.route = route;
  options.dialog = nobody.file;
  Scenario scenario(options);
  FakeTokenControl* token = scenario.token();
  FakeDialogControl* dialog = scenario.dialog();  // the variants that must not be asked still record
  if (dialog != nullptr && nobody.unavailable) {
    AnswerStatus(dialog, DLG_UNAVAILABLE);
  } else if (dialog != nullptr) {
    AnswerPin(dialog, c.token.userPin);
  }
  NobodyOutcome outcome;
  EXPECT_CKR(scenario.Initialize(), CKR_OK);
  CK_OBJECT_HANDLE publicObject = MakeTokenObject(token, false);
  CK_OBJECT_HANDLE privateObject = MakeTokenObject(token, true);
  CK_SESSION_HANDLE session = scenario.OpenSession(kSlotOne, kRwSession);
  ApplyTokenState(token, c.token);
  unsigned objectsBefore = token->tokens[0].objectCount;
  unsigned mark = token->logCount;

  TriggerCall call(c.trigger, c.onPrivateObject ? privateObject : publicObject);
  outcome.result = call.Run(scenario.functions(), session);

  outcome.objectChange = static_cast<int>(token->tokens[0].objectCount) - static_cast<int>(objectsBefore);
  outcome.loginState = LoginState(token, 0);
  const FakeCall* login = nullptr;  // the trigger's own, not the set-up's
  for (unsigned i = mark; i < token->logCount; ++i) {
    if (token->log[i].index == fn::C_Login && token->log[i].arguments[0] == session) login = &token->log[i];
  }
  if (login != nullptr) {
    uintptr_t pin = reinterpret_cast<uintptr_t>(call.pin());
    uintptr_t buffer = login->arguments[2] == 0 ? 0 : login->arguments[2] - pin + 1;
    outcome.loginArguments = {login->arguments[1], buffer, login->arguments[3]};
    outcome.loginBytes.assign(reinterpret_cast<const char*>(login->bytes), login->byteCount);
  }
  if (route == Route::kDirect) return outcome;

  if (!c.conversation.empty()) {
    EXPECT_EQ(Conversation(token, mark, nullptr), c.conversation) << DescribeLog(token);
  }
  if (dialog != nullptr) {
    bool locked = c.token.triesLeft == 0;
    bool stepAsks =
      !c.trigger.IsLogin() || (c.trigger.userType == CKU_USER && (c.trigger.pin == nullptr || c.trigger.pinLength > 8));
    EXPECT_EQ(PromptCount(dialog), nobody.unavailable && stepAsks && !locked && !c.token.protectedPath ? 1u : 0u);
    EXPECT_EQ(NoticeCount(dialog), nobody.unavailable && locked ? 1u : 0u);
  }
  if (login != nullptr && !c.token.protectedPath) {
    // Nobody could be asked: the application's own arguments go to the token.
    EXPECT_EQ(login->arguments[1], c.trigger.IsLogin() ? c.trigger.userType : CKU_USER);
    EXPECT_EQ(login->arguments[2], reinterpret_cast<uintptr_t>(call.pin()));
    EXPECT_EQ(login->arguments[3], c.trigger.pinLength);
  }
  return outcome;
}

class WithoutDialog : public testing::TestWithParam<std::tuple<NobodyCase, NobodyToAsk>> {};

INSTANTIATE_TEST_SUITE_P(Cases, WithoutDialog,
                         testing::Combine(testing::ValuesIn(kNobodyCases), testing::ValuesIn(kNobodyToAsk)),
                         [](const testing::TestParamInfo<std::tuple<NobodyCase, NobodyToAsk>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST_P(WithoutDialog, NothingPromptsAndTheTokenGivesItsOwnVerdict) {
  const NobodyCase& c = std::get<0>(GetParam());
  const NobodyToAsk& nobody = std::get<1>(GetParam());
  if (nobody.file == DialogFile::kNone) {
    ASSERT_FALSE(IsModuleLoaded(kDialogFileName)) << "a loaded dialog module would answer the wrapper's load";
  }
  NobodyOutcome wrapped = RunWithNobody(c, Route::kWrapper, nobody);

  EXPECT_CKR(wrapped.result, c.result);
  EXPECT_EQ(wrapped.objectChange, c.objectChange);
  EXPECT_EQ(wrapped.loginState, c.loggedIn ? static_cast<int>(CKU_USER) : -1);
  if (!c.asDirect) return;
  NobodyOutcome direct = RunWithNobody(c, Route::kDirect, kNobodyToAsk[0]);
  EXPECT_CKR(direct.result, wrapped.result);
  EXPECT_EQ(direct.objectChange, wrapped.objectChange);
  EXPECT_EQ(direct.loginState, wrapped.loginState);
  EXPECT_EQ(wrapped.loginArguments, direct.loginArguments) << "user type, buffer (1 = the application's), length";
  EXPECT_EQ(wrapped.loginBytes, direct.loginBytes);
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

class LoginStepPinInsideBuffer : public SessionTest<testing::TestWithParam<InsideBufferCase>> {};

INSTANTIATE_TEST_SUITE_P(Placements, LoginStepPinInsideBuffer, testing::ValuesIn(kInsideBufferCases),
                         [](const testing::TestParamInfo<InsideBufferCase>& info) { return info.param.name; });

// The token module must never read past the step's buffer, wherever in it the dialog says the PIN is.
TEST_P(LoginStepPinInsideBuffer, TokenNeverReadsPastTheBuffer) {
  const InsideBufferCase& c = GetParam();
  InsideBufferHook hook = {c.offset, c.length};
  FakeDialogAnswer* answer = AnswerStatus(dialog, DLG_OK);
  answer->hook = &PointInsideOfferedBuffer;
  answer->hookContext = &hook;
  AnswerCancel(dialog);

  CK_RV rv = f->C_Login(session, CKU_USER, NULL_PTR, 0);

  const FakeCall* login = FindCall(token, fn::C_Login);
  if (!c.reachesToken) {
    EXPECT_CKR(rv, CKR_FUNCTION_FAILED);
    EXPECT_EQ(login, nullptr) << DescribeLog(token);
    return;
  }
  ASSERT_NE(login, nullptr) << DescribeLog(token);
  EXPECT_EQ(login->arguments[2], dialog->prompts[0].offeredPin + c.offset);
  EXPECT_EQ(login->arguments[3], c.length);
  EXPECT_CKR(rv, CKR_FUNCTION_CANCELED) << "a wrong PIN asks again, and the second prompt cancels";
}

}  // namespace
