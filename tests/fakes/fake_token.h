// The fake token module (velpkkn1) and the tests share this record. The fake keeps one instance of
// FakeTokenControl per loaded copy of itself; FakeToken_Control() hands out its address.
//
// Everything in the record is plain data of fixed size, so that the test program and the module
// (each with its own C runtime and heap on Windows) can both read and write it. Fields may be set
// directly while no other thread calls the fake; the inline helpers below take the fake's lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include "cryptoki.h"

#if defined(_WIN32)
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#define FAKE_TOKEN_CONTROL_ENTRY "FakeToken_Control"

// Table indices by name: fn::C_Login == 18.
namespace fn {
enum : unsigned {
#define FAKE_INDEX_ENUMERATOR(index, name, handling, params, args) name = index,
  CRYPTOKI_FUNCTIONS(FAKE_INDEX_ENUMERATOR)
#undef FAKE_INDEX_ENUMERATOR
};
}  // namespace fn

// The name of table entry index, "?" past the end.
inline const char* CryptokiFunctionName(unsigned index) {
  static const char* const kNames[] = {
#define FAKE_INDEX_NAME(index, name, handling, params, args) #name,
    CRYPTOKI_FUNCTIONS(FAKE_INDEX_NAME)
#undef FAKE_INDEX_NAME
  };
  return index < CRYPTOKI_FUNCTION_COUNT ? kNames[index] : "?";
}

const unsigned kFakeMaxArguments = 8;
const unsigned kFakeLogCapacity = 8192;
const unsigned kFakeResultQueueCapacity = 32;
const unsigned kFakeSlotCount = 3;
const unsigned kFakeSessionCapacity = 64;
const unsigned kFakeObjectCapacity = 64;
const unsigned kFakeCopiedBytes = 256;  // room for the longest PIN the login step passes on
// Keys: a label longer than the wrapper shows, an ID; what an operation's output is.
const unsigned kFakeKeyLabelCapacity = 96;
const unsigned kFakeKeyIdCapacity = 32;
const CK_ULONG kFakeSignatureLength = 48;

// What C_GetInfo reports, every field recognisable.
const CK_BYTE kFakeCryptokiMajor = 2;
const CK_BYTE kFakeCryptokiMinor = 20;
const char kFakeManufacturerID[] = "Fake Token Maker";  // blank-padded to 32
const CK_FLAGS kFakeInfoFlags = 0x00A5A5A5UL;
const char kFakeLibraryDescription[] = "Fake Token Library";  // blank-padded to 32
const CK_BYTE kFakeLibraryMajor = 7;
const CK_BYTE kFakeLibraryMinor = 42;

// Flags every default token reports; the PIN state flags are added from the retry counter.
const CK_FLAGS kFakeDefaultTokenFlags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// C_GenerateRandom writes FakeRandomByte(n) for the n-th byte the module has produced since load or reset.
inline CK_BYTE FakeRandomByte(uint32_t n) { return static_cast<CK_BYTE>(n * 37u + 11u); }

// One logged call.
struct FakeCall {
  unsigned index;          // table index (fn::...)
  unsigned table;          // 0: the primary table (or the export), 1: the alternate table
  unsigned argumentCount;  // how many words of arguments are valid
  uintptr_t arguments[kFakeMaxArguments];
  CK_RV result;
  bool scripted;           // the result came from a queue or sticky result, not the model
  unsigned long sequence;  // process-wide order, shared with the dialog double when linked
  uintptr_t thread;        // caller's thread id
  // C_Login: a copy of the PIN (the pointer may die). C_SeedRandom: the seed. Up to kFakeCopiedBytes.
  bool bytesCopied;  // false when the pointer was NULL
  unsigned byteCount;
  CK_BYTE bytes[kFakeCopiedBytes];
  CK_SESSION_HANDLE sessionWritten;  // C_OpenSession: the handle written to *phSession, 0 when none
};

