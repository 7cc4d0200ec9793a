// The attempts of one login: the PIN buffer, the token label as the dialog shows it, the prompt through
// whichever table the dialog module has, the PIN pad, and the loop that asks again after a wrong PIN.
#include "autologin/login_attempts.h"

#include <stdint.h>

#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"
#include "platform/pin_memory.h"
#include "platform/platform.h"

namespace {

// The PIN buffer, and the longest PIN passed on from anywhere: the usual 255-byte maximum of a token fits.
const CK_ULONG kMaxPinLength = 256;
const size_t kLabelBufferSize = 33;
// A PIN pad that keeps failing without the user can otherwise keep us looping for ever.
const int kMaxProtectedPathAttempts = 10;

// Holds the typed PIN for one login, in the PIN region (platform/pin_memory.h); wiped on every way out.
struct PinBuffer {
  PinMemory<CK_BYTE[kMaxPinLength]> memory;
  CK_BYTE (&bytes)[kMaxPinLength] = *memory;
};

const LoginStepResult kGoOn = {LoginEnd::kGoOn, CKR_OK};
const LoginStepResult kLeftToToken = {LoginEnd::kLeftToToken, CKR_OK};

LoginStepResult Failed(CK_RV rv) { return {LoginEnd::kFailed, rv}; }

// Only a wrong PIN is worth asking again for. Any other answer (an expired PIN, a removed token) ends the
// step as the token gave it: asking again would tell the user a right PIN was wrong.
bool AsksAgain(CK_RV rv) { return rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE; }

// A user login that another thread's login got to first is as good as ours; a context-specific login
// is for this one operation and only CKR_OK makes it.
bool IsLoggedIn(CK_RV rv, CK_USER_TYPE userType) {
  return rv == CKR_OK || (userType == CKU_USER && rv == CKR_USER_ALREADY_LOGGED_IN);
}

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

// The purpose table, when the usable module has one with its entry.
DLG_PURPOSE_FUNCTION_LIST* FindPurposeTable() {
  DLG_PURPOSE_FUNCTION_LIST* purpose = moduleState.dialogPurposeFunctions;
  return purpose != nullptr && purpose->DLG_PromptPinFor != nullptr ? purpose : nullptr;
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

// The slot this thread holds while it prompts; none when all are taken (such a prompt is not known to
// the calls its message loop makes).
ThreadId* EnterPrompt() {
  ThreadId self = CurrentThreadId();
  for (ThreadId& slot : moduleState.promptingThreads) {
    ThreadId free = 0;
    if (__atomic_compare_exchange_n(&slot, &free, self, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return &slot;
  }
  return nullptr;
}

void LeavePrompt(ThreadId* slot) {
  if (slot != nullptr) __atomic_store_n(slot, ThreadId(0), __ATOMIC_RELAXED);
}

DLG_STATUS AskDialog(DLG_FUNCTION_LIST* dialog, const LoginRequest& login, DLG_PIN_REQUEST* request,
                     DLG_PIN_RESULT* result) {
  DLG_PURPOSE_FUNCTION_LIST* purpose = FindPurposeTable();
  if (purpose == nullptr) return dialog->DLG_PromptPin(request, result);
  DLG_PURPOSE_REQUEST purposeRequest;
  purposeRequest.pin = *request;
  purposeRequest.purpose = login.purpose;
  purposeRequest.pKeyLabel = login.keyLabel;
  return purpose->DLG_PromptPinFor(&purposeRequest, result);
}

DLG_STATUS Prompt(DLG_FUNCTION_LIST* dialog, const LoginRequest& login, DLG_PIN_REQUEST* request,
                  DLG_PIN_RESULT* result) {
  ThreadId* slot = EnterPrompt();
  DLG_STATUS status = AskDialog(dialog, login, request, result);
  LeavePrompt(slot);
  return status;
}

}  // namespace

LoginStepResult RunLoginAttempts(CK_SESSION_HANDLE hSession, CK_SLOT_ID slotID, const LoginRequest& login) {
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
    if (protectedPath && login.pinPadIsCallers) return kLeftToToken;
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
      DLG_STATUS status = Prompt(dialog, login, &request, &result);
      if (status == DLG_UNAVAILABLE) return kLeftToToken;  // nobody here can answer
      if (status == DLG_CANCELLED) return Failed(CKR_FUNCTION_CANCELED);
      if (status != DLG_OK || !IsReadablePin(result, pin)) return Failed(CKR_FUNCTION_FAILED);
      pinAddress = result.pPin;
      pinLength = result.ulPinLen;
    }

    rv = forwardingTable.C_Login(hSession, login.userType, pinAddress, pinLength);
    WipeMemory(pin.bytes, sizeof pin.bytes);
    if (IsLoggedIn(rv, login.userType)) return kGoOn;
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

bool IsPromptingOnThisThread() {
  ThreadId self = CurrentThreadId();
  for (const ThreadId& slot : moduleState.promptingThreads) {
    if (__atomic_load_n(&slot, __ATOMIC_RELAXED) == self) return true;
  }
  return false;
}

void ForgetPromptingThreads() {
  for (ThreadId& slot : moduleState.promptingThreads) __atomic_store_n(&slot, ThreadId(0), __ATOMIC_RELAXED);
}
