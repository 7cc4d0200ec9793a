// The one process-wide record of the system: module handles, the two tables, the held session, the
// login gates.
#pragma once

#include <stddef.h>

#include "cryptoki.h"
#include "pin_dialog.h"
#include "platform/platform.h"

// The login steps of the slots that share a login lock take turns behind its gate (autologin/auto_login.cpp).
// owner is read and written atomically; the rest only while the gate's lock is held.
struct LoginGate {
  ThreadId owner;          // the thread whose login step is behind the gate; 0 when none is
  CK_ULONG endedAt;        // ModuleState::finishedLoginSteps as the last step behind the gate ended
  CK_SLOT_ID endedSlotID;  // that step's slot, its end (a LoginEnd) and its result
  CK_ULONG endedHow;
  CK_RV endedRv;
};

struct ModuleState {
  ModuleHandle tokenModule;
  CK_FUNCTION_LIST_PTR tokenFunctions;  // non-NULL means initialized
  ModuleHandle dialogModule;
  DLG_FUNCTION_LIST* dialogFunctions;  // NULL means no PIN dialog module
  // The held session (autologin/held_session.cpp), read under the held-session lock and changed only
  // under its exclusive hold. heldGeneration counts the changes of the record; it is read and written
  // atomically, so that it may also be read without the lock.
  CK_SLOT_ID heldSlotID;
  CK_SESSION_HANDLE heldSession;  // 0: none recorded
  CK_FLAGS heldFlags;             // as the held session was opened
  CK_ULONG heldGeneration;
  ProcessId initializedProcess;  // the process whose C_Initialize set tokenFunctions
  CK_ULONG finishedLoginSteps;   // login steps that have run their attempts and ended; atomic
  LoginGate loginGates[kLoginLockCount];
};

static_assert(sizeof(LoginGate) == ABI_LAYOUT(20, 24, 40), "the thread id and four words");
static_assert(offsetof(ModuleState, heldSlotID) == ABI_LAYOUT(16, 32, 32), "the record after the four pointers");
static_assert(offsetof(ModuleState, loginGates) == ABI_LAYOUT(40, 56, 80), "the gates after the process id and count");
static_assert(sizeof(ModuleState) == ABI_LAYOUT(200, 248, 400), "four pointers, the record, the process, the gates");

extern PLATFORM_INTERNAL ModuleState moduleState;