// Per function: results that override the model. The queue is used first, one entry per call;
// then the sticky result, when set, for every call; then, when every is set, every every-th call
// of the function (counted in everyCalls) answers everyResult.
struct FakeScript {
  CK_RV queue[kFakeResultQueueCapacity];
  unsigned queueHead;
  unsigned queueCount;
  bool hasSticky;
  CK_RV sticky;
  unsigned every;
  CK_RV everyResult;
  unsigned everyCalls;
};

struct FakeTokenModel {
  CK_SLOT_ID slotID;  // default 1, 2 and 9: never 0, so that slot confusion shows
  bool tokenPresent;  // false: C_GetTokenInfo and C_OpenSession answer CKR_TOKEN_NOT_PRESENT
  // Named by C_GetSlotList. Default true for slots 1 and 2; slot 9 (which shares a login gate with slot 1,
  // 9 % 8 == 1) answers every other call but is not listed unless this is set, so that what counts the
  // slots still finds the two it always did.
  bool listed;
  CK_UTF8CHAR label[32];  // blank-padded
  CK_FLAGS baseFlags;     // reported as they are, plus the PIN state and protected-path flags
  bool protectedPath;     // adds CKF_PROTECTED_AUTHENTICATION_PATH
  CK_UTF8CHAR userPin[kFakeCopiedBytes];
  CK_ULONG userPinLen;
  CK_UTF8CHAR soPin[kFakeCopiedBytes];
  CK_ULONG soPinLen;
  CK_ULONG ulMinPinLen;  // a PIN outside [min, max] gets CKR_PIN_LEN_RANGE, counter untouched
  CK_ULONG ulMaxPinLen;
  CK_ULONG maxTries;   // user PIN retry counter
  CK_ULONG triesLeft;  // < max: COUNT_LOW; 1: FINAL_TRY too; 0: LOCKED (and nothing else)
  // Results of protected-path logins (C_Login with NULL_PTR, 0 on a protected-path token), one per
  // login; empty: CKR_OK. CKR_OK logs the user in, CKR_PIN_INCORRECT counts down the counter.
  CK_RV protectedLoginResults[kFakeResultQueueCapacity];
  unsigned protectedLoginHead;
  unsigned protectedLoginCount;
  bool userPinExpired;  // the right user PIN answers CKR_PIN_EXPIRED and logs nobody in
  // State.
  int loggedIn;           // -1 public, else CKU_USER or CKU_SO; shared by all sessions
  unsigned sessionCount;  // open sessions on this token
  unsigned objectCount;   // live objects on this token (token and session objects)
};

// The operation a session has pending, as C_SignInit, C_SignRecoverInit and C_DecryptInit start it.
enum FakeOperation : unsigned { kFakeNoOperation = 0, kFakeSign, kFakeSignRecover, kFakeDecrypt };

struct FakeSession {
  bool open;
  CK_SESSION_HANDLE handle;
  unsigned slotIndex;
  CK_FLAGS flags;           // as given at open
  CK_VOID_PTR application;  // pApplication as given at open
  // A key that asks for the PIN at every use behaves as on a PIV card: the context-specific login
  // is taken only while its operation is pending and not yet under way, holds for that one operation,
  // and is dropped by any other call on the session before the operation's first call.
  FakeOperation operation;
  CK_OBJECT_HANDLE operationKey;
  bool operationStarted;  // the operation's first call has come
  bool contextLoggedIn;   // the context-specific login for the pending operation was made
};

struct FakeObject {
  bool alive;
  CK_OBJECT_HANDLE handle;
  unsigned slotIndex;
  bool isPrivate;           // CKA_PRIVATE
  bool isTokenObject;       // CKA_TOKEN; session objects go when their session closes
  CK_SESSION_HANDLE owner;  // session that created a session object
  CK_OBJECT_CLASS objectClass;
  CK_UTF8CHAR label[kFakeKeyLabelCapacity];  // data objects take at most 32 bytes
  CK_ULONG labelLen;
  // Private keys (AddFakeKey): CKA_ID and CKA_ALWAYS_AUTHENTICATE.
  CK_BYTE id[kFakeKeyIdCapacity];
  CK_ULONG idLen;
  bool alwaysAuthenticate;
};

