// The held session: one session of the wrapper's own on the slot and with the flags of the
// application's most recent C_OpenSession, so that a login outlives the application's sessions.
//
// Threads: the record is read and written with plain loads and stores, no lock. Overlapping calls
// can never crash, hand the held handle to the application (it only ever goes into the record) or
// change what the application is told (only its own open's result is returned). Two C_OpenSession
// calls that both find the record empty each open a held session and the later write wins: with n
// overlapping calls at most n - 1 held sessions are left unrecorded. They stay open, harmless, until
// the application's C_CloseAllSessions on that slot or C_Finalize closes them with the rest.
#include "cryptoki/entry_points.h"
#include "module_state.h"

namespace {

// Drops the recorded held session when it no longer matches the slot and flags being opened.
void ForgetMismatchedHeldSession(CK_FUNCTION_LIST_PTR token, CK_SLOT_ID slotID, CK_FLAGS flags) {
  if (moduleState.heldSession == 0) return;
  if (moduleState.heldSlotID != slotID) {
    token->C_CloseSession(moduleState.heldSession);
    moduleState.heldSession = 0;
    return;
  }
  CK_SESSION_INFO info;
  if (token->C_GetSessionInfo(moduleState.heldSession, &info) != CKR_OK) {
    moduleState.heldSession = 0;  // the token no longer knows it: nothing to close
    return;
  }
  if (info.flags != flags) {
    token->C_CloseSession(moduleState.heldSession);
    moduleState.heldSession = 0;
  }
}

}  // namespace

extern "C" CK_RV CK_CALL C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                       CK_SESSION_HANDLE_PTR phSession) {
  CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;
  if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  ForgetMismatchedHeldSession(token, slotID, flags);
  CK_RV rv = token->C_OpenSession(slotID, flags, pApplication, Notify, phSession);
  if (moduleState.heldSession == 0) {
    moduleState.heldSlotID = slotID;
    token->C_OpenSession(slotID, flags, nullptr, nullptr, &moduleState.heldSession);
  }
  return rv;
}

extern "C" CK_RV CK_CALL C_CloseAllSessions(CK_SLOT_ID slotID) {
  CK_FUNCTION_LIST_PTR token = moduleState.tokenFunctions;
  if (token == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The token module closes the held session with the rest of that slot's sessions.
  if (moduleState.heldSlotID == slotID) moduleState.heldSession = 0;
  return token->C_CloseAllSessions(slotID);
}
