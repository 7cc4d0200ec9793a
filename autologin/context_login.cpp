// The context-specific login for keys that ask for the PIN at every use.
//
// C_SignInit, C_SignRecoverInit and C_DecryptInit go to the token; on CKR_OK one C_GetAttributeValue
// reads the key's CKA_ALWAYS_AUTHENTICATE, and CK_TRUE marks the session. The first operation call on a
// marked session takes the mark, reads what the prompt shows (the session's slot, the key's name, the
// token's state), prompts, logs the session in with CKU_CONTEXT_SPECIFIC and then makes the application's
// call: nothing comes between that login and the call, since a card may drop the verification at any
// command in between. Without a PIN the call goes to the token as it is, which ends the operation by its
// own rule.
//
// Threads. The marks are a table of atomic slots (ModuleState::contextMarks): a session's own calls
// are the application's to serialize, sessions of different threads mark and take side by side. A
// context login takes no gate of the user login: two of them on two threads prompt each, and the
// dialog module shows one prompt at a time. A call that a prompt's own message loop makes on its thread
// prompts no more: it goes on as when nobody can be asked. Cost. While nothing is marked every operation
// call and C_CloseSession test the count and jump on to the token (in their assembler, cryptoki/exports.cpp).
//
// A full table marks nothing more: such a session's operation goes to the token without a login, as it
// would without the wrapper, until marks are taken again.
#include "autologin/context_login.h"

#include <string.h>

#include "autologin/auto_login.h"
#include "autologin/login_attempts.h"
#include "cryptoki/entry_points.h"
#include "cryptoki/forwarding_table.h"
#include "cryptoki/module_state.h"

