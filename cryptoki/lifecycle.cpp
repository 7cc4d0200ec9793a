// The life of the library: loading the token and PIN dialog modules in C_Initialize and releasing
// them in C_Finalize. The DLL entry routine lives with the platform layer and loads nothing.
#include <string.h>

#include "autologin/auto_login.h"
#include "autologin/context_login.h"
#include "autologin/held_session.h"
#include "cryptoki/entry_points.h"
#include "cryptoki/failure_causes.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"
#include "token/token_module.h"

ModuleState moduleState;

namespace {

// The PIN dialog module is optional: its absence is no failure. It receives the PIN, so it comes
// only from beside this library.
void LoadDialogModule(const ModuleDirectory& directory) {
  moduleState.dialogModule =
    LoadModuleFromDirectory(directory, DLG_MODULE_BASE_NAME PLATFORM_MODULE_SUFFIX, ModuleSearch::kBesideOnly, nullptr);
  if (moduleState.dialogModule == nullptr) return;
  DLG_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<DLG_GETFUNCTIONLIST>(FindModuleExport(moduleState.dialogModule, DLG_ENTRY_NAME));
  if (getFunctionList != nullptr) moduleState.dialogFunctions = getFunctionList();
  // The purpose table is optional: a module written from the plain interface gets DLG_PromptPin.
  DLG_GETPURPOSEFUNCTIONLIST getPurposeFunctionList =
    reinterpret_cast<DLG_GETPURPOSEFUNCTIONLIST>(FindModuleExport(moduleState.dialogModule, DLG_PURPOSE_ENTRY_NAME));
  if (moduleState.dialogFunctions != nullptr && getPurposeFunctionList != nullptr) {
    moduleState.dialogPurposeFunctions = getPurposeFunctionList();
  }
}

// Both modules come from the one directory, found once for this C_Initialize. Nothing is released on a
// failure: what was loaded stays loaded, its handle recorded. False with the cause in *cause.
bool LoadModules(const ModuleDirectory& directory, InitializeFailure* cause, LoadReport* tokenLoad) {
  moduleState.tokenModule =
    LoadModuleFromDirectory(directory, TOKEN_MODULE_FILE, ModuleSearch::kBesideThenSystem, tokenLoad);
  if (moduleState.tokenModule == nullptr) {
    *cause = tokenLoad->fileMissing ? InitializeFailure::kTokenMissing : InitializeFailure::kTokenNotLoadable;
    return false;
  }
  TOKEN_GETFUNCTIONLIST getFunctionList =
    reinterpret_cast<TOKEN_GETFUNCTIONLIST>(FindModuleExport(moduleState.tokenModule, TOKEN_ENTRY_NAME));
  if (getFunctionList == nullptr) {
    *cause = InitializeFailure::kTokenWithoutEntry;
    return false;
  }
  // Only the pointer left behind counts, whatever the call answers.
  getFunctionList(&moduleState.tokenFunctions);
  LoadDialogModule(directory);
  *cause = InitializeFailure::kTokenWithoutTable;
  return moduleState.tokenFunctions != nullptr;
}

// Drops both tables, the forwarding table back to its not-initialized answers, without touching the
// modules. Alone, for a forked child: the initialization it inherits is its parent's, and the token
// module it holds, whose state here is a copy of the parent's, may have started afresh in the child.
void ForgetInitialization() {
  moduleState.dialogPurposeFunctions = nullptr;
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
bool IsUsableTokenTable(const CK_FUNCTION_LIST* token, InitializeFailure* cause, const char** missing) {
  *cause = InitializeFailure::kTokenIsWrapper;
  if (token == &wrapperFunctions) return false;
  *cause = InitializeFailure::kTokenLacksFunction;
  *missing = MissingRequiredEntry(token);
  return *missing == nullptr;
}

// The one line an application that sees only CKR_GENERAL_ERROR (or the token's own error) leaves
// behind for whoever looks: what failed, and the file it concerns.
void RecordInitializeFailure(InitializeFailure cause, const char* path, const char* detail) {
  char text[1280];
  const char prefix[] = "C_Initialize failed: ";
  memcpy(text, prefix, sizeof prefix);
  ComposeFailureText(cause, path, detail, text + sizeof prefix - 1, sizeof text - (sizeof prefix - 1));
  RecordFailureLine(text);
}

void RecordTokenFailure(InitializeFailure cause, const char* detail) {
  char path[kPlatformPathCapacity];
  DescribeModuleFile(moduleState.tokenModule, path, sizeof path);
  RecordInitializeFailure(cause, path, detail);
}

// "0x000000A5", the token module's answer.
void FormatResult(CK_RV rv, char* text) {
  const char digits[] = "0123456789ABCDEF";
  text[0] = '0';
  text[1] = 'x';
  for (int i = 0; i < 8; ++i) text[2 + i] = digits[(rv >> (28 - 4 * i)) & 0xF];
  text[10] = 0;
}

// A forked child has no held session, no login step under way and no marked session: they are its
// parent's.
void ForgetParentsSessions() {
  ForgetHeldSession();
  ForgetLoginSteps();
  ForgetContextMarks();
}

}  // namespace

extern "C" CK_RV CK_CALL C_Initialize(CK_VOID_PTR pInitArgs) {
  if (moduleState.tokenFunctions != nullptr) {
    if (moduleState.initializedProcess == CurrentProcessId()) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    ForgetInitialization();
  }
  ModuleDirectory directory;
  if (!FindModuleDirectory(&directory)) {
    RecordInitializeFailure(InitializeFailure::kOwnDirectoryUnknown, nullptr, nullptr);
    return CKR_GENERAL_ERROR;
  }
  InitializeFailure cause;
  LoadReport tokenLoad;
  if (!LoadModules(directory, &cause, &tokenLoad)) {
    if (moduleState.tokenModule == nullptr) {
      // For a file that is not there the platform gives no reason, or where a link to it leads.
      RecordInitializeFailure(cause, tokenLoad.path, tokenLoad.reason);
    } else {
      RecordTokenFailure(cause, nullptr);
    }
    return CKR_GENERAL_ERROR;
  }
  const char* missing = nullptr;
  if (!IsUsableTokenTable(moduleState.tokenFunctions, &cause, &missing)) {
    // Ourselves under the token module's name: the file that name leads to is ours, the name is what to fix.
    if (cause == InitializeFailure::kTokenIsWrapper) {
      RecordInitializeFailure(cause, tokenLoad.path, nullptr);
    } else {
      RecordTokenFailure(cause, missing);
    }
    UnloadModules();
    return CKR_GENERAL_ERROR;
  }
  CK_RV rv = moduleState.tokenFunctions->C_Initialize(pInitArgs);
  // A token module that did not initialize leaves us not initialized, so that the application can
  // retry with other arguments. Someone else having initialized it already is no failure of ours.
  if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    char result[11];
    FormatResult(rv, result);
    RecordTokenFailure(InitializeFailure::kTokenInitializeFailed, result);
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
    ForgetContextMarks();
  }
  return rv;
}
