// The automatic login step: reads the session and token state, asks the PIN dialog module for the
// user PIN (or lets the token's PIN pad collect it), logs in, and asks again after a wrong PIN.
//
// Threads. One login is enough for every session of a token, so the steps of one slot take turns
// behind a gate, a mutex of the operating system per group of slots (ModuleState::loginGates), which a
// step takes only once its first C_GetSessionInfo has found a login due. A thread that finds, behind the
// gate, that another step has ended since that first look (finishedLoginSteps, read before it) reads its
// session again: logged in by then, it goes straight on; when the step it waited behind was on its
// slot and ended without a login (cancelled, failed, the PIN locked, nobody to ask), it ends the same
// way, without a prompt of its own. The next call after that may prompt again. So 8 threads that write
// at once give one prompt and one login, and a call on its own makes the token calls it always made.
// The gate is held across the prompt, the one lock that is: a call that the prompt's own message loop
// makes on the same thread (a window procedure of the application) is treated as when nobody can be
// asked, never a deadlock. Calls that need no login take no gate.
#include "autologin/auto_login.h"

#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"
#include "platform/platform.h"

namespace {

const LoginStepResult kGoOn = {LoginEnd::kGoOn, CKR_OK};
const LoginStepResult kLeftToToken = {LoginEnd::kLeftToToken, CKR_OK};

LoginStepResult Failed(CK_RV rv) { return {LoginEnd::kFailed, rv}; }

bool NeedsLogin(CK_STATE state, LoginScope scope) {
  return state == CKS_RW_PUBLIC_SESSION || (scope == LoginScope::kAnyPublic && state == CKS_RO_PUBLIC_SESSION);
}

// A user login asked for on the officer's session, or on one in a state we do not know, is the token's
// to answer: CKR_OK from us would tell the caller it is logged in as the user.
bool LeavesLoginToToken(CK_STATE state, LoginScope scope) {
  return scope == LoginScope::kAnyPublic && state >= CKS_RW_SO_FUNCTIONS;
}

// The user login: a dialog module with the purpose table learns it is for the token.
const LoginRequest kUserLogin = {CKU_USER, DLG_PURPOSE_LOGIN, nullptr, false};

// ---- The gates ----

unsigned GateOf(CK_SLOT_ID slotID) { return static_cast<unsigned>(slotID % kLoginLockCount); }

void EnterGate(unsigned gate) {
  AcquireLoginLock(gate);
  __atomic_store_n(&moduleState.loginGates[gate].owner, CurrentThreadId(), __ATOMIC_RELAXED);
}

void LeaveGate(unsigned gate) {
  __atomic_store_n(&moduleState.loginGates[gate].owner, ThreadId(0), __ATOMIC_RELAXED);
  ReleaseLoginLock(gate);
}

CK_ULONG FinishedLoginSteps() { return __atomic_load_n(&moduleState.finishedLoginSteps, __ATOMIC_ACQUIRE); }

// Behind the gate, after the attempts.
void RecordStepEnd(unsigned gate, CK_SLOT_ID slotID, const LoginStepResult& result) {
  LoginGate& record = moduleState.loginGates[gate];
  record.endedSlotID = slotID;
  record.endedHow = static_cast<CK_ULONG>(result.end);
  record.endedRv = result.rv;
  record.endedAt = __atomic_add_fetch(&moduleState.finishedLoginSteps, 1, __ATOMIC_ACQ_REL);
}

// Behind the gate, when a step has ended since stepsSeen: true, with the result, when this call ends
// without attempts of its own.
bool EndsAfterAnotherStep(CK_SESSION_HANDLE hSession, LoginScope scope, unsigned gate, CK_ULONG stepsSeen,
                          LoginStepResult* result) {
  if (FinishedLoginSteps() == stepsSeen) return false;
  CK_SESSION_INFO sessionInfo;
  CK_RV rv = forwardingTable.C_GetSessionInfo(hSession, &sessionInfo);
  if (rv != CKR_OK) {
    *result = Failed(rv);
  } else if (LeavesLoginToToken(sessionInfo.state, scope)) {
    *result = kLeftToToken;
  } else if (!NeedsLogin(sessionInfo.state, scope)) {
    *result = kGoOn;
  } else {
    // Still not logged in: the step waited behind ended without a login, or logged in and was undone.
    const LoginGate& record = moduleState.loginGates[gate];
    bool waitedBehind = static_cast<long>(record.endedAt - stepsSeen) > 0 && record.endedSlotID == sessionInfo.slotID;
    if (!waitedBehind || record.endedHow == static_cast<CK_ULONG>(LoginEnd::kGoOn)) return false;
    *result = {static_cast<LoginEnd>(record.endedHow), record.endedRv};
  }
  return true;
}

}  // namespace

LoginStepResult AutoLogin(CK_SESSION_HANDLE hSession, LoginScope scope) {
  CK_ULONG stepsSeen = FinishedLoginSteps();
  CK_SESSION_INFO sessionInfo;
  CK_RV rv = forwardingTable.C_GetSessionInfo(hSession, &sessionInfo);
  if (rv != CKR_OK) return Failed(rv);
  if (LeavesLoginToToken(sessionInfo.state, scope)) return kLeftToToken;
  if (!NeedsLogin(sessionInfo.state, scope)) return kGoOn;
  if (IsInLoginStepOnThisThread() || IsPromptingOnThisThread()) return kLeftToToken;

  unsigned gate = GateOf(sessionInfo.slotID);
  EnterGate(gate);
  LoginStepResult result;
  if (!EndsAfterAnotherStep(hSession, scope, gate, stepsSeen, &result)) {
    result = RunLoginAttempts(hSession, sessionInfo.slotID, kUserLogin);
    RecordStepEnd(gate, sessionInfo.slotID, result);
  }
  LeaveGate(gate);
  return result;
}

bool IsInLoginStepOnThisThread() {
  ThreadId self = CurrentThreadId();
  for (const LoginGate& gate : moduleState.loginGates) {
    if (__atomic_load_n(&gate.owner, __ATOMIC_RELAXED) == self) return true;
  }
  return false;
}

void ForgetLoginSteps() {
  for (LoginGate& gate : moduleState.loginGates) __atomic_store_n(&gate.owner, ThreadId(0), __ATOMIC_RELAXED);
  ForgetPromptingThreads();
}
