// The 68 exported Cryptoki functions and the wrapper's own function table.
#pragma once

#include "cryptoki.h"
#include "platform/platform.h"

extern "C" {
#define DECLARE_ENTRY_POINT(index, name, handling, params, args) CK_EXPORT CK_RV CK_CALL name params;
CRYPTOKI_FUNCTIONS(DECLARE_ENTRY_POINT)
#undef DECLARE_ENTRY_POINT
}

extern const CK_FUNCTION_LIST wrapperFunctions;

// Stands in for the token module's table while the system is not initialized: every entry answers
// CKR_CRYPTOKI_NOT_INITIALIZED. Defined apart from the forwarders so that the compiler cannot fold
// it into them, and each forwarder stays one load, one test and one tail jump.
extern PLATFORM_INTERNAL const CK_FUNCTION_LIST notInitializedFunctions;
