// Preprocessed alone, this gives one "function_row index name handling" per function of the one list,
// for the scripts that check the built module against it.
#include "cryptoki_functions.h"

#define FUNCTION_ROW(index, name, handling, params, args) function_row index name handling
CRYPTOKI_FUNCTIONS(FUNCTION_ROW)