struct FakeTokenControl {
  // Lock and unlock the fake's mutex (recursive). Every fake function runs under it.
  void(CK_CALL* Lock)();
  void(CK_CALL* Unlock)();
  // Back to the state after load: model, scripts, log, knobs.
  void(CK_CALL* Reset)();
  // Empties the log (and nothing else).
  void(CK_CALL* ClearLog)();

  // Tables. primaryTable is what C_GetFunctionList normally hands out; alternateTable has the same
  // behaviour at another address and logs table 1.
  CK_FUNCTION_LIST* primaryTable;
  CK_FUNCTION_LIST* alternateTable;
  bool handOutAlternate;  // C_GetFunctionList hands out alternateTable
  bool leaveTableNull;    // C_GetFunctionList leaves the pointer untouched (NULL) and fails
  // C_GetFunctionList hands out a copy of primaryTable with these entries NULL, when any is set.
  bool nullEntries[CRYPTOKI_FUNCTION_COUNT];
  unsigned getFunctionListCalls;

  // Scripted results, by table index.
  FakeScript scripts[CRYPTOKI_FUNCTION_COUNT];

  // The model.
  bool initialized;
  bool requireInitialized;  // default true: calls before C_Initialize get CKR_CRYPTOKI_NOT_INITIALIZED
  FakeTokenModel tokens[kFakeSlotCount];
  CK_FLAGS sessionInfoExtraFlags;  // OR-ed into C_GetSessionInfo's flags, to report other flags than given
  bool reportSessionState;         // C_GetSessionInfo reports reportedSessionState instead of the model's
  CK_STATE reportedSessionState;
  FakeSession sessions[kFakeSessionCapacity];
  FakeObject objects[kFakeObjectCapacity];
  CK_SESSION_HANDLE nextSessionHandle;  // default 101
  // A new session takes the lowest handle no open session has (from 1), as many hardware token
  // modules do, so that a handle closed by mistake soon names somebody else's session. Default off:
  // handles count up from nextSessionHandle.
  bool reuseLowestHandle;
  // A new session takes the handle freed last that no open session has, as other token modules do;
  // handles count up while none is free. Default off.
  bool reuseLastFreedHandle;
  CK_SESSION_HANDLE freedHandles[kFakeSessionCapacity];  // latest last
  unsigned freedCount;
  // C_OpenSession with a NULL pApplication answers CKR_OK, writes handle 0 and opens nothing, as a token
  // that breaks the standard.
  bool zeroHandleForUntaggedOpens;
  CK_OBJECT_HANDLE nextObjectHandle;  // default 501
  uint32_t randomBytesProduced;
  CK_VOID_PTR lastInitArgs;  // pInitArgs of the last C_Initialize

  // A slow token. Each call waits delayMicroseconds[index] before it reaches the model, and for as long
  // as holdCalls[index] is set, both outside the fake's lock, so that other calls go on meanwhile.
  // entered[index] counts the calls that have come in, before either wait. holdCalls and entered are
  // read and written atomically (HoldCalls, EnteredCalls), so they may change while calls run.
  unsigned delayMicroseconds[CRYPTOKI_FUNCTION_COUNT];
  bool holdCalls[CRYPTOKI_FUNCTION_COUNT];
  unsigned entered[CRYPTOKI_FUNCTION_COUNT];

  // Whose sessions are touched. An open with a NULL pApplication (the wrapper opens its own session
  // so) counts in untaggedOpens when it succeeds. A C_GetSessionInfo or C_CloseSession that comes
  // through primaryTable, the table that C_GetFunctionList hands out, and finds a session opened with
  // a non-NULL pApplication counts in primaryCallsOnTaggedSessions: where an application makes its own
  // such calls through alternateTable, each of these is a call of the wrapper's on a session that is
  // not its own.
  unsigned untaggedOpens;
  unsigned primaryCallsOnTaggedSessions;

  // The call log.
  FakeCall log[kFakeLogCapacity];
  unsigned logCount;
  unsigned logDropped;  // calls that found the log full
  unsigned long ownSequence;
  unsigned long* sequence;  // counter stamped into every call; &ownSequence unless linked
};

