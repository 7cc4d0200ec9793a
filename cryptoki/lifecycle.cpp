// The life of the library: loading the token and PIN dialog modules in C_Initialize and releasing
// them in C_Finalize. The DLL entry routine lives with the platform layer and loads nothing.
#include "cryptoki/entry_points.h"
#include "module_state.h"
#include "token/token_module.h"

ModuleState moduleState;

namespace {

// The PIN dialog module is optional: its absence is no failure.
void LoadDialogModule() {
  moduleState.dialogModule = LoadModuleBesideThisLibrary(DIALOG_MODULE_FILE);
  if (moduleState.dialogModule == nullptr) return;
  DLG_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<DLG_GETFUNCTIONLIST>(FindModuleExport(moduleState.dialogModule, DLG_ENTRY_NAME));
  if (getFunctionList != nullptr) moduleState.dialogFunctions = getFunctionList();
}

// Nothing is released on a failure: what was loaded stays loaded, its handle recorded.
bool LoadModules() {
  moduleState.tokenModule = LoadModuleBesideThisLibrary(TOKEN_MODULE_FILE);
  if (moduleState.tokenModule == nullptr) return false;
  TOKEN_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<TOKEN_GETFUNCTIONLIST>(FindModuleExport(moduleState.tokenModule, TOKEN_ENTRY_NAME));
  if (getFunctionList == nullptr) return false;
  // Only the pointer left behind counts, whatever the call answers.
  getFunctionList(&moduleState.tokenFunctions);
  LoadDialogModule();
  return moduleState.tokenFunctions != nullptr;
}

void UnloadModules() {
  moduleState.dialogFunctions = nullptr;
  ReleaseModule(moduleState.dialogModule);
  moduleState.tokenFunctions = nullptr;
  ReleaseModule(moduleState.tokenModule);
}

}  // namespace

extern "C" CK_RV CK_CALL C_Initialize(CK_VOID_PTR pInitArgs) {
  if (moduleState.tokenFunctions != nullptr) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (!LoadModules()) return CKR_GENERAL_ERROR;
  CK_RV rv = moduleState.tokenFunctions->C_Initialize(pInitArgs);
  // A token module that did not initialize leaves us not initialized, so that the application can
  // retry with other arguments. Someone else having initialized it already is no failure of ours.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) UnloadModules();
  return rv;
}

extern "C" CK_RV CK_CALL C_Finalize(CK_VOID_PTR pReserved) {
  CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;
  if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = token->C_Finalize(pReserved);
  // A token module that refused to finalize still counts itself initialized: keep it and its table.
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) UnloadModules();
  return rv;
}
