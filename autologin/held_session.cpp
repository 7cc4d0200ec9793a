// The held session: one session of the wrapper's own on the slot and with the flags of the
// application's most recent C_OpenSession, so that a login outlives the application's sessions.
//
// Threads. The record (ModuleState::heldSlotID, heldSession, heldFlags) is guarded by one
// reader-writer lock of the operating system, whatever CK_C_INITIALIZE_ARGS asks of the token module
// (the arguments still reach it unchanged). The lock is held around the token calls that test, open
// or close the held session and around the application's C_CloseAllSessions and C_InitToken, never
// around a call that can reach the application: its own C_OpenSession, which carries its Notify,
// runs without it, and the login step's prompt never takes it. heldGeneration counts the changes of
// the record, so that a thread can tell without the lock whether the record is still as it saw it.
//
// C_OpenSession:
//  1. Shared: note the generation; when the record holds a held session on the application's slot,
//     test it with C_GetSessionInfo. Opens on one slot test side by side; nothing closes the held
//     session meanwhile, since every close of the wrapper's and every C_CloseAllSessions and
//     C_InitToken runs under the exclusive hold. A held session on another slot is closed instead,
//     exclusive, before the application's open: that token's login is not this one's to keep.
//  2. The application's open, without the lock.
//  3. Done when the test answered CKR_OK with the application's flags, the generation is unchanged and
//     the application's new handle is not the held session's: one token call more than the
//     application's own, and no exclusive hold.
//  4. Otherwise, exclusive, on the record as it is by now:
//     - unchanged since step 1, and the application's new handle is the recorded one: the token ended
//       the held session behind our back and gave its handle out again. Forget it, without a call.
//       (A record made since may hold a new held session on the handle of an application's session
//       that the application's own C_CloseAllSessions ended meanwhile: that one is ours, and stays.)
//     - changed since step 1 and holding a held session on this slot with these flags: an overlapping
//       open put it there. Share it: nothing is opened, nothing closed.
//     - unchanged, as tested: only CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED,
//       CKR_TOKEN_NOT_PRESENT and CKR_DEVICE_REMOVED mean the held session is gone, and it is
//       forgotten. After any other answer it is still ours and is replaced as on a change of flags.
//     - a held session on another slot (recorded since step 1) is closed.
//     - then the new held session is opened and recorded within the same hold, so that no other call
//       can close it before it is recorded, and the one it replaces on this slot is closed only after
//       it, so that the token's login lives on. An open that fails, or that answers CKR_OK with handle
//       0, records nothing and keeps the old held session.
// C_CloseAllSessions and C_InitToken clear the record (C_InitToken closing the held session first)
// and make their token call within one exclusive hold, so that no held session can be opened on that
// slot between the two. C_Finalize clears the record, and so does a child made by fork(): no call is
// ever made on a handle of an earlier cycle or of the parent.
//
// So the wrapper calls the token only on a session it opened and recorded itself. Out of its reach:
// an application that closes a handle it never opened (which may be the held session), or a handle
// whose session its own C_CloseAllSessions ended while it was being opened (the token may have given
// that handle to the held session since); and a token module that ends the held session by itself
// and hands its handle to another thread's open while the held session is being tested or replaced.
// The test then reads, and the replacement closes, a session that is no longer ours, before that
// thread's C_OpenSession can see its new handle in the record.
#include "autologin/held_session.h"

#include "autologin/context_login.h"
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

