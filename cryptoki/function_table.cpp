// The wrapper's own function table: the addresses of its exported functions, in table order.
#include "cryptoki/entry_points.h"

#define TABLE_ENTRY(index, name, handling, params, args) name,

// Cryptoki 2.01 numbering: minor 1.
const CK_FUNCTION_LIST wrapperFunctions = {{2, 1}, CRYPTOKI_FUNCTIONS(TABLE_ENTRY)};

namespace {

// Stands in for the token module's table while the system is not initialized, so that a forwarder
// stays a single tail jump whichever table it takes.
template <typename Entry>
struct NotInitialized;
template <typename... Parameters>
struct NotInitialized<CK_RV(CK_CALL*)(Parameters...)> {
  static CK_RV CK_CALL Answer(Parameters...) { return CKR_CRYPTOKI_NOT_INITIALIZED; }
};

#define NOT_INITIALIZED_ENTRY(index, name, handling, params, args) \
  &NotInitialized<decltype(CK_FUNCTION_LIST::name)>::Answer,
}  // namespace

const CK_FUNCTION_LIST notInitializedFunctions = {{2, 1}, CRYPTOKI_FUNCTIONS(NOT_INITIALIZED_ENTRY)};
