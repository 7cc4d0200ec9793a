// The one process-wide record of the system: module handles, the two tables, the held session.
#pragma once

#include <stddef.h>

#include "cryptoki.h"
#include "pin_dialog.h"
#include "platform/platform.h"

// The held-session record: heldSlotID in the low half and heldSession (0: none recorded) in the high
// half of one word twice as wide as CK_ULONG, so that both are read and replaced together by one
// native compare-and-swap (cmpxchg8b where CK_ULONG has 32 bits, cmpxchg16b where it has 64).
#if __SIZEOF_LONG__ == 4
typedef unsigned long long HeldSessionRecord;
#if !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_8)
#error "the held-session record needs a native 8-byte compare-and-swap"
#endif
#else
typedef unsigned __int128 HeldSessionRecord;
#if !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)
#error "the held-session record needs a native 16-byte compare-and-swap (-mcx16 on x86_64)"
#endif
#endif

struct ModuleState {
  ModuleHandle tokenModule;
  CK_FUNCTION_LIST_PTR tokenFunctions;  // non-NULL means initialized
  ModuleHandle dialogModule;
  DLG_FUNCTION_LIST* dialogFunctions;  // NULL means no PIN dialog module
  // heldSlotID | heldSession << (bits of CK_ULONG); 0 when no held session is recorded. Touched only
  // by compare-and-swap, in autologin/held_session.cpp.
  alignas(sizeof(HeldSessionRecord)) HeldSessionRecord heldSession;
  ProcessId initializedProcess;  // the process whose C_Initialize set tokenFunctions
};

static_assert(sizeof(HeldSessionRecord) == 2 * sizeof(CK_ULONG), "slot and handle side by side");
static_assert(offsetof(ModuleState, heldSession) == ABI_LAYOUT(16, 32, 32), "the record after the four pointers");
static_assert(offsetof(ModuleState, heldSession) % sizeof(HeldSessionRecord) == 0, "the record's own alignment");
static_assert(sizeof(ModuleState) == ABI_LAYOUT(32, 48, 64), "four pointers, the held-session record, the process id");

extern PLATFORM_INTERNAL ModuleState moduleState;