typedef FakeTokenControl*(CK_CALL* FAKE_TOKEN_CONTROL_FN)();

// Lock guard over the fake's mutex.
class FakeTokenLock {
 public:
  explicit FakeTokenLock(FakeTokenControl* control) : control_(control) { control_->Lock(); }
  ~FakeTokenLock() { control_->Unlock(); }
  FakeTokenLock(const FakeTokenLock&) = delete;
  FakeTokenLock& operator=(const FakeTokenLock&) = delete;

 private:
  FakeTokenControl* control_;
};

// How many logged calls have this index.
inline unsigned CountCalls(FakeTokenControl* control, unsigned index) {
  FakeTokenLock lock(control);
  unsigned count = 0;
  for (unsigned i = 0; i < control->logCount; ++i) count += control->log[i].index == index;
  return count;
}

// The nth (from 0) logged call with this index, NULL when there is none.
inline const FakeCall* FindCall(FakeTokenControl* control, unsigned index, unsigned nth = 0) {
  FakeTokenLock lock(control);
  for (unsigned i = 0; i < control->logCount; ++i) {
    if (control->log[i].index == index && nth-- == 0) return &control->log[i];
  }
  return nullptr;
}

// The last logged call with this index, NULL when there is none.
inline const FakeCall* FindLastCall(FakeTokenControl* control, unsigned index) {
  FakeTokenLock lock(control);
  for (unsigned i = control->logCount; i-- > 0;) {
    if (control->log[i].index == index) return &control->log[i];
  }
  return nullptr;
}

// Queues a result for the next call of index that the script does not already answer.
inline void PushResult(FakeTokenControl* control, unsigned index, CK_RV rv) {
  FakeTokenLock lock(control);
  FakeScript& script = control->scripts[index];
  if (script.queueCount == kFakeResultQueueCapacity) return;
  script.queue[(script.queueHead + script.queueCount++) % kFakeResultQueueCapacity] = rv;
}

// Every call of index answers rv once the queue is empty, until ClearSticky.
inline void SetSticky(FakeTokenControl* control, unsigned index, CK_RV rv) {
  FakeTokenLock lock(control);
  control->scripts[index].hasSticky = true;
  control->scripts[index].sticky = rv;
}

inline void ClearSticky(FakeTokenControl* control, unsigned index) {
  FakeTokenLock lock(control);
  control->scripts[index].hasSticky = false;
}

// Every every-th call of index from now on answers rv (every 0: no more).
inline void SetEveryNth(FakeTokenControl* control, unsigned index, unsigned every, CK_RV rv) {
  FakeTokenLock lock(control);
  control->scripts[index].every = every;
  control->scripts[index].everyResult = rv;
  control->scripts[index].everyCalls = 0;
}

// Keeps the calls of index waiting before the model while held is true.
inline void HoldCalls(FakeTokenControl* control, unsigned index, bool held) {
  __atomic_store_n(&control->holdCalls[index], held, __ATOMIC_SEQ_CST);
}

// How many calls of index have come in, including those still waiting or running.
inline unsigned EnteredCalls(FakeTokenControl* control, unsigned index) {
  return __atomic_load_n(&control->entered[index], __ATOMIC_SEQ_CST);
}

// Queues the result of the next protected-path login on token slotIndex (0, 1 or 2).
inline void PushProtectedLoginResult(FakeTokenControl* control, unsigned slotIndex, CK_RV rv) {
  FakeTokenLock lock(control);
  FakeTokenModel& token = control->tokens[slotIndex];
  if (token.protectedLoginCount == kFakeResultQueueCapacity) return;
  token.protectedLoginResults[(token.protectedLoginHead + token.protectedLoginCount++) % kFakeResultQueueCapacity] = rv;
}

