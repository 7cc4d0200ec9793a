// The one process-wide record of the system: module handles, the tables, the held session, the
// login gates, the sessions whose key asks for its own login.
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

// The sessions on which a context-specific login is due before the next operation call
// (autologin/context_login.cpp): an open-addressing table of session handles, each slot empty (0), a
// handle, or kContextMarkGone where a mark was taken. Every field is read and written atomically, so
// that sessions of different threads mark and take side by side without a lock; count is what the
// operation calls test first, so that they cost a load and a branch while nothing is marked.
const unsigned kContextMarkCapacity = 1024;
struct ContextMark {
  CK_SESSION_HANDLE session;
  CK_OBJECT_HANDLE key;
  DLG_PURPOSE purpose;
};
struct ContextMarks {
  CK_ULONG count;
  ContextMark marks[kContextMarkCapacity];
};

// The threads inside a prompt of the wrapper's (autologin/login_attempts.cpp), each slot 0 or a thread id,
// read and written atomically: a call that a prompt's own message loop makes on its thread gets no second
// prompt.
const unsigned kPromptingThreadCapacity = 16;

struct ModuleState {
  ModuleHandle tokenModule;
  CK_FUNCTION_LIST_PTR tokenFunctions;  // non-NULL means initialized
  ModuleHandle dialogModule;
  DLG_FUNCTION_LIST* dialogFunctions;                 // NULL means no PIN dialog module
  DLG_PURPOSE_FUNCTION_LIST* dialogPurposeFunctions;  // NULL: the module has only DLG_PromptPin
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
  ContextMarks contextMarks;
  ThreadId promptingThreads[kPromptingThreadCapacity];
};

static_assert(sizeof(LoginGate) == ABI_LAYOUT(20, 24, 40), "the thread id and four words");
static_assert(sizeof(ContextMark) == ABI_LAYOUT(12, 12, 24) &&
                sizeof(ContextMarks) == ABI_LAYOUT(4, 4, 8) + kContextMarkCapacity * ABI_LAYOUT(12, 12, 24),
              "the count and three words a mark");
static_assert(offsetof(ModuleState, heldSlotID) == ABI_LAYOUT(20, 40, 40), "the record after the five pointers");
static_assert(offsetof(ModuleState, loginGates) == ABI_LAYOUT(44, 64, 88), "the gates after the process id and count");
// The operation exports test the count in their assembler (cryptoki/exports.cpp).
#define MODULE_STATE_MARK_COUNT_OFFSET ABI_LAYOUT(204, 256, 408)
static_assert(offsetof(ModuleState, contextMarks) == MODULE_STATE_MARK_COUNT_OFFSET &&
                offsetof(ContextMarks, count) == 0,
              "the marks after the gates");
// On win64 the 4-byte words of the marks leave them 4 bytes short of the thread ids' alignment.
static_assert(offsetof(ModuleState, promptingThreads) ==
                  ABI_LAYOUT(204, 256, 408) + sizeof(ContextMarks) + ABI_LAYOUT(0, 4, 0) &&
                sizeof(ModuleState) ==
                  offsetof(ModuleState, promptingThreads) + kPromptingThreadCapacity * sizeof(ThreadId),
              "five pointers, the record, the process, the gates, the marks, the prompting threads");

extern PLATFORM_INTERNAL ModuleState moduleState;
