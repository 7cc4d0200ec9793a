// The automatic login step: logs one application session in as the normal user.
#pragma once

#include "autologin/login_attempts.h"
#include "cryptoki.h"

enum class LoginScope {
  kReadWritePublic,  // object writes: only a read/write public session is logged in
  kAnyPublic,        // C_Login: a read-only public session too, so that it never stays public on CKR_OK
};

// The call is left to the token when nobody can be asked for a PIN (no usable PIN dialog module, or one
// that cannot show a prompt in this process), and for C_Login on a session that is the officer's or
// in a state we do not know.
LoginStepResult AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope);

// Whether this thread is inside a login step: then its own prompt's message loop is calling in.
bool IsInLoginStepOnThisThread();

// No login step under way: for a forked child, which has none of its parent's threads.
void ForgetLoginSteps();