// A private token key on the token in slotIndex, made straight in the model; its handle, 0 when the
// objects are full. label may hold any bytes (labelLen of them), id idLen bytes.
inline CK_OBJECT_HANDLE AddFakeKey(FakeTokenControl* control, unsigned slotIndex, const void* label, size_t labelLen,
                                   const void* id, size_t idLen, bool alwaysAuthenticate) {
  FakeTokenLock lock(control);
  for (FakeObject& object : control->objects) {
    if (object.alive) continue;
    memset(&object, 0, sizeof object);
    object.alive = true;
    object.handle = control->nextObjectHandle++;
    object.slotIndex = slotIndex;
    object.isPrivate = true;
    object.isTokenObject = true;
    object.objectClass = CKO_PRIVATE_KEY;
    object.labelLen = static_cast<CK_ULONG>(labelLen < kFakeKeyLabelCapacity ? labelLen : kFakeKeyLabelCapacity);
    if (label != nullptr) memcpy(object.label, label, object.labelLen);
    object.idLen = static_cast<CK_ULONG>(idLen < kFakeKeyIdCapacity ? idLen : kFakeKeyIdCapacity);
    if (id != nullptr) memcpy(object.id, id, object.idLen);
    object.alwaysAuthenticate = alwaysAuthenticate;
    ++control->tokens[slotIndex].objectCount;
    return object.handle;
  }
  return CK_INVALID_HANDLE;
}

// Sets a token's label, blank-padded (or cut) to 32 bytes.
inline void SetTokenLabel(FakeTokenControl* control, unsigned slotIndex, const char* text) {
  FakeTokenLock lock(control);
  FakeTokenModel& token = control->tokens[slotIndex];
  size_t length = strlen(text);
  if (length > sizeof token.label) length = sizeof token.label;
  memset(token.label, ' ', sizeof token.label);
  memcpy(token.label, text, length);
}

// Sets a token's label to exactly these 32 bytes.
inline void SetTokenLabelBytes(FakeTokenControl* control, unsigned slotIndex, const CK_UTF8CHAR (&bytes)[32]) {
  FakeTokenLock lock(control);
  memcpy(control->tokens[slotIndex].label, bytes, 32);
}

inline void SetUserPin(FakeTokenControl* control, unsigned slotIndex, const char* pin) {
  FakeTokenLock lock(control);
  FakeTokenModel& token = control->tokens[slotIndex];
  size_t length = strlen(pin);
  if (length > sizeof token.userPin) length = sizeof token.userPin;
  memcpy(token.userPin, pin, length);
  token.userPinLen = static_cast<CK_ULONG>(length);
}

// The model's flags for a token as C_GetTokenInfo reports them.
inline CK_FLAGS FakeTokenFlags(const FakeTokenModel& token) {
  CK_FLAGS flags = token.baseFlags;
  if (token.protectedPath) flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  if (token.triesLeft == 0) {
    flags |= CKF_USER_PIN_LOCKED;
  } else {
    if (token.triesLeft < token.maxTries) flags |= CKF_USER_PIN_COUNT_LOW;
    if (token.triesLeft == 1) flags |= CKF_USER_PIN_FINAL_TRY;
  }
  return flags;
}

// The index (0, 1 or 2) of the token with this slot ID, -1 when none.
inline int FakeSlotIndex(FakeTokenControl* control, CK_SLOT_ID slotID) {
  for (unsigned i = 0; i < kFakeSlotCount; ++i) {
    if (control->tokens[i].slotID == slotID) return static_cast<int>(i);
  }
  return -1;
}

// How many sessions are open on the token in slotIndex.
inline unsigned OpenSessionCount(FakeTokenControl* control, unsigned slotIndex) {
  FakeTokenLock lock(control);
  return control->tokens[slotIndex].sessionCount;
}

// How many sessions are open on all tokens.
inline unsigned LiveSessionCount(FakeTokenControl* control) {
  FakeTokenLock lock(control);
  unsigned count = 0;
  for (const FakeTokenModel& token : control->tokens) count += token.sessionCount;
  return count;
}

// The login state of the token in slotIndex: -1 public, CKU_USER or CKU_SO.
inline int LoginState(FakeTokenControl* control, unsigned slotIndex) {
  FakeTokenLock lock(control);
  return control->tokens[slotIndex].loggedIn;
}