namespace {

// A slot whose mark was taken: searches go on past it, new marks may take it.
const CK_SESSION_HANDLE kContextMarkGone = ~static_cast<CK_SESSION_HANDLE>(0);
// The key's name as the dialog gets it: at most this many bytes and the terminator.
const size_t kKeyLabelBufferSize = 65;
// What is read of CKA_LABEL and CKA_ID; longer values give no name of that kind.
const CK_ULONG kLabelReadSize = 128;
const CK_ULONG kIdReadSize = 64;

ContextMarks& Marks() { return moduleState.contextMarks; }

bool NoContextMarks() { return __atomic_load_n(&moduleState.contextMarks.count, __ATOMIC_RELAXED) == 0; }

unsigned HomeSlot(CK_SESSION_HANDLE hSession) {
  // Fibonacci hashing: handles that count up spread over the table.
  return static_cast<unsigned>((static_cast<uint64_t>(hSession) * 0x9E3779B97F4A7C15ULL) >> 54) % kContextMarkCapacity;
}

CK_SESSION_HANDLE LoadSession(const ContextMark& mark) { return __atomic_load_n(&mark.session, __ATOMIC_ACQUIRE); }

// Takes hSession's mark, if it has one, into *taken.
bool TakeMark(CK_SESSION_HANDLE hSession, ContextMark* taken) {
  if (hSession == CK_INVALID_HANDLE || hSession == kContextMarkGone) return false;
  unsigned slot = HomeSlot(hSession);
  for (unsigned probe = 0; probe < kContextMarkCapacity; ++probe, slot = (slot + 1) % kContextMarkCapacity) {
    ContextMark& mark = Marks().marks[slot];
    CK_SESSION_HANDLE session = LoadSession(mark);
    if (session == CK_INVALID_HANDLE) return false;
    if (session != hSession) continue;
    taken->session = hSession;
    taken->key = __atomic_load_n(&mark.key, __ATOMIC_RELAXED);
    taken->purpose = __atomic_load_n(&mark.purpose, __ATOMIC_RELAXED);
    if (!__atomic_compare_exchange_n(&mark.session, &session, kContextMarkGone, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED)) {
      return false;  // a C_CloseAllSessions took it meanwhile
    }
    __atomic_sub_fetch(&Marks().count, 1, __ATOMIC_RELAXED);
    return true;
  }
  return false;
}

void ClearMark(CK_SESSION_HANDLE hSession) {
  ContextMark taken;
  if (!NoContextMarks()) TakeMark(hSession, &taken);
}

// The session's calls come one at a time, so no other mark of hSession appears meanwhile, and whoever
// takes the mark comes after this call: the slot is claimed first, then given the key and purpose.
void SetMark(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, DLG_PURPOSE purpose) {
  if (hSession == CK_INVALID_HANDLE || hSession == kContextMarkGone) return;
  unsigned slot = HomeSlot(hSession);
  for (unsigned probe = 0; probe < kContextMarkCapacity; ++probe, slot = (slot + 1) % kContextMarkCapacity) {
    ContextMark& mark = Marks().marks[slot];
    CK_SESSION_HANDLE session = LoadSession(mark);
    if (session != CK_INVALID_HANDLE && session != kContextMarkGone) continue;
    if (__atomic_compare_exchange_n(&mark.session, &session, hSession, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
      __atomic_store_n(&mark.key, hKey, __ATOMIC_RELAXED);
      __atomic_store_n(&mark.purpose, purpose, __ATOMIC_RELAXED);
      __atomic_add_fetch(&Marks().count, 1, __ATOMIC_RELAXED);
      return;
    }
  }
}

// One C_GetAttributeValue; any answer but CK_TRUE marks nothing.
void MarkIfKeyAsksAtEveryUse(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, DLG_PURPOSE purpose) {
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE attribute = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
  CK_RV rv = forwardingTable.C_GetAttributeValue(hSession, hKey, &attribute, 1);
  if (rv == CKR_OK && attribute.ulValueLen == sizeof always && always == CK_TRUE) SetMark(hSession, hKey, purpose);
}

// ---- The key's name ----

bool IsControlByte(CK_BYTE byte) { return byte < 0x20 || byte == 0x7F; }

// The label, control bytes as '?', cut at a whole UTF-8 character to fit.
void FormatLabel(const CK_BYTE* label, CK_ULONG length, char (&name)[kKeyLabelBufferSize]) {
  size_t count = length < kKeyLabelBufferSize - 1 ? length : kKeyLabelBufferSize - 1;
  if (count < length) {
    while (count > 0 && (label[count] & 0xC0) == 0x80) --count;  // label[count] would start the next one
  }
  for (size_t i = 0; i < count; ++i) name[i] = IsControlByte(label[i]) ? '?' : static_cast<char>(label[i]);
  name[count] = 0;
}

// "ID " and the ID in hex, as much as fits.
void FormatId(const CK_BYTE* id, CK_ULONG length, char (&name)[kKeyLabelBufferSize]) {
  const char digits[] = "0123456789ABCDEF";
  memcpy(name, "ID ", 3);
  size_t at = 3;
  for (CK_ULONG i = 0; i < length && at + 2 < kKeyLabelBufferSize; ++i) {
    name[at++] = digits[id[i] >> 4];
    name[at++] = digits[id[i] & 0xF];
  }
  name[at] = 0;
}

// One C_GetAttributeValue for CKA_LABEL and CKA_ID: a value the token cannot give leaves the other.
void ReadKeyName(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, char (&name)[kKeyLabelBufferSize]) {
  CK_BYTE label[kLabelReadSize];
  CK_BYTE id[kIdReadSize];
  CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
  CK_RV rv = forwardingTable.C_GetAttributeValue(hSession, hKey, attributes, 2);
  name[0] = 0;
  bool answered =
    rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_BUFFER_TOO_SMALL;
  if (!answered) return;
  if (attributes[0].ulValueLen > 0 && attributes[0].ulValueLen <= sizeof label) {
    FormatLabel(label, attributes[0].ulValueLen, name);
  } else if (attributes[1].ulValueLen > 0 && attributes[1].ulValueLen <= sizeof id) {
    FormatId(id, attributes[1].ulValueLen, name);
  }
}

// ---- The login ----

enum class ContextOutcome {
  kLoggedIn,   // the context-specific login succeeded
  kNoPin,      // nothing logged in: the call's own result stands
  kCancelled,  // the user cancelled: a failed call says CKR_FUNCTION_CANCELED
  kLocked,     // the PIN is locked (the notice given): a failed call says CKR_PIN_LOCKED
};

// The session's slot, the key's name and the token's state, all before the prompt; then the attempts.
// pinPadIsCallers: on a PIN pad the caller's own call is the login.
ContextOutcome LogInWithMark(const ContextMark& mark, bool pinPadIsCallers) {
  // A call from the message loop of this thread's own prompt: nobody can be asked.
  if (IsInLoginStepOnThisThread() || IsPromptingOnThisThread()) return ContextOutcome::kNoPin;
  CK_SESSION_INFO sessionInfo;
  if (forwardingTable.C_GetSessionInfo(mark.session, &sessionInfo) != CKR_OK) return ContextOutcome::kNoPin;
  char name[kKeyLabelBufferSize];
  ReadKeyName(mark.session, mark.key, name);
  LoginRequest login = {CKU_CONTEXT_SPECIFIC, mark.purpose, name, pinPadIsCallers};
  LoginStepResult result = RunLoginAttempts(mark.session, sessionInfo.slotID, login);
  if (result.end == LoginEnd::kGoOn) return ContextOutcome::kLoggedIn;
  if (result.end == LoginEnd::kFailed && result.rv == CKR_FUNCTION_CANCELED) return ContextOutcome::kCancelled;
  if (result.end == LoginEnd::kFailed && result.rv == CKR_PIN_LOCKED) return ContextOutcome::kLocked;
  return ContextOutcome::kNoPin;
}

// The operation's first call on a marked session: the login, if one is due here.
ContextOutcome LogInBeforeOperation(CK_SESSION_HANDLE hSession) {
  ContextMark mark;
  if (!TakeMark(hSession, &mark)) return ContextOutcome::kNoPin;
  return LogInWithMark(mark, false);
}

CK_RV Settle(ContextOutcome outcome, CK_RV rv) {
  if (rv == CKR_OK) return rv;
  if (outcome == ContextOutcome::kCancelled) return CKR_FUNCTION_CANCELED;
  if (outcome == ContextOutcome::kLocked) return CKR_PIN_LOCKED;
  return rv;
}

}  // namespace

// ---- The exports and marked paths, expanded from the one list: each CONTEXT_INIT and CONTEXT_LOGIN row
// names its kind below ----

// A new init takes the old mark; the token's CKR_OK and the key's attribute make a new one.
#define CONTEXT_INIT(name, purpose, params, args)                       \
  extern "C" CK_RV CK_CALL name params {                                \
    ClearMark(hSession);                                                \
    CK_RV rv = forwardingTable.name args;                               \
    if (rv == CKR_OK) MarkIfKeyAsksAtEveryUse(hSession, hKey, purpose); \
    return rv;                                                          \
  }
// The marked path of an operation call, where its export goes while any session is marked: the same
// parameters, with the standard's calling convention (GCC would otherwise change it where it sees all
// callers), and kept though only the export's assembler calls it.
#if defined(__clang__)
#define CONTEXT_MARKED_PATH extern "C" __attribute__((used, noinline))
#else
#define CONTEXT_MARKED_PATH extern "C" __attribute__((used, noipa))
#endif
#define CONTEXT_OPERATION(name, params, args)                    \
  CONTEXT_MARKED_PATH CK_RV CK_CALL ContextMarked_##name params; \
  CK_RV CK_CALL ContextMarked_##name params {                    \
    ContextOutcome outcome = LogInBeforeOperation(hSession);     \
    return Settle(outcome, forwardingTable.name args);           \
  }