namespace {

CK_ULONG HeldGeneration() { return __atomic_load_n(&moduleState.heldGeneration, __ATOMIC_ACQUIRE); }

// Under the exclusive hold.
void RecordHeldSession(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession, CK_FLAGS flags) {
  moduleState.heldSlotID = slotID;
  moduleState.heldSession = hSession;
  moduleState.heldFlags = flags;
  __atomic_store_n(&moduleState.heldGeneration, HeldGeneration() + 1, __ATOMIC_RELEASE);
}

void ForgetRecordedSession() { RecordHeldSession(0, CK_INVALID_HANDLE, 0); }

// The result is not looked at: whatever it says, the session is no longer the wrapper's.
void CloseHeldSession(CK_SESSION_HANDLE hSession) { forwardingTable.C_CloseSession(hSession); }

// The answers of a test that mean the token no longer has the session. Any other failure leaves it ours.
bool MeansSessionGone(CK_RV rv) {
  return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED || rv == CKR_TOKEN_NOT_PRESENT ||
         rv == CKR_DEVICE_REMOVED;
}

// What the shared look of step 1 saw.
struct HeldSessionLook {
  CK_ULONG generation;
  CK_SESSION_HANDLE hSession;  // the held session on the application's slot, 0 when there was none
  CK_RV testRv;
  CK_FLAGS testedFlags;  // as the test reported them
};

bool IsHeldOnAnotherSlot(CK_SLOT_ID slotID) {
  return moduleState.heldSession != CK_INVALID_HANDLE && moduleState.heldSlotID != slotID;
}

// Step 1, and on another slot the close that comes before the application's open.
HeldSessionLook LookAtHeldSession(CK_SLOT_ID slotID) {
  HeldSessionLook look = {0, CK_INVALID_HANDLE, CKR_OK, 0};
  AcquireHeldSessionLock(LockMode::kShared);
  look.generation = HeldGeneration();
  bool anotherSlot = IsHeldOnAnotherSlot(slotID);
  if (moduleState.heldSession != CK_INVALID_HANDLE && !anotherSlot) {
    look.hSession = moduleState.heldSession;
    CK_SESSION_INFO info;
    look.testRv = forwardingTable.C_GetSessionInfo(look.hSession, &info);
    if (look.testRv == CKR_OK) look.testedFlags = info.flags;
  }
  ReleaseHeldSessionLock(LockMode::kShared);
  if (anotherSlot) {
    AcquireHeldSessionLock(LockMode::kExclusive);
    if (IsHeldOnAnotherSlot(slotID)) {
      CloseHeldSession(moduleState.heldSession);
      ForgetRecordedSession();
    }
    look.generation = HeldGeneration();
    ReleaseHeldSessionLock(LockMode::kExclusive);
  }
  return look;
}

bool FitsTheOpen(const HeldSessionLook& look, CK_FLAGS flags) {
  return look.hSession != CK_INVALID_HANDLE && look.testRv == CKR_OK && look.testedFlags == flags;
}

// Step 4, under the exclusive hold. opened is the application's new handle, 0 when it got none.
void UpdateHeldSession(CK_SLOT_ID slotID, CK_FLAGS flags, const HeldSessionLook& look, CK_SESSION_HANDLE opened) {
  // Unchanged since step 1, the record names a session the token had before the application's open
  // began: that open can have got its handle only once the token had ended it. A record made since
  // may name a held session opened on the handle of an application's session that its own
  // C_CloseAllSessions ended meanwhile: that one is ours.
  bool unchanged = HeldGeneration() == look.generation;
  if (unchanged && opened != CK_INVALID_HANDLE && opened == moduleState.heldSession) ForgetRecordedSession();
  CK_SESSION_HANDLE old = moduleState.heldSession;
  if (old != CK_INVALID_HANDLE && moduleState.heldSlotID == slotID) {
    if (!unchanged) {
      if (moduleState.heldFlags == flags) return;  // recorded by an overlapping open: shared
    } else if (MeansSessionGone(look.testRv)) {
      ForgetRecordedSession();
      old = CK_INVALID_HANDLE;
    }
  } else if (old != CK_INVALID_HANDLE) {
    CloseHeldSession(old);
    ForgetRecordedSession();
    old = CK_INVALID_HANDLE;
  }
  CK_SESSION_HANDLE fresh = CK_INVALID_HANDLE;
  if (forwardingTable.C_OpenSession(slotID, flags, nullptr, nullptr, &fresh) != CKR_OK || fresh == CK_INVALID_HANDLE) {
    return;
  }
  RecordHeldSession(slotID, fresh, flags);
  // A token that gives the old handle to the new session had ended the old one already.
  if (old != CK_INVALID_HANDLE && old != fresh) CloseHeldSession(old);
}

}  // namespace

void ForgetHeldSession() {
  AcquireHeldSessionLock(LockMode::kExclusive);
  ForgetRecordedSession();
  ReleaseHeldSessionLock(LockMode::kExclusive);
}

extern "C" CK_RV CK_CALL C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                       CK_SESSION_HANDLE_PTR phSession) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  HeldSessionLook look = LookAtHeldSession(slotID);
  CK_RV rv = forwardingTable.C_OpenSession(slotID, flags, pApplication, Notify, phSession);
  CK_SESSION_HANDLE opened = rv == CKR_OK && phSession != nullptr ? *phSession : CK_INVALID_HANDLE;
  if (FitsTheOpen(look, flags) && opened != look.hSession && HeldGeneration() == look.generation) return rv;
  AcquireHeldSessionLock(LockMode::kExclusive);
  UpdateHeldSession(slotID, flags, look, opened);
  ReleaseHeldSessionLock(LockMode::kExclusive);
  return rv;
}

extern "C" CK_RV CK_CALL C_CloseAllSessions(CK_SLOT_ID slotID) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The token module closes the held session with the rest of that slot's sessions. The marks do not
  // know their slot: all of them go, so that no handle the close frees comes back marked.
  ClearContextMarks();
  AcquireHeldSessionLock(LockMode::kExclusive);
  if (moduleState.heldSession != CK_INVALID_HANDLE && moduleState.heldSlotID == slotID) ForgetRecordedSession();
  CK_RV rv = forwardingTable.C_CloseAllSessions(slotID);
  ReleaseHeldSessionLock(LockMode::kExclusive);
  return rv;
}

// A token with a session open cannot be initialized: the held session goes first.
extern "C" CK_RV CK_CALL C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                     CK_UTF8CHAR_PTR pLabel) {
  if (moduleState.tokenFunctions == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  AcquireHeldSessionLock(LockMode::kExclusive);
  if (moduleState.heldSession != CK_INVALID_HANDLE && moduleState.heldSlotID == slotID) {
    CloseHeldSession(moduleState.heldSession);
    ForgetRecordedSession();
  }
  CK_RV rv = forwardingTable.C_InitToken(slotID, pPin, ulPinLen, pLabel);
  ReleaseHeldSessionLock(LockMode::kExclusive);
  return rv;
}
