// The one process-wide record of the system: module handles, the two tables, the held session.
#pragma once

#include "cryptoki.h"
#include "pin_dialog.h"
#include "platform/platform.h"

struct ModuleState {
  ModuleHandle tokenModule;
  CK_FUNCTION_LIST_PTR tokenFunctions;  // non-NULL means initialized
  ModuleHandle dialogModule;
  DLG_FUNCTION_LIST* dialogFunctions;  // NULL means no PIN dialog module
  CK_SLOT_ID heldSlotID;
  CK_SESSION_HANDLE heldSession;  // 0 means none
};

static_assert(sizeof(ModuleState) == ABI_LAYOUT(24, 40, 48), "four pointers and two CK_ULONGs");

extern PLATFORM_INTERNAL ModuleState moduleState;
