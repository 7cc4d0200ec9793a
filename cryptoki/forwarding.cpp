// The pass-through of the 57 forwarded functions, and the three answered here without login logic.
#include <string.h>

#include "cryptoki/entry_points.h"
#include "module_state.h"

// One load, one test, and a tail jump to the same entry with the caller's own arguments.
#define DEFINE_FORWARDED(name, params, args)                                                  \
  extern "C" CK_RV CK_CALL name params {                                                      \
    CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;                                  \
    if (token == nullptr) token = const_cast<CK_FUNCTION_LIST_PTR>(&notInitializedFunctions); \
    return token->name args;                                                                  \
  }
#define DEFINE_OWN(name, params, args)
#define DEFINE_ENTRY(index, name, handling, params, args) DEFINE_##handling(name, params, args)
CRYPTOKI_FUNCTIONS(DEFINE_ENTRY)

namespace {
const char kLibraryDescription[] = "Automatic Login Cryptoki Wrapper";
static_assert(sizeof kLibraryDescription - 1 == sizeof(CK_INFO::libraryDescription), "fills the field exactly");
}  // namespace

extern "C" CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = const_cast<CK_FUNCTION_LIST_PTR>(&wrapperFunctions);
  return CKR_OK;
}

extern "C" CK_RV CK_CALL C_GetInfo(CK_INFO_PTR pInfo) {
  CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;
  if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = token->C_GetInfo(pInfo);
  if (rv != CKR_OK) return rv;
  memcpy(pInfo->libraryDescription, kLibraryDescription, sizeof pInfo->libraryDescription);
  return CKR_OK;
}

// Applications that stop on an unsupported seed keep working; real failures still reach them.
extern "C" CK_RV CK_CALL C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;
  if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = token->C_SeedRandom(hSession, pSeed, ulSeedLen);
  if (rv == CKR_RANDOM_SEED_NOT_SUPPORTED || rv == CKR_FUNCTION_NOT_SUPPORTED) return CKR_OK;
  return rv;
}
