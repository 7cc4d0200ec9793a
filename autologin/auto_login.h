// The automatic login step: logs one application session in as the normal user.
#pragma once

#include "cryptoki.h"

enum class LoginScope {
  kReadWritePublic,  // object writes: only a read/write public session is logged in
  kAnyPublic,        // C_Login: a read-only public session too, so that it never stays public on CKR_OK
};

// What the trigger does once the step is over.
enum class LoginEnd {
  kGoOn,         // the session may proceed: logged in now, or nothing to do
  kLeftToToken,  // nothing logged in: the call goes on to the token module as the application gave it
  kFailed,       // no login: the trigger returns rv
};

struct LoginStepResult {
  LoginEnd end;
  CK_RV rv;  // why no login took place when end is kFailed; CKR_OK otherwise
};

// The call is left to the token when nobody can be asked for a PIN (no usable PIN dialog module, or one
// that cannot show a prompt in this process), and for C_Login on a session that is the officer's or
// in a state we do not know.
LoginStepResult AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope);

// No login step under way: for a forked child, which has none of its parent's threads.
void ForgetLoginSteps();
