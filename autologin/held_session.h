// The held session's record, as the lifecycle needs it.
#pragma once

// Clears the record without a call to the token module: for C_Finalize, whose token module ends every
// session, and for a forked child, whose sessions are its parent's.
void ForgetHeldSession();
