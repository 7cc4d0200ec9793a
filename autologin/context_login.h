// The context-specific login for keys that ask for the PIN at every use (CKA_ALWAYS_AUTHENTICATE): marks
// set after C_SignInit, C_SignRecoverInit and C_DecryptInit, the login right before the operation's
// first call. The exports live in context_login.cpp; these are the entries other rooms call.
#pragma once

#include "cryptoki.h"

// C_Login with CKU_CONTEXT_SPECIFIC, from the C_Login trigger: the application's own login with a PIN
// takes the mark and goes to the token unchanged; one without a PIN on a marked session prompts.
CK_RV LogInForContext(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);

// Every mark gone: C_CloseAllSessions (the marks do not know their slot), C_Finalize.
void ClearContextMarks();
// A forked child, or a new cycle: every slot empty again. Only while no other call runs.
void ForgetContextMarks();
