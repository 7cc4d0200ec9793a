// The four calls that set off the automatic login: C_Login without a usable PIN, and the three
// object writes, which log a read/write public session in before they go on. A context-specific
// C_Login belongs to the key's login (autologin/context_login.cpp).
#include "autologin/auto_login.h"
#include "autologin/context_login.h"
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

namespace {

// The longest PIN of the application's own that C_Login passes on.
const CK_ULONG kMaxPassedPinLength = 8;

// When the step leaves the call to the token module (nobody to ask for the PIN), the write goes on and
// the token gives its verdict.
CK_RV LogInBeforeObjectWrite(CK_SESSION_HANDLE hSession) {
  LoginStepResult step = AutoLogin(hSession, LoginScope::kReadWritePublic);
  return step.end == LoginEnd::kFailed ? step.rv : CKR_OK;
}

}  // namespace

extern "C" CK_RV CK_CALL C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                                 CK_ULONG ulPinLen) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (userType == CKU_CONTEXT_SPECIFIC) return LogInForContext(hSession, pPin, ulPinLen);
  // Only a user login may be answered with a user login: the officer's logins pass.
  if (userType != CKU_USER || (pPin != nullptr && ulPinLen <= kMaxPassedPinLength)) {
    return forwardingTable.C_Login(hSession, userType, pPin, ulPinLen);
  }
  LoginStepResult step = AutoLogin(hSession, LoginScope::kAnyPublic);
  if (step.end == LoginEnd::kLeftToToken) return forwardingTable.C_Login(hSession, userType, pPin, ulPinLen);
  return step.rv;
}

extern "C" CK_RV CK_CALL C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                        CK_OBJECT_HANDLE_PTR phObject) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = LogInBeforeObjectWrite(hSession);
  if (rv != CKR_OK) return rv;
  return forwardingTable.C_CreateObject(hSession, pTemplate, ulCount, phObject);
}

extern "C" CK_RV CK_CALL C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = LogInBeforeObjectWrite(hSession);
  if (rv != CKR_OK) return rv;
  return forwardingTable.C_DestroyObject(hSession, hObject);
}

extern "C" CK_RV CK_CALL C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                             CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = LogInBeforeObjectWrite(hSession);
  if (rv != CKR_OK) return rv;
  return forwardingTable.C_SetAttributeValue(hSession, hObject, pTemplate, ulCount);
}
