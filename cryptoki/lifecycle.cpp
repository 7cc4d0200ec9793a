// The life of the library: loading the token and PIN dialog modules in C_Initialize and releasing
// them in C_Finalize. The DLL entry routine lives with the platform layer and loads nothing.
#include "autologin/auto_login.h"
#include "autologin/held_session.h"
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"
#include "token/token_module.h"

ModuleState moduleState;

namespace {

// The PIN dialog module is optional: its absence is no failure. It receives the PIN, so it comes
// only from beside this library.
void LoadDialogModule() {
  moduleState.dialogModule =
    LoadModuleBesideThisLibrary(DLG_MODULE_BASE_NAME PLATFORM_MODULE_SUFFIX, ModuleSearch::kBesideOnly);
  if (moduleState.dialogModule == nullptr) return;
  DLG_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<DLG_GETFUNCTIONLIST>(FindModuleExport(moduleState.dialogModule, DLG_ENTRY_NAME));
  if (getFunctionList != nullptr) moduleState.dialogFunctions = getFunctionList();
}

// Nothing is released on a failure: what was loaded stays loaded, its handle recorded.
bool LoadModules() {
  moduleState.tokenModule = LoadModuleBesideThisLibrary(TOKEN_MODULE_FILE, ModuleSearch::kBesideThenSystem);
  if (moduleState.tokenModule == nullptr) return false;
  TOKEN_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<TOKEN_GETFUNCTIONLIST>(FindModuleExport(moduleState.tokenModule, TOKEN_ENTRY_NAME));
  if (getFunctionList == nullptr) return false;
  // Only the pointer left behind counts, whatever the call answers.
  getFunctionList(&moduleState.tokenFunctions);
  LoadDialogModule();
  return moduleState.tokenFunctions != nullptr;
}

// Drops both tables, the forwarding table back to its not-initialized answers, without touching the
// modules. Alone, for a forked child: the initialization it inherits is its parent's, and the token
// module it holds, whose state here is a copy of the parent's, may have started afresh in the child.
void ForgetInitialization() {
  moduleState.dialogFunctions = nullptr;
  ClearForwardingTable();
  moduleState.tokenFunctions = nullptr;
}

// No call can reach either module through our tables once they are released; the dialog goes first.
void UnloadModules() {
  ForgetInitialization();
  ReleaseModule(moduleState.dialogModule);
  ReleaseModule(moduleState.tokenModule);
}

// A token module we cannot stand on: ourselves (a copy or a link of this library under the token's
// name would forward to itself for ever), or one without an entry that our own functions call.
bool IsUsableTokenTable(const CK_FUNCTION_LIST* token) {
  if (token == &wrapperFunctions) return false;
  return token->C_Initialize != nullptr && token->C_Finalize != nullptr && token->C_GetSessionInfo != nullptr &&
         token->C_GetTokenInfo != nullptr && token->C_Login != nullptr && token->C_OpenSession != nullptr &&
         token->C_CloseSession != nullptr && token->C_CloseAllSessions != nullptr;
}

// A forked child has no held session and no login step under way: they are its parent's.
void ForgetParentsSessions() {
  ForgetHeldSession();
  ForgetLoginSteps();
}

}  // namespace

extern "C" CK_RV CK_CALL C_Initialize(CK_VOID_PTR pInitArgs) {
  if (moduleState.tokenFunctions != nullptr) {
    if (moduleState.initializedProcess == CurrentProcessId()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    ForgetInitialization();
  }
  if (!LoadModules()) return CKR_GENERAL_ERROR;
  if (!IsUsableTokenTable(moduleState.tokenFunctions)) {
    UnloadModules();
    return CKR_GENERAL_ERROR;
  }
  CK_RV rv = moduleState.tokenFunctions->C_Initialize(pInitArgs);
  // A token module that did not initialize leaves us not initialized, so that the application can
  // retry with other arguments. Someone else having initialized it already is no failure of ours.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    UnloadModules();
    return rv;
  }
  moduleState.initializedProcess = CurrentProcessId();
  PrepareForForkedChildren(&ForgetParentsSessions);
  FillForwardingTable(moduleState.tokenFunctions);
  return rv;
}

extern "C" CK_RV CK_CALL C_Finalize(CK_VOID_PTR pReserved) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = forwardingTable.C_Finalize(pReserved);
  // A token module that refused to finalize still counts itself initialized: keep it and its table.
  // The token module has ended every session, the held one too: the next cycle starts without it.
  if (rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
    UnloadModules();
    ForgetHeldSession();
  }
  return rv;
}