// A closed session's handle may come back for another session: its mark goes first.
#define CONTEXT_CLOSE(name, params, args)                        \
  CONTEXT_MARKED_PATH CK_RV CK_CALL ContextMarked_##name params; \
  CK_RV CK_CALL ContextMarked_##name params {                    \
    ClearMark(hSession);                                         \
    return forwardingTable.name args;                            \
  }

#define CONTEXT_KIND_C_CloseSession CONTEXT_CLOSE
#define CONTEXT_KIND_C_SignInit(name, params, args) CONTEXT_INIT(name, DLG_PURPOSE_SIGN, params, args)
#define CONTEXT_KIND_C_SignRecoverInit(name, params, args) CONTEXT_INIT(name, DLG_PURPOSE_SIGN, params, args)
#define CONTEXT_KIND_C_DecryptInit(name, params, args) CONTEXT_INIT(name, DLG_PURPOSE_DECRYPT, params, args)
#define CONTEXT_KIND_C_Sign CONTEXT_OPERATION
#define CONTEXT_KIND_C_SignUpdate CONTEXT_OPERATION
#define CONTEXT_KIND_C_SignFinal CONTEXT_OPERATION
#define CONTEXT_KIND_C_SignRecover CONTEXT_OPERATION
#define CONTEXT_KIND_C_SignEncryptUpdate CONTEXT_OPERATION
#define CONTEXT_KIND_C_Decrypt CONTEXT_OPERATION
#define CONTEXT_KIND_C_DecryptUpdate CONTEXT_OPERATION
#define CONTEXT_KIND_C_DecryptFinal CONTEXT_OPERATION
#define CONTEXT_KIND_C_DecryptDigestUpdate CONTEXT_OPERATION
#define CONTEXT_KIND_C_DecryptVerifyUpdate CONTEXT_OPERATION

