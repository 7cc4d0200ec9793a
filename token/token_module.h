// What the system relies on from the token module: its file and its one entry point.
#pragma once

#include "cryptoki.h"
#include "platform/platform.h"

#define TOKEN_MODULE_FILE "velpkkn1" PLATFORM_MODULE_SUFFIX
#define TOKEN_ENTRY_NAME "C_GetFunctionList"

typedef CK_RV(CK_CALL* TOKEN_GETFUNCTIONLIST)(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);
