// The automatic login step: reads the session and token state, asks the PIN dialog module for the
// user PIN (or lets the token's PIN pad collect it), logs in, and asks again after a wrong PIN.
#include "autologin/auto_login.h"

#include <stdint.h>

#include "cryptoki/forwarding_table.h"
#include "module_state.h"
#include "platform/platform.h"

namespace {

const CK_ULONG kPinBufferSize = 32;
const size_t kLabelBufferSize = 33;
// A PIN pad that keeps failing without the user can otherwise keep us looping for ever.
const int kMaxProtectedPathAttempts = 10;

// Holds the typed PIN for one step; wiped on every way out.
struct PinBuffer {
  CK_BYTE bytes[kPinBufferSize];
  ~PinBuffer() { WipeMemory(bytes, sizeof bytes); }
};

enum class Attempt { kFinished, kRetry };

bool NeedsLogin(CK_STATE state, LoginScope scope) {
  return state == CKS_RW_PUBLIC_SESSION || (scope == LoginScope::kAnyPublic && state == CKS_RO_PUBLIC_SESSION);
}

// C_Login results that no other PIN can mend end the step instead of prompting again.
Attempt ClassifyLoginResult(CK_RV* rv) {
  switch (*rv) {
    case CKR_USER_ALREADY_LOGGED_IN:  // another thread's login got there first
      *rv = CKR_OK;
      return Attempt::kFinished;
    case CKR_OK:
    case CKR_FUNCTION_CANCELED:
    case CKR_PIN_LOCKED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_USER_ANOTHER_ALREADY_LOGGED_IN:
    case CKR_USER_PIN_NOT_INITIALIZED:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
      return Attempt::kFinished;
    default:
      return Attempt::kRetry;
  }
}

// The token module must never read past our buffer, nor through a NULL PIN with a length. A PIN
// anywhere inside our buffer must end inside it too.
bool IsReadablePin(const DLG_PIN_RESULT& result, const PinBuffer& pin) {
  uintptr_t start = reinterpret_cast<uintptr_t>(pin.bytes);
  uintptr_t end = start + kPinBufferSize;
  uintptr_t at = reinterpret_cast<uintptr_t>(result.pPin);
  if (at >= start && at <= end) return result.ulPinLen <= end - at;
  if (result.pPin == nullptr) return result.ulPinLen == 0;
  return true;
}

void CopyLabel(const CK_TOKEN_INFO& tokenInfo, char (&label)[kLabelBufferSize]) {
  CopyMultibyteText(label, sizeof label, tokenInfo.label, sizeof tokenInfo.label);
  label[kLabelBufferSize - 1] = 0;
  TrimTrailingWhitespace(label);
}

void NotifyPinLocked(const char* label) {
  DLG_FUNCTION_LIST* dialog = moduleState.dialogFunctions;
  if (dialog != nullptr) dialog->DLG_NotifyPinLocked(label);
}

}  // namespace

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

CK_RV AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope, bool* leftToToken) {
  CK_SESSION_INFO sessionInfo;
  CK_RV rv = forwardingTable.C_GetSessionInfo(hSession, &sessionInfo);
  if (rv != CKR_OK) return rv;
  // A user login asked for on the security officer's session is the token's to refuse: CKR_OK from
  // us would tell the caller it is logged in as the user.
  if (scope == LoginScope::kAnyPublic && sessionInfo.state == CKS_RW_SO_FUNCTIONS) {
    *leftToToken = true;
    return CKR_OK;
  }
  if (!NeedsLogin(sessionInfo.state, scope)) return CKR_OK;

  CK_TOKEN_INFO tokenInfo;
  rv = forwardingTable.C_GetTokenInfo(sessionInfo.slotID, &tokenInfo);
  if (rv != CKR_OK) return rv;

  char label[kLabelBufferSize];
  PinBuffer pin;
  DLG_PIN_REQUEST request;
  DLG_PIN_RESULT result;
  CK_BBOOL firstAttempt = CK_TRUE;
  int protectedPathAttempts = 0;
  for (;;) {
    CopyLabel(tokenInfo, label);
    if (tokenInfo.flags & CKF_USER_PIN_LOCKED) {
      NotifyPinLocked(label);
      return CKR_PIN_LOCKED;
    }

    bool protectedPath = (tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    CK_UTF8CHAR_PTR pinAddress = nullptr;
    CK_ULONG pinLength = 0;
    if (!protectedPath) {
      DLG_FUNCTION_LIST* dialog = moduleState.dialogFunctions;
      if (dialog == nullptr) {
        *leftToToken = true;  // nothing can prompt
        return CKR_FUNCTION_FAILED;
      }
      request.pLabel = label;
      request.ulMinPinLen = tokenInfo.ulMinPinLen;
      request.ulMaxPinLen = tokenInfo.ulMaxPinLen;
      request.countNotLow = (tokenInfo.flags & CKF_USER_PIN_COUNT_LOW) ? CK_FALSE : CK_TRUE;
      request.finalTry = (tokenInfo.flags & CKF_USER_PIN_FINAL_TRY) ? CK_TRUE : CK_FALSE;
      request.firstAttempt = firstAttempt;
      request.unused = 0;
      result.pPin = pin.bytes;
      result.ulPinLen = kPinBufferSize;
      DLG_STATUS status = dialog->DLG_PromptPin(&request, &result);
      if (status == DLG_CANCELLED) return CKR_FUNCTION_CANCELED;
      if (status != DLG_OK || !IsReadablePin(result, pin)) return CKR_FUNCTION_FAILED;
      pinAddress = result.pPin;
      pinLength = result.ulPinLen;
    }

    rv = forwardingTable.C_Login(hSession, CKU_USER, pinAddress, pinLength);
    WipeMemory(pin.bytes, sizeof pin.bytes);
    if (ClassifyLoginResult(&rv) == Attempt::kFinished) {
      if (rv == CKR_PIN_LOCKED) NotifyPinLocked(label);
      return rv;
    }
    if (protectedPath && ++protectedPathAttempts >= kMaxProtectedPathAttempts) return rv;

    firstAttempt = CK_FALSE;
    CK_RV tokenInfoRv = forwardingTable.C_GetTokenInfo(sessionInfo.slotID, &tokenInfo);
    if (tokenInfoRv != CKR_OK) return tokenInfoRv;
  }
}
