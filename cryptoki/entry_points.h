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
