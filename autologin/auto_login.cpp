// The automatic login step: reads the session and token state, asks the PIN dialog module for the
// user PIN (or lets the token's PIN pad collect it), logs in, and asks again after a wrong PIN.
//
// Threads. One login is enough for every session of a token, so the steps of one slot take turns
// behind a gate, a mutex of the operating system per group of slots (ModuleState::loginGates), which a
// step takes only once its first C_GetSessionInfo has found a login due. A thread that finds, behind the
// gate, that another step has ended since that first look (finishedLoginSteps, read before it) reads its
// session again: logged in by then, it goes straight on; when the step it waited behind was on its
// slot and ended without a login (cancelled, failed, the PIN locked, nobody to ask), it ends the same
// way, without a prompt of its own. The next call after that may prompt again. So 8 threads that write
// at once give one prompt and one login, and a call on its own makes the token calls it always made.
// The gate is held across the prompt, the one lock that is: a call that the prompt's own message loop
// makes on the same thread (a window procedure of the application) is treated as when nobody can be
// asked, never a deadlock. Calls that need no login take no gate.
#include "autologin/auto_login.h"

#include <stdint.h>

#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"
#include "platform/pin_memory.h"
#include "platform/platform.h"

namespace {

// The step's PIN buffer, and the longest PIN it passes on from anywhere: the usual 255-byte maximum of a
// token fits.
const CK_ULONG kMaxPinLength = 256;
const size_t kLabelBufferSize = 33;
// A PIN pad that keeps failing without the user can otherwise keep us looping for ever.
const int kMaxProtectedPathAttempts = 10;

// Holds the typed PIN for one step, in the PIN region (platform/pin_memory.h); wiped on every way out.
struct PinBuffer {
  PinMemory<CK_BYTE[kMaxPinLength]> memory;
  CK_BYTE (&bytes)[kMaxPinLength] = *memory;
};

const LoginStepResult kGoOn = {LoginEnd::kGoOn, CKR_OK};
const LoginStepResult kLeftToToken = {LoginEnd::kLeftToToken, CKR_OK};

LoginStepResult Failed(CK_RV rv) { return {LoginEnd::kFailed, rv}; }

bool NeedsLogin(CK_STATE state, LoginScope scope) {
  return state == CKS_RW_PUBLIC_SESSION || (scope == LoginScope::kAnyPublic && state == CKS_RO_PUBLIC_SESSION);
}

// A user login asked for on the officer's session, or on one in a state we do not know, is the token's
// to answer: CKR_OK from us would tell the caller it is logged in as the user.
bool LeavesLoginToToken(CK_STATE state, LoginScope scope) {
  return scope == LoginScope::kAnyPublic && state >= CKS_RW_SO_FUNCTIONS;
}

// Only a wrong PIN is worth asking again for. Any other answer (an expired PIN, a removed token) ends the
// step as the token gave it: asking again would tell the user a right PIN was wrong.
bool AsksAgain(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

// The token module reads ulPinLen bytes at pPin. A PIN inside our buffer must end inside it; one elsewhere
// may be no longer than our buffer and must not run into it; a NULL PIN has no length.
bool IsReadablePin(const DLG_PIN_RESULT& result, const PinBuffer& pin) {
  if (result.pPin == nullptr) return result.ulPinLen == 0;
  uintptr_t start = reinterpret_cast<uintptr_t>(pin.bytes);
  uintptr_t end = start + kMaxPinLength;
  uintptr_t at = reinterpret_cast<uintptr_t>(result.pPin);
  if (at >= start && at <= end) return result.ulPinLen <= end - at;
  if (result.ulPinLen > kMaxPinLength) return false;
  return at > end || start - at >= result.ulPinLen;
}

// A table that lacks either entry is as good as none.
DLG_FUNCTION_LIST* FindUsableDialog() {
  DLG_FUNCTION_LIST* dialog = moduleState.dialogFunctions;
  if (dialog == nullptr || dialog->DLG_PromptPin == nullptr || dialog->DLG_NotifyPinLocked == nullptr) return nullptr;
  return dialog;
}

// Removes trailing white space of a NUL-terminated multibyte string in place.
void TrimTrailingWhitespace(char* text) {
  if (*text == 0) return;
  char* run = nullptr;
  for (char* position = text; *position != 0; position = NextMultibyteCharacter(position)) {
    // The first byte goes in as a signed char: 0x80 and above are never white space.
    if (IsMultibyteSpace(static_cast<int>(static_cast<signed char>(*position)))) {
      if (run == nullptr) run = position;
    } else {
      run = nullptr;
    }
  }
  if (run != nullptr) *run = 0;
}

void CopyLabel(const CK_TOKEN_INFO& tokenInfo, char (&label)[kLabelBufferSize]) {
  CopyMultibyteText(label, sizeof label, tokenInfo.label, sizeof tokenInfo.label);
  label[kLabelBufferSize - 1] = 0;
  TrimTrailingWhitespace(label);
}

void NotifyPinLocked(DLG_FUNCTION_LIST* dialog, const char* label) {
  if (dialog != nullptr) dialog->DLG_NotifyPinLocked(label);
}

// ---- The gates ----

unsigned GateOf(CK_SLOT_ID slotID) { return static_cast<unsigned>(slotID % kLoginLockCount); }

// Whether this thread is inside a login step: then its own prompt's message loop is calling in.
bool IsInLoginStepOnThisThread() {
  ThreadId self = CurrentThreadId();
  for (const LoginGate& gate : moduleState.loginGates) {
    if (__atomic_load_n(&gate.owner, __ATOMIC_RELAXED) == self) return true;
  }
  return false;
}

void EnterGate(unsigned gate) {
  AcquireLoginLock(gate);
  __atomic_store_n(&moduleState.loginGates[gate].owner, CurrentThreadId(), __ATOMIC_RELAXED);
}

void LeaveGate(unsigned gate) {
  __atomic_store_n(&moduleState.loginGates[gate].owner, ThreadId(0), __ATOMIC_RELAXED);
  ReleaseLoginLock(gate);
}

CK_ULONG FinishedLoginSteps() { return __atomic_load_n(&moduleState.finishedLoginSteps, __ATOMIC_ACQUIRE); }

// Behind the gate, after the attempts.
void RecordStepEnd(unsigned gate, CK_SLOT_ID slotID, const LoginStepResult& result) {
  LoginGate& record = moduleState.loginGates[gate];
  record.endedSlotID = slotID;
  record.endedHow = static_cast<CK_ULONG>(result.end);
  record.endedRv = result.rv;
  record.endedAt = __atomic_add_fetch(&moduleState.finishedLoginSteps, 1, __ATOMIC_ACQ_REL);
}

// Behind the gate, when a step has ended since stepsSeen: true, with the result, when this call ends
// without attempts of its own.
bool EndsAfterAnotherStep(CK_SESSION_HANDLE hSession, LoginScope scope, unsigned gate, CK_ULONG stepsSeen,
                          LoginStepResult* result) {
  if (FinishedLoginSteps() == stepsSeen) return false;
  CK_SESSION_INFO sessionInfo;
  CK_RV rv = forwardingTable.C_GetSessionInfo(hSession, &sessionInfo);
  if (rv != CKR_OK) {
    *result = Failed(rv);
  } else if (LeavesLoginToToken(sessionInfo.state, scope)) {
    *result = kLeftToToken;
  } else if (!NeedsLogin(sessionInfo.state, scope)) {
    *result = kGoOn;
  } else {
    // Still not logged in: the step waited behind ended without a login, or logged in and was undone.
    const LoginGate& record = moduleState.loginGates[gate];
    bool waitedBehind = static_cast<long>(record.endedAt - stepsSeen) > 0 && record.endedSlotID == sessionInfo.slotID;
    if (!waitedBehind || record.endedHow == static_cast<CK_ULONG>(LoginEnd::kGoOn)) return false;
    *result = {static_cast<LoginEnd>(record.endedHow), record.endedRv};
  }
  return true;
}

// The attempts: the token's state, the prompt (or the PIN pad), the token's C_Login, again after a
// wrong PIN.
LoginStepResult RunAttempts(CK_SESSION_HANDLE hSession, CK_SLOT_ID slotID) {
  CK_TOKEN_INFO tokenInfo;
  CK_RV rv = forwardingTable.C_GetTokenInfo(slotID, &tokenInfo);
  if (rv != CKR_OK) return Failed(rv);

  DLG_FUNCTION_LIST* dialog = FindUsableDialog();
  char label[kLabelBufferSize];
  PinBuffer pin;
  DLG_PIN_REQUEST request;
  DLG_PIN_RESULT result;
  CK_BBOOL firstAttempt = CK_TRUE;
  int protectedPathAttempts = 0;
  for (;;) {
    CopyLabel(tokenInfo, label);
    if (tokenInfo.flags & CKF_USER_PIN_LOCKED) {
      NotifyPinLocked(dialog, label);
      return Failed(CKR_PIN_LOCKED);
    }

    bool protectedPath = (tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    CK_UTF8CHAR_PTR pinAddress = nullptr;
    CK_ULONG pinLength = 0;
    if (!protectedPath) {
      if (dialog == nullptr) return kLeftToToken;  // nothing can prompt
      request.pLabel = label;
      request.ulMinPinLen = tokenInfo.ulMinPinLen;
      request.ulMaxPinLen = tokenInfo.ulMaxPinLen;
      request.countNotLow = (tokenInfo.flags & CKF_USER_PIN_COUNT_LOW) ? CK_FALSE : CK_TRUE;
      request.finalTry = (tokenInfo.flags & CKF_USER_PIN_FINAL_TRY) ? CK_TRUE : CK_FALSE;
      request.firstAttempt = firstAttempt;
      request.unused = 0;
      result.pPin = pin.bytes;
      result.ulPinLen = kMaxPinLength;
      DLG_STATUS status = dialog->DLG_PromptPin(&request, &result);
      if (status == DLG_UNAVAILABLE) return kLeftToToken;  // nobody here can answer
      if (status == DLG_CANCELLED) return Failed(CKR_FUNCTION_CANCELED);
      if (status != DLG_OK || !IsReadablePin(result, pin)) return Failed(CKR_FUNCTION_FAILED);
      pinAddress = result.pPin;
      pinLength = result.ulPinLen;
    }

    rv = forwardingTable.C_Login(hSession, CKU_USER, pinAddress, pinLength);
    WipeMemory(pin.bytes, sizeof pin.bytes);
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) return kGoOn;  // or another thread's login got there first
    if (!AsksAgain(rv)) {
      if (rv == CKR_PIN_LOCKED) NotifyPinLocked(dialog, label);
      return Failed(rv);
    }
    if (protectedPath && ++protectedPathAttempts >= kMaxProtectedPathAttempts) return Failed(rv);

    firstAttempt = CK_FALSE;
    rv = forwardingTable.C_GetTokenInfo(slotID, &tokenInfo);
    if (rv != CKR_OK) return Failed(rv);
  }
}

}  // namespace

LoginStepResult AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope) {
  CK_ULONG stepsSeen = FinishedLoginSteps();
  CK_SESSION_INFO sessionInfo;
  CK_RV rv = forwardingTable.C_GetSessionInfo(hSession, &sessionInfo);
  if (rv != CKR_OK) return Failed(rv);
  if (LeavesLoginToToken(sessionInfo.state, scope)) return kLeftToToken;
  if (!NeedsLogin(sessionInfo.state, scope)) return kGoOn;
  if (IsInLoginStepOnThisThread()) return kLeftToToken;

  unsigned gate = GateOf(sessionInfo.slotID);
  EnterGate(gate);
  LoginStepResult result;
  if (!EndsAfterAnotherStep(hSession, scope, gate, stepsSeen, &result)) {
    result = RunAttempts(hSession, sessionInfo.slotID);
    RecordStepEnd(gate, sessionInfo.slotID, result);
  }
  LeaveGate(gate);
  return result;
}

void ForgetLoginSteps() {
  for (LoginGate& gate : moduleState.loginGates) __atomic_store_n(&gate.owner, ThreadId(0), __ATOMIC_RELAXED);
}