#define CONTEXT_ROW_FORWARDED(name, params, args)
#define CONTEXT_ROW_LIFECYCLE(name, params, args)
#define CONTEXT_ROW_IDENTITY(name, params, args)
#define CONTEXT_ROW_TRIGGER(name, params, args)
#define CONTEXT_ROW_HELD_SESSION(name, params, args)
#define CONTEXT_ROW_CONTEXT_INIT(name, params, args) CONTEXT_KIND_##name(name, params, args)
#define CONTEXT_ROW_CONTEXT_LOGIN(name, params, args) CONTEXT_KIND_##name(name, params, args)
#define CONTEXT_ROW(index, name, handling, params, args) CONTEXT_ROW_##handling(name, params, args)
CRYPTOKI_FUNCTIONS(CONTEXT_ROW)
#undef CONTEXT_ROW

// ---- The entries of other rooms ----

CK_RV LogInForContext(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  ContextMark mark;
  if (pPin != nullptr || !TakeMark(hSession, &mark)) {
    ClearMark(hSession);
    return forwardingTable.C_Login(hSession, CKU_CONTEXT_SPECIFIC, pPin, ulPinLen);
  }
  ContextOutcome outcome = LogInWithMark(mark, true);
  if (outcome == ContextOutcome::kLoggedIn) return CKR_OK;
  return Settle(outcome, forwardingTable.C_Login(hSession, CKU_CONTEXT_SPECIFIC, pPin, ulPinLen));
}

void ClearContextMarks() {
  if (NoContextMarks()) return;
  for (ContextMark& mark : Marks().marks) {
    CK_SESSION_HANDLE session = LoadSession(mark);
    if (session == CK_INVALID_HANDLE || session == kContextMarkGone) continue;
    if (__atomic_compare_exchange_n(&mark.session, &session, kContextMarkGone, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED)) {
      __atomic_sub_fetch(&Marks().count, 1, __ATOMIC_RELAXED);
    }
  }
}

void ForgetContextMarks() {
  for (ContextMark& mark : Marks().marks) __atomic_store_n(&mark.session, CK_INVALID_HANDLE, __ATOMIC_RELAXED);
  __atomic_store_n(&Marks().count, 0, __ATOMIC_RELAXED);
}
