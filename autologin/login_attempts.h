// The attempts of one login, shared by the user login step and the key's context-specific login: the
// token's state, the prompt (or the PIN pad), the token's C_Login, again after a wrong PIN.
#pragma once

#include "cryptoki.h"
#include "pin_dialog.h"

// What the caller does once the attempts are over.
enum class LoginEnd {
  kGoOn,         // the session may proceed: logged in now, or nothing to do
  kLeftToToken,  // nothing logged in: the call goes on to the token module as the application gave it
  kFailed,       // no login: the trigger returns rv
};

struct LoginStepResult {
  LoginEnd end;
  CK_RV rv;  // why no login took place when end is kFailed; CKR_OK otherwise
};

// What the PIN is asked for.
struct LoginRequest {
  CK_USER_TYPE userType;  // CKU_USER or CKU_CONTEXT_SPECIFIC
  DLG_PURPOSE purpose;    // for a dialog module with DLG_PromptPinFor
  const char* keyLabel;   // the key's name for a context-specific login; NULL for the user login
  bool pinPadIsCallers;   // a protected path ends the attempts at once (kLeftToToken): the caller's own
                          // C_Login is the PIN pad login
};

// Reads the token's state first (C_GetTokenInfo), then prompts and logs hSession in. kLeftToToken when
// nobody can be asked (no usable dialog module, or one that cannot show a prompt here); kFailed with
// CKR_FUNCTION_CANCELED after a cancel, CKR_FUNCTION_FAILED when the dialog failed, CKR_PIN_LOCKED (the
// lock notice given) or the token's answer otherwise.
LoginStepResult RunLoginAttempts(CK_SESSION_HANDLE hSession, CK_SLOT_ID slotID, const LoginRequest& login);

// Whether this thread is inside one of our prompts: then its message loop is calling in, and nobody can
// be asked for another PIN.
bool IsPromptingOnThisThread();
// No prompt under way: for a forked child, which has none of its parent's threads.
void ForgetPromptingThreads();
