// The held session: one session of the wrapper's own on the slot and with the flags of the
// application's most recent C_OpenSession, so that a login outlives the application's sessions.
//
// Threads. The record (slot and handle, ModuleState::heldSession) is one word, read and replaced
// only whole, by compare-and-swap: no lock, nothing held across a token call, nothing asked of the
// application's CK_C_INITIALIZE_ARGS. A thread owns a held session once it has taken it out of the
// record, by replacing the record with the empty one or with a held session of its own. Only a
// handle the thread owns is tested or closed through the token module, or put back in the record.
// So no two threads close one handle, and a handle that the token has closed and handed to the
// application since is never touched: it is no longer in the record, or it is there as the held
// session it now is.
//
// C_OpenSession takes the recorded held session out. On another slot it closes it first: that
// slot's login is not the new slot's to keep. On the same slot it tests it and puts it straight
// back, so that overlapping opens there find it. Then the application's open. When a new held
// session is needed (none recorded, another slot, other flags, a failed test) it is opened after the
// application's and swapped in for the one put back, or for an empty record; the thread closes what
// its swap took out, so with other flags the old held session goes only once the new one is recorded
// and the token's login lives on. It closes its own new one instead when another thread's is
// recorded by then. A failed open changes nothing. Once overlapping calls have returned, at most one
// held session is open, the recorded one, and each application has been told its own open's result.
//
// Left open: the application's C_CloseAllSessions ends, in the token, a held session that an
// overlapping C_OpenSession on that slot has taken out for its test; should the token hand that
// handle to another open within that one call, the test reads the new session and may record it.
// The same holds for a record left from before C_Finalize when the first opens of the next cycle
// overlap.
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

namespace {
// The empty record: no held session. A recorded one always has a valid, non-zero handle.
const HeldSessionRecord kNoHeldSession = 0;

const unsigned kHandleShift = 8 * sizeof(CK_ULONG);

HeldSessionRecord MakeRecord(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession) {
  return static_cast<HeldSessionRecord>(slotID) | static_cast<HeldSessionRecord>(hSession) << kHandleShift;
}

CK_SLOT_ID SlotOf(HeldSessionRecord record) { return static_cast<CK_SLOT_ID>(record); }

CK_SESSION_HANDLE HandleOf(HeldSessionRecord record) { return static_cast<CK_SESSION_HANDLE>(record >> kHandleShift); }

// Puts desired in the record if it holds expected; returns what it held.
HeldSessionRecord SwapRecord(HeldSessionRecord expected, HeldSessionRecord desired) {
  return __sync_val_compare_and_swap(&moduleState.heldSession, expected, desired);
}

// Takes the recorded held session out of the record, on any slot (anySlot) or only on slotID.
// Returns it, or kNoHeldSession when none was taken.
HeldSessionRecord TakeHeldSession(bool anySlot, CK_SLOT_ID slotID) {
  HeldSessionRecord seen = SwapRecord(kNoHeldSession, kNoHeldSession);
  while (seen != kNoHeldSession && (anySlot || SlotOf(seen) == slotID)) {
    HeldSessionRecord before = SwapRecord(seen, kNoHeldSession);
    if (before == seen) return seen;
    seen = before;
  }
  return kNoHeldSession;
}

// Records fresh in place of expected, or of an empty record. Returns what this thread now owns and
// must close: expected when fresh replaced it, kNoHeldSession when fresh went into an empty record, and fresh
// itself when another thread's held session is recorded by now.
HeldSessionRecord InstallHeldSession(HeldSessionRecord expected, HeldSessionRecord fresh) {
  HeldSessionRecord seen = SwapRecord(expected, fresh);
  if (seen == expected) return expected;
  if (seen == kNoHeldSession && SwapRecord(kNoHeldSession, fresh) == kNoHeldSession) return kNoHeldSession;
  return fresh;
}

// The result is not looked at: whatever it says, the session is no longer the wrapper's.
void CloseHeldSession(HeldSessionRecord owned) {
  if (owned != kNoHeldSession) forwardingTable.C_CloseSession(HandleOf(owned));
}

// Opens a new held session and records it in place of old (0: of an empty record). A failed open
// leaves everything as it is.
void ReplaceHeldSession(CK_SLOT_ID slotID, CK_FLAGS flags, HeldSessionRecord old) {
  CK_SESSION_HANDLE hSession = CK_INVALID_HANDLE;
  if (forwardingTable.C_OpenSession(slotID, flags, nullptr, nullptr, &hSession) != CKR_OK ||
      hSession == CK_INVALID_HANDLE)
    return;
  CloseHeldSession(InstallHeldSession(old, MakeRecord(slotID, hSession)));
}

}  // namespace

extern "C" CK_RV CK_CALL C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                       CK_SESSION_HANDLE_PTR phSession) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  HeldSessionRecord old = TakeHeldSession(true, 0);
  bool replace = true;
  if (old != kNoHeldSession && SlotOf(old) != slotID) {
    CloseHeldSession(old);
    old = kNoHeldSession;
  } else if (old != kNoHeldSession) {
    CK_SESSION_INFO info;
    if (forwardingTable.C_GetSessionInfo(HandleOf(old), &info) != CKR_OK) {
      old = kNoHeldSession;  // the token no longer knows it: nothing to close
    } else if (InstallHeldSession(kNoHeldSession, old) != kNoHeldSession) {
      CloseHeldSession(old);  // another thread's held session is recorded meanwhile
      old = kNoHeldSession;
      replace = false;
    } else {
      replace = info.flags != flags;
    }
  }
  CK_RV rv = forwardingTable.C_OpenSession(slotID, flags, pApplication, Notify, phSession);
  if (replace) ReplaceHeldSession(slotID, flags, old);
  return rv;
}

extern "C" CK_RV CK_CALL C_CloseAllSessions(CK_SLOT_ID slotID) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The token module closes the held session with the rest of that slot's sessions.
  TakeHeldSession(false, slotID);
  return forwardingTable.C_CloseAllSessions(slotID);
}

// A token with a session open cannot be initialized: the held session goes first.
extern "C" CK_RV CK_CALL C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                     CK_UTF8CHAR_PTR pLabel) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CloseHeldSession(TakeHeldSession(false, slotID));
  return forwardingTable.C_InitToken(slotID, pPin, ulPinLen, pLabel);
}
