// Why C_Initialize could not stand on the token module: one cause per way it fails, in words the user
// can act on. The wrapper records the line of a failed C_Initialize with these words, and
// velpkknw-check prints them in its problem lines, so that both say the same.
#pragma once

#include <stddef.h>

#include "cryptoki.h"

enum class InitializeFailure : unsigned {
  kOwnDirectoryUnknown,   // where the wrapper's own file lies could not be found out
  kTokenMissing,          // no file under the token module's name where the wrapper looks
  kTokenNotLoadable,      // the file is there, but the loader refused it (width, a dependency, no library)
  kTokenWithoutEntry,     // loaded, but no C_GetFunctionList: no PKCS #11 module
  kTokenWithoutTable,     // its C_GetFunctionList left no table
  kTokenIsWrapper,        // the wrapper itself under the token module's name
  kTokenLacksFunction,    // its table has NULL where the wrapper calls it
  kTokenInitializeFailed  // its own C_Initialize answered an error
};

// The words for a cause, without the module's path: "the token module is missing".
const char* InitializeFailureText(InitializeFailure cause);

// "<words>: <path>" and " (<detail>)" when detail is not empty, cut to fit text (always terminated).
// path may be NULL or empty where no path is known. Returns the length written.
size_t ComposeFailureText(InitializeFailure cause, const char* path, const char* detail, char* text, size_t size);

// The first entry of a token module's table that the wrapper's own functions call and that is NULL
// ("C_Login"), or NULL when all are there.
const char* MissingRequiredEntry(const CK_FUNCTION_LIST* token);
