// The three functions answered in a way of our own without login logic: the function list, the
// library's description, and a seed the token cannot take.
#include <string.h>

#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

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
  CK_RV rv = forwardingTable.C_GetInfo(pInfo);
  if (rv != CKR_OK) return rv;
  memcpy(pInfo->libraryDescription, kLibraryDescription, sizeof pInfo->libraryDescription);
  return CKR_OK;
}

// Applications that stop on an unsupported seed keep working; real failures still reach them.
extern "C" CK_RV CK_CALL C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  CK_RV rv = forwardingTable.C_SeedRandom(hSession, pSeed, ulSeedLen);
  if (rv == CKR_RANDOM_SEED_NOT_SUPPORTED || rv == CKR_FUNCTION_NOT_SUPPORTED) return CKR_OK;
  return rv;
}
