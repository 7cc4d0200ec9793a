// What both benchmarks do first: load a PKCS #11 module by path, initialize it and find the first slot
// with a token, the same way for the token module and for the wrapper.
#pragma once

#include <dlfcn.h>
#include <stdio.h>

#include "cryptoki.h"

// The module's function list, initialized with initArgs (NULL: no arguments), and its first slot with a
// token; false, with the reason on standard error where the loader gives one, when any step fails.
inline bool InitializeTokenLayer(const char* path, CK_VOID_PTR initArgs, CK_FUNCTION_LIST_PTR* functions,
                                 CK_SLOT_ID* slot) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  auto getFunctionList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
  if (getFunctionList == nullptr || getFunctionList(functions) != CKR_OK) return false;
  CK_RV rv = (*functions)->C_Initialize(initArgs);
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  if ((*functions)->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return false;
  *slot = slots[0];
  return true;
}
