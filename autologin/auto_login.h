// The automatic login step: logs one application session in as the normal user.
#pragma once

#include "cryptoki.h"

enum class LoginScope {
  kReadWritePublic,  // object writes: only a read/write public session is logged in
  kAnyPublic,        // C_Login: a read-only public session too, so that it never stays public on CKR_OK
};

// CKR_OK when the session may proceed (logged in now, or nothing to do); otherwise why no login took
// place. *leftToToken is set when the step logged nothing in and the call should go on to the token
// module as if there were no automatic login: a PIN was needed but no PIN dialog module is there to
// ask, or C_Login came on the security officer's session.
CK_RV AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope, bool* leftToToken);

// Removes trailing white space of a NUL-terminated multibyte string in place.
void TrimTrailingWhitespace(char* text);
