// The fake token module velpkkn1: every one of the 68 functions logs its call, answers a scripted
// result when there is one and otherwise asks a small model of three slots (1, 2, and 9, unlisted) with a
// token each.
//
// Compile definitions make the variants:
//   FAKE_TOKEN_NO_ENTRY    no C_GetFunctionList export
//   FAKE_TOKEN_NULL_TABLE  C_GetFunctionList leaves the pointer NULL and answers CKR_GENERAL_ERROR
//   FAKE_TOKEN_NEEDS_DEPENDENCY  linked against fake_dependency, which the loader must find
#include "tests/fakes/fake_token.h"

#include <type_traits>

#include "tests/fakes/fake_mutex.h"

#if defined(_WIN32)
#undef CreateMutex  // windows.h's macro would rename the CK_C_INITIALIZE_ARGS field
#endif

namespace {

// Answered by C_CreateObject once every entry of the object array is alive.
const CK_RV kDeviceMemory = 0x00000031UL;
// Answered when a read-only session is asked for while the security officer is logged in to that
// token.
const CK_RV kSessionReadWriteSoExists = 0x000000B8UL;

// Guards control, scratchCall, currentCall and sparseTable. It is recursive, so a test that holds
// it through control.Lock can still call the module or ClearLog on the same thread. It lies
// outside control, because ResetControl wipes that record while holding this lock.
FakeMutex mutex;
// The one record behind the module: script, model state and log. ResetControl gives it its first
// usable state; the zero fill of static storage would leave its function pointers and sequence
// NULL.
FakeTokenControl control;
FakeCall scratchCall;  // stands in for a log entry when the log is full
// The log entry of the call being modelled. RunCall sets it under the lock and clears it before
// returning, so code that reads it must be reached from a Model overload.
FakeCall* currentCall = nullptr;

// Turns a function number into a type, so that overload resolution picks the Model for it at
// compile time.
template <unsigned kIndex>
using Index = std::integral_constant<unsigned, kIndex>;

// Flattens an argument to one machine word for the log. Pointers are kept as addresses, so what
// they point at must be copied separately if a test is to see it later.
template <typename T>
uintptr_t ToWord(T value) {
  // The branch has to be if constexpr: static_cast does not compile for a pointer, and the untaken
  // branch is discarded for each T.
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uintptr_t>(value);
  }
}

// Fills a fixed-width field as PKCS#11 wants it: padded with blanks and without a NUL. "Fake
// Model" in the 16-byte model field becomes 10 letters and 6 blanks; a text longer than the field
// is cut.
void PadCopy(CK_UTF8CHAR* field, size_t size, const char* text) {
  memset(field, ' ', size);
  size_t length = strlen(text);
  memcpy(field, text, length < size ? length : size);
}

// Keeps the content of a caller's buffer in the log entry, since the caller may wipe it after the
// call. A NULL source leaves bytesCopied false and, as RunCall has zeroed the entry, byteCount 0.
void CopyBytes(FakeCall* call, const void* source, CK_ULONG length) {
  call->bytesCopied = source != nullptr;
  if (source == nullptr) return;
  // The comparison is made in CK_ULONG and the cast follows, so a huge length is capped rather
  // than truncated to a small one. The uncut length is still in the entry's argument words.
  call->byteCount = length < kFakeCopiedBytes ? static_cast<unsigned>(length) : kFakeCopiedBytes;
  memcpy(call->bytes, source, call->byteCount);
}

// Puts one token into its starting state. It leaves sessions and objects alone, so the counts it
// zeroes are right only when those arrays are emptied too, as ResetControl does first.
void ResetToken(FakeTokenModel& token, unsigned slotIndex) {
  memset(&token, 0, sizeof token);
  static const char* const kLabels[kFakeSlotCount] = {"Fake Token One", "Fake Token Two", "Fake Token Nine"};
  // Indexes 0, 1 and 2 become slot IDs 1, 2 and 9. Index 2 is left out of C_GetSlotList but can
  // still be used by its ID.
  token.slotID = slotIndex < 2 ? slotIndex + 1 : 9;
  token.tokenPresent = true;
  token.listed = slotIndex < 2;
  PadCopy(token.label, sizeof token.label, kLabels[slotIndex]);
  token.baseFlags = kFakeDefaultTokenFlags;
  // PINs are stored without a NUL, with the length beside them; comparisons go by length and
  // bytes.
  memcpy(token.userPin, "1234", 4);
  token.userPinLen = 4;
  memcpy(token.soPin, "87654321", 8);
  token.soPinLen = 8;
  token.ulMinPinLen = 4;
  token.ulMaxPinLen = 16;
  token.maxTries = 3;
  token.triesLeft = 3;
  // -1 means nobody is logged in. The zero from the memset would not do, because CKU_SO is 0 and
  // the token would start with the security officer logged in.
  token.loggedIn = -1;
}

// Handed out through the record, so that a test can read or change several fields as one step
// while other threads call the module.
void CK_CALL LockControl() { mutex.Lock(); }
void CK_CALL UnlockControl() { mutex.Unlock(); }

// Forgets the entries by count alone; their bytes stay until RunCall reuses and zeroes them.
// Scripts, model state and the sequence counter go on unchanged.
void CK_CALL ClearLog() {
  FakeMutexGuard guard(mutex);
  control.logCount = 0;
  control.logDropped = 0;
}

void CK_CALL ResetControl();

// ---- Sessions and objects ----

FakeSession* FindSession(CK_SESSION_HANDLE handle) {
  // The invalid handle is turned away before the search, so no entry can match it.
  if (handle == CK_INVALID_HANDLE) return nullptr;
  for (FakeSession& session : control.sessions) {
    // The open flag has to be tested as well: a closed entry keeps its old handle, and under the
    // reuse settings an open session may carry the same number.
    if (session.open && session.handle == handle) return &session;
  }
  return nullptr;
}

// Objects belong to a token, so a handle is found from any session on the same slot and from none
// on another. The login state is not looked at here; CheckWrite does that for changes.
FakeObject* FindObject(const FakeSession& session, CK_OBJECT_HANDLE handle) {
  for (FakeObject& object : control.objects) {
    if (object.alive && object.handle == handle && object.slotIndex == session.slotIndex) return &object;
  }
  return nullptr;
}

// Frees the entry for C_CreateObject and keeps the token's objectCount equal to its living
// objects. The object must be alive, or the count would drop twice.
void DestroyObjectAt(FakeObject& object) {
  object.alive = false;
  --control.tokens[object.slotIndex].objectCount;
}

// The token's login state is shared by its sessions and ends with the last of them.
void CloseSessionAt(FakeSession& session) {
  // Session objects die with the session that created them, while token objects stay. As owner is
  // a handle that may be given out again, a survivor would otherwise pass to a later session.
  for (FakeObject& object : control.objects) {
    if (object.alive && !object.isTokenObject && object.owner == session.handle) DestroyObjectAt(object);
  }
  session.open = false;
  FakeTokenModel& token = control.tokens[session.slotIndex];
  // With two sessions open, the first close takes the count to 1 and keeps the login; the second
  // takes it to 0 and logs out.
  if (--token.sessionCount == 0) token.loggedIn = -1;
  // When the list is full, the oldest handle is shifted out, so the list holds the latest
  // kFakeSessionCapacity closes with the newest at the end, where LastFreedHandle takes from.
  if (control.freedCount == kFakeSessionCapacity) {
    memmove(control.freedHandles, control.freedHandles + 1,
            sizeof control.freedHandles - sizeof control.freedHandles[0]);
    --control.freedCount;
  }
  control.freedHandles[control.freedCount++] = session.handle;
}

// A call of the wrapper's own (through the table it is handed) on a session an application opened.
void NoteSessionTouched(const FakeSession& session) {
  // Table 0 is the primary table or its sparse copy, and a session counts as an application's when
  // it was opened with a pApplication. Calls through the alternate table are logged as 1 and not
  // counted.
  if (currentCall->table == 0 && session.application != nullptr) ++control.primaryCallsOnTaggedSessions;
}

// A security officer's login does not count as a user login, so private objects stay closed to it.
bool UserLoggedIn(const FakeSession& session) {
  return control.tokens[session.slotIndex].loggedIn == static_cast<int>(CKU_USER);
}

bool ReadOnly(const FakeSession& session) { return (session.flags & CKF_RW_SESSION) == 0; }

// The security officer's state has no read-only form: C_Login refuses that login while a read-only
// session is open on the token, and C_OpenSession refuses a read-only session during it.
CK_STATE SessionState(const FakeSession& session) {
  int loggedIn = control.tokens[session.slotIndex].loggedIn;
  if (loggedIn == static_cast<int>(CKU_SO)) return CKS_RW_SO_FUNCTIONS;
  if (loggedIn == static_cast<int>(CKU_USER)) return ReadOnly(session) ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS;
  return ReadOnly(session) ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION;
}

// What a template said. The has flags tell an attribute that was given from one left at its
// default, which C_SetAttributeValue needs; the defaults describe what an empty template creates:
// a public session data object with an empty label.
struct ObjectAttributes {
  bool hasClass = false, hasToken = false, hasPrivate = false, hasLabel = false;
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  bool isTokenObject = false;
  bool isPrivate = false;
  CK_UTF8CHAR label[32] = {};
  CK_ULONG labelLen = 0;
};

// Reads the template into attributes and stops at the first bad entry, with earlier ones already
// stored. Callers must therefore drop the result on failure, before touching an object. When a
// type occurs twice, the later value counts.
CK_RV ReadTemplate(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, ObjectAttributes* attributes) {
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& attribute = pTemplate[i];
    switch (attribute.type) {
      case CKA_CLASS:
        if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_OBJECT_CLASS)) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        attributes->hasClass = true;
        // Copied bytewise, because pValue is an untyped pointer that need not be aligned for a
        // CK_OBJECT_CLASS.
        memcpy(&attributes->objectClass, attribute.pValue, sizeof(CK_OBJECT_CLASS));
        break;
      case CKA_TOKEN:
      case CKA_PRIVATE: {
        if (attribute.pValue == nullptr || attribute.ulValueLen != sizeof(CK_BBOOL)) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        bool value = *static_cast<CK_BBOOL*>(attribute.pValue) != CK_FALSE;
        if (attribute.type == CKA_TOKEN) {
          attributes->hasToken = true;
          attributes->isTokenObject = value;
        } else {
          attributes->hasPrivate = true;
          attributes->isPrivate = value;
        }
        break;
      }
      case CKA_LABEL:
        // At most 32 bytes fit. A NULL value of length 0 is an empty label and is accepted; NULL
        // with a length is not.
        if (attribute.ulValueLen > sizeof attributes->label ||
            (attribute.pValue == nullptr && attribute.ulValueLen > 0)) {
          return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        attributes->hasLabel = true;
        attributes->labelLen = attribute.ulValueLen;
        if (attribute.ulValueLen > 0) memcpy(attributes->label, attribute.pValue, attribute.ulValueLen);
        break;
      default:
        break;  // accepted and forgotten
    }
  }
  return CKR_OK;
}

// Decides whether a session may change or destroy an object. The read-only test comes first, so a
// private token object reached through a read-only session without login gives
// CKR_SESSION_READ_ONLY.
CK_RV CheckWrite(const FakeSession& session, const FakeObject& object) {
  if (object.isTokenObject && ReadOnly(session)) return CKR_SESSION_READ_ONLY;
  if (object.isPrivate && !UserLoggedIn(session)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// ---- The model, one overload per modelled function; the template answers the rest ----

template <unsigned kIndex, typename... Arguments>
CK_RV Model(Index<kIndex>, Arguments...) {
  // Success without a session check, and outputs are left as the caller passed them. An overload
  // below is preferred only if its parameter types match the call exactly; one that needs a
  // conversion loses to this template and would silently never run.
  return CKR_OK;
}

// The repeated call is refused before the arguments are looked at, so it gives the same answer
// even with bad ones.
CK_RV Model(Index<fn::C_Initialize>, CK_VOID_PTR pInitArgs) {
  if (control.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  if (pInitArgs != nullptr) {
    const CK_C_INITIALIZE_ARGS* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
    if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // The mutex callbacks must come all four or not at all. Three of them make given 3, which is
    // CKR_ARGUMENTS_BAD.
    int given = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                (args->UnlockMutex != nullptr);
    if (given != 0 && given != 4) return CKR_ARGUMENTS_BAD;
  }
  control.initialized = true;
  // The pointer alone is kept, for comparison; the structure remains the caller's and may be gone
  // after the call.
  control.lastInitArgs = pInitArgs;
  return CKR_OK;
}

// Sessions are closed one by one through CloseSessionAt, so that logins, session objects and
// counts end with them. Token objects, PIN counters and scripts outlast it.
CK_RV Model(Index<fn::C_Finalize>, CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  for (FakeSession& session : control.sessions) {
    if (session.open) CloseSessionAt(session);
  }
  control.initialized = false;
  return CKR_OK;
}

CK_RV Model(Index<fn::C_GetInfo>, CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  pInfo->cryptokiVersion.major = kFakeCryptokiMajor;
  pInfo->cryptokiVersion.minor = kFakeCryptokiMinor;
  PadCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kFakeManufacturerID);
  pInfo->flags = kFakeInfoFlags;
  PadCopy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kFakeLibraryDescription);
  pInfo->libraryVersion.major = kFakeLibraryMajor;
  pInfo->libraryVersion.minor = kFakeLibraryMinor;
  return CKR_OK;
}

// A table with holes, as some modules hand out for functions they lack.
CK_FUNCTION_LIST sparseTable;

// Gives NULL when no entry is to be missing. Otherwise the copy is made afresh from the primary
// table, so a change of nullEntries shows at the next call. The copy is one static table, so a
// pointer handed out earlier sees the new content too.
CK_FUNCTION_LIST* SparseCopyOfPrimaryTable() {
  bool any = false;
  for (bool isNull : control.nullEntries) any = any || isNull;
  if (!any) return nullptr;
  sparseTable = *control.primaryTable;
  // The entries are treated as an array of equal pointers that begins at C_Initialize; offsetof
  // steps over the version and any padding after it. The function numbers must follow the order of
  // the table.
  unsigned char* entries = reinterpret_cast<unsigned char*>(&sparseTable) + offsetof(CK_FUNCTION_LIST, C_Initialize);
  const size_t entrySize = sizeof sparseTable.C_Initialize;
  for (unsigned i = 0; i < CRYPTOKI_FUNCTION_COUNT; ++i) {
    // With 8-byte pointers, number 3 is cleared at byte 24 from C_Initialize.
    if (control.nullEntries[i]) memset(entries + i * entrySize, 0, entrySize);
  }
  return &sparseTable;
}

// RunCall runs this model even when the result is scripted, so the call is counted and the pointer
// written in that case as well.
CK_RV Model(Index<fn::C_GetFunctionList>, CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  ++control.getFunctionListCalls;
  // Returns before the pointer is touched, so the caller keeps whatever it had put there.
  if (control.leaveTableNull) return CKR_GENERAL_ERROR;
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  // Holes take precedence over the alternate table. The sparse copy holds the primary functions,
  // so calls through it are logged as table 0.
  CK_FUNCTION_LIST* sparse = SparseCopyOfPrimaryTable();
  *ppFunctionList = sparse != nullptr          ? sparse
                    : control.handOutAlternate ? control.alternateTable
                                               : control.primaryTable;
  return CKR_OK;
}

// Follows the usual two-step use: a NULL list asks for the count, then a list of at least that
// size is filled.
CK_RV Model(Index<fn::C_GetSlotList>, CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  // The IDs are gathered first, because the count must be known before the caller's size is judged
  // and anything is written to the list.
  CK_SLOT_ID slots[kFakeSlotCount];
  CK_ULONG count = 0;
  for (const FakeTokenModel& token : control.tokens) {
    if (token.listed && (tokenPresent == CK_FALSE || token.tokenPresent)) slots[count++] = token.slotID;
  }
  if (pSlotList == nullptr) {
    *pulCount = count;
    return CKR_OK;
  }
  // After a reset two slots are listed, so room for 1 gives CKR_BUFFER_TOO_SMALL with *pulCount
  // set to 2 and the list untouched.
  if (*pulCount < count) {
    *pulCount = count;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < count; ++i) pSlotList[i] = slots[i];
  *pulCount = count;
  return CKR_OK;
}

// Reports the model's live state along with fixed descriptive values. The slot is judged before
// the token and the token before pInfo, so a wrong slot ID wins over a NULL pointer.
CK_RV Model(Index<fn::C_GetTokenInfo>, CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  int slotIndex = FakeSlotIndex(&control, slotID);
  if (slotIndex < 0) return CKR_SLOT_ID_INVALID;
  const FakeTokenModel& token = control.tokens[slotIndex];
  if (!token.tokenPresent) return CKR_TOKEN_NOT_PRESENT;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  // A plain copy is enough, because the stored label already fills its whole field.
  memcpy(pInfo->label, token.label, sizeof pInfo->label);
  PadCopy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kFakeManufacturerID);
  PadCopy(pInfo->model, sizeof pInfo->model, "Fake Model");
  static const char* const kSerials[kFakeSlotCount] = {"FAKE000000000001", "FAKE000000000002", "FAKE000000000009"};
  PadCopy(pInfo->serialNumber, sizeof pInfo->serialNumber, kSerials[slotIndex]);
  pInfo->flags = FakeTokenFlags(token);
  unsigned rwSessions = 0;
  for (const FakeSession& session : control.sessions) {
    // Each open read-write session on this slot adds 1. The count is taken from the session array
    // because the token keeps a total for all its sessions but none for these.
    rwSessions += session.open && session.slotIndex == static_cast<unsigned>(slotIndex) && !ReadOnly(session);
  }
  pInfo->ulMaxSessionCount = kFakeSessionCapacity;
  pInfo->ulSessionCount = token.sessionCount;
  pInfo->ulMaxRwSessionCount = kFakeSessionCapacity;
  pInfo->ulRwSessionCount = rwSessions;
  pInfo->ulMaxPinLen = token.ulMaxPinLen;
  pInfo->ulMinPinLen = token.ulMinPinLen;
  pInfo->ulTotalPublicMemory = 32768;
  pInfo->ulFreePublicMemory = 16384;
  pInfo->ulTotalPrivateMemory = 8192;
  pInfo->ulFreePrivateMemory = 4096;
  pInfo->hardwareVersion.major = 5;
  pInfo->hardwareVersion.minor = 1;
  pInfo->firmwareVersion.major = 6;
  pInfo->firmwareVersion.minor = 2;
  // Sixteen digits fill the field exactly, without a NUL.
  memcpy(pInfo->utcTime, "2024010112000000", sizeof pInfo->utcTime);
  return CKR_OK;
}

// The lowest handle from 1 that no open session has.
CK_SESSION_HANDLE LowestFreeHandle() {
  // The search ends soon, since no more than kFakeSessionCapacity sessions can be open. With 1 and
  // 3 open it gives 2.
  CK_SESSION_HANDLE handle = 1;
  while (FindSession(handle) != nullptr) ++handle;
  return handle;
}

// The handle freed last that no open session has, taken off the list; else the next one up.
CK_SESSION_HANDLE LastFreedHandle() {
  // A freed handle may be open again if a test changed the way handles are chosen in between; such
  // a handle is dropped from the list, not kept for later.
  while (control.freedCount > 0) {
    CK_SESSION_HANDLE handle = control.freedHandles[--control.freedCount];
    if (FindSession(handle) == nullptr) return handle;
  }
  return control.nextSessionHandle++;
}

// The lowest-handle setting wins when both are on. With neither, the counter goes up from 101, so
// a closed handle is not given out again before a reset, and stale use of it shows as an invalid
// handle.
CK_SESSION_HANDLE NewSessionHandle() {
  if (control.reuseLowestHandle) return LowestFreeHandle();
  if (control.reuseLastFreedHandle) return LastFreedHandle();
  return control.nextSessionHandle++;
}

// Opens a session in the first free entry, after checking slot, token, flags and output pointer in
// that order. The notification callback is ignored.
CK_RV Model(Index<fn::C_OpenSession>, CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY,
            CK_SESSION_HANDLE_PTR phSession) {
  int slotIndex = FakeSlotIndex(&control, slotID);
  if (slotIndex < 0) return CKR_SLOT_ID_INVALID;
  FakeTokenModel& token = control.tokens[slotIndex];
  if (!token.tokenPresent) return CKR_TOKEN_NOT_PRESENT;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  // The counterpart of the check in C_Login: together they keep read-only sessions and a security
  // officer's login apart on one token.
  if ((flags & CKF_RW_SESSION) == 0 && token.loggedIn == static_cast<int>(CKU_SO)) return kSessionReadWriteSoExists;
  // Success with an invalid handle, for callers that give no pApplication. No session is made, and
  // neither sessionCount nor untaggedOpens moves.
  if (pApplication == nullptr && control.zeroHandleForUntaggedOpens) {
    *phSession = CK_INVALID_HANDLE;
    return CKR_OK;
  }
  for (FakeSession& session : control.sessions) {
    if (session.open) continue;
    CK_SESSION_HANDLE handle = NewSessionHandle();
    // The entry may have held a session that closed in the middle of an operation; the zero fill
    // removes that operation and its login along with the old fields.
    memset(&session, 0, sizeof session);
    session.open = true;
    session.handle = handle;
    session.slotIndex = static_cast<unsigned>(slotIndex);
    session.flags = flags;
    session.application = pApplication;
    ++token.sessionCount;
    if (pApplication == nullptr) ++control.untaggedOpens;
    *phSession = session.handle;
    // The argument words hold the address phSession, not the handle, so the handle is noted in the
    // log entry here.
    currentCall->sessionWritten = session.handle;
    return CKR_OK;
  }
  // The entries are shared by all three tokens, so sessions on one can use up the room for
  // another.
  return CKR_SESSION_COUNT;
}

CK_RV Model(Index<fn::C_CloseSession>, CK_SESSION_HANDLE hSession) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  NoteSessionTouched(*session);
  CloseSessionAt(*session);
  return CKR_OK;
}

// Having nothing to close is a success. The last close on the slot also ends the token's login.
CK_RV Model(Index<fn::C_CloseAllSessions>, CK_SLOT_ID slotID) {
  int slotIndex = FakeSlotIndex(&control, slotID);
  if (slotIndex < 0) return CKR_SLOT_ID_INVALID;
  for (FakeSession& session : control.sessions) {
    if (session.open && session.slotIndex == static_cast<unsigned>(slotIndex)) CloseSessionAt(session);
  }
  return CKR_OK;
}

// A token with sessions open cannot be initialized; the security officer's PIN must match.
CK_RV Model(Index<fn::C_InitToken>, CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
            CK_UTF8CHAR_PTR pLabel) {
  int slotIndex = FakeSlotIndex(&control, slotID);
  if (slotIndex < 0) return CKR_SLOT_ID_INVALID;
  FakeTokenModel& token = control.tokens[slotIndex];
  if (!token.tokenPresent) return CKR_TOKEN_NOT_PRESENT;
  if (token.sessionCount > 0) return CKR_SESSION_EXISTS;
  // The lengths are compared first, so memcmp never runs past the stored PIN. A wrong PIN here
  // takes no try from the user's counter.
  if (pPin == nullptr || ulPinLen != token.soPinLen || memcmp(pPin, token.soPin, ulPinLen) != 0) {
    return CKR_PIN_INCORRECT;
  }
  // Copies the field's full width without looking for a NUL, so the caller must pass a
  // blank-padded label of that size. NULL keeps the old label.
  if (pLabel != nullptr) memcpy(token.label, pLabel, sizeof token.label);
  return CKR_OK;
}

CK_RV Model(Index<fn::C_GetSessionInfo>, CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  NoteSessionTouched(*session);
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  pInfo->slotID = control.tokens[session->slotIndex].slotID;
  // A test can have a state reported that the model is not in; the override changes this answer
  // and nothing else. The extra flags below work the same way and are not stored in the session.
  pInfo->state = control.reportSessionState ? control.reportedSessionState : SessionState(*session);
  pInfo->flags = session->flags | control.sessionInfoExtraFlags;
  pInfo->ulDeviceError = 0;
  return CKR_OK;
}

// ---- Keys that ask for the PIN at every use, as on a PIV card ----

CK_RV TakeProtectedLoginResult(FakeTokenModel& token) {
  // Results of the PIN pad are taken in the order they were queued; an empty queue means that the
  // user typed the right PIN.
  if (token.protectedLoginCount == 0) return CKR_OK;
  CK_RV rv = token.protectedLoginResults[token.protectedLoginHead];
  token.protectedLoginHead = (token.protectedLoginHead + 1) % kFakeResultQueueCapacity;
  --token.protectedLoginCount;
  return rv;
}

// NULL when nothing is pending, and also when the key was destroyed after the operation began.
// Callers have to allow for both.
FakeObject* PendingKey(const FakeSession& session) {
  return session.operation == kFakeNoOperation ? nullptr : FindObject(session, session.operationKey);
}

// The user PIN (or the PIN pad) against the token's, with its try counter: a right PIN resets the counter,
// a wrong one takes a try (the lock shows in the flags; that answer stays CKR_PIN_INCORRECT). An expired
// PIN, where it counts, is refused after a right one and leaves the counter as it was.
CK_RV CheckUserPin(FakeTokenModel& token, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, bool expiryCounts) {
  // The lock is tested before the PIN, so even the right one is refused. With maxTries 3, three
  // wrong PINs take triesLeft to 0 and the fourth attempt gets CKR_PIN_LOCKED.
  if (token.triesLeft == 0) return CKR_PIN_LOCKED;
  CK_RV rv;
  // A NULL PIN means the PIN pad where the token has one; elsewhere it is a bad argument. Neither
  // that nor a length out of range costs a try.
  if (pPin == nullptr && token.protectedPath) {
    rv = TakeProtectedLoginResult(token);
  } else if (pPin == nullptr) {
    return CKR_ARGUMENTS_BAD;
  } else if (ulPinLen < token.ulMinPinLen || ulPinLen > token.ulMaxPinLen) {
    return CKR_PIN_LEN_RANGE;
  } else {
    rv = ulPinLen == token.userPinLen && memcmp(pPin, token.userPin, ulPinLen) == 0 ? CKR_OK : CKR_PIN_INCORRECT;
    // Leaves before the counter is reset below.
    if (rv == CKR_OK && expiryCounts && token.userPinExpired) return CKR_PIN_EXPIRED;
  }
  // Other results queued for the PIN pad, such as a cancel, pass through without moving the
  // counter.
  if (rv == CKR_OK) {
    token.triesLeft = token.maxTries;
  } else if (rv == CKR_PIN_INCORRECT) {
    --token.triesLeft;
  }
  return rv;
}

// The user PIN and its try counter, for this one pending operation.
CK_RV ContextLogin(FakeSession& session, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  FakeObject* key = PendingKey(session);
  // Accepted only between the Init call and the operation's first call, and only for a key that
  // asks for its own login.
  if (key == nullptr || !key->alwaysAuthenticate || session.operationStarted) return CKR_OPERATION_NOT_INITIALIZED;
  // Expiry is ignored here. The login is noted on the session alone; the token's loggedIn is
  // neither needed nor changed.
  CK_RV rv = CheckUserPin(control.tokens[session.slotIndex], pPin, ulPinLen, false);
  if (rv == CKR_OK) session.contextLoggedIn = true;
  return rv;
}

// Whether the function's first parameter is a session handle.
bool TakesSession(unsigned index) {
  // The range relies on the numbering of the functions, in which the neighbours from
  // C_GetSessionInfo to C_CancelFunction all begin with a session. C_CloseAllSessions must stay
  // out: its first word is a slot ID, which could equal a session handle when low handles are in
  // use.
  return index == fn::C_InitPIN || index == fn::C_SetPIN || index == fn::C_CloseSession ||
         (index >= fn::C_GetSessionInfo && index <= fn::C_CancelFunction);
}

// Names the operation a function carries on. The Init functions belong to none, so even C_SignInit
// between the login and C_Sign drops the login.
FakeOperation OperationOf(unsigned index) {
  switch (index) {
    case fn::C_Sign:
    case fn::C_SignUpdate:
    case fn::C_SignFinal:
      return kFakeSign;
    case fn::C_SignRecover:
      return kFakeSignRecover;
    case fn::C_Decrypt:
    case fn::C_DecryptUpdate:
    case fn::C_DecryptFinal:
      return kFakeDecrypt;
    default:
      return kFakeNoOperation;
  }
}

// Before the model: a call on a session between its context-specific login and the operation's first
// call drops the login, as a card command in between does on a PIV card.
void DropContextLoginOnOtherCall(unsigned index, uintptr_t firstWord) {
  // C_Login is exempt, because it is the very call that gives the context login.
  if (!TakesSession(index) || index == fn::C_Login) return;
  FakeSession* session = FindSession(static_cast<CK_SESSION_HANDLE>(firstWord));
  if (session == nullptr || !session->contextLoggedIn || session->operationStarted) return;
  // In the order C_SignInit, C_Login, C_GetSessionInfo, C_Sign, the third call clears the login
  // and C_Sign answers CKR_USER_NOT_LOGGED_IN. Had C_Sign come third, its operation would match
  // and the login would hold.
  if (OperationOf(index) != session->operation) session->contextLoggedIn = false;
}

// Begins a sign, sign-recover or decrypt operation. A session has room for one at a time, whatever
// its kind, and it takes a private key of the same token. A key that needs its own login is still
// accepted here; RunOperation refuses it later if the login is missing.
CK_RV StartOperation(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, FakeOperation operation) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (session->operation != kFakeNoOperation) return CKR_OPERATION_ACTIVE;
  FakeObject* key = FindObject(*session, hKey);
  if (key == nullptr || key->objectClass != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
  session->operation = operation;
  session->operationKey = hKey;
  session->operationStarted = false;
  session->contextLoggedIn = false;
  return CKR_OK;
}

// Puts back all the operation fields together, so that a context login cannot reach the next
// operation.
void EndOperation(FakeSession& session) {
  session.operation = kFakeNoOperation;
  session.operationKey = CK_INVALID_HANDLE;
  session.operationStarted = false;
  session.contextLoggedIn = false;
}

// One call of a pending operation. output may be NULL (a length query); outputLength is what the call
// gives; last says whether a call with its output ends the operation. A session without a pending
// operation is not modelled: CKR_OK.
CK_RV RunOperation(CK_SESSION_HANDLE hSession, FakeOperation operation, const CK_BYTE* input, CK_ULONG inputLength,
                   CK_BYTE_PTR output, CK_ULONG_PTR pulOutputLength, CK_ULONG outputLength, bool last) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (session->operation == kFakeNoOperation) return CKR_OK;
  // A call of the wrong kind leaves the pending operation in place, so the right one can still
  // follow.
  if (session->operation != operation) return CKR_OPERATION_NOT_INITIALIZED;
  FakeObject* key = PendingKey(*session);
  // The operation ends with the refusal, so the caller must begin again with the Init call before
  // it can log in. If the key has been destroyed, no login is asked for.
  if (key != nullptr && key->alwaysAuthenticate && !session->contextLoggedIn) {
    EndOperation(*session);
    return CKR_USER_NOT_LOGGED_IN;
  }
  // Set even by a length query or a buffer that proves too small. From here on other calls no
  // longer drop the context login, and a further one is refused.
  session->operationStarted = true;
  if (pulOutputLength == nullptr) {
    if (last) EndOperation(*session);
    return CKR_OK;  // an update without output
  }
  // A length query and a short buffer both report the size and keep the operation pending, so the
  // caller can repeat the call with room enough.
  if (output == nullptr) {
    *pulOutputLength = outputLength;
    return CKR_OK;
  }
  if (*pulOutputLength < outputLength) {
    *pulOutputLength = outputLength;
    return CKR_BUFFER_TOO_SMALL;
  }
  // Decryption copies its input, index by index, so it also works in place with output equal to
  // input. The signing calls pass no input and get a buffer filled with 0x5A.
  for (CK_ULONG i = 0; i < outputLength; ++i) output[i] = input != nullptr && i < inputLength ? input[i] : 0x5A;
  *pulOutputLength = outputLength;
  if (last) EndOperation(*session);
  return CKR_OK;
}

// The three Init functions ignore the mechanism, so any value, even NULL, starts the operation.
CK_RV Model(Index<fn::C_SignInit>, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
  return StartOperation(hSession, hKey, kFakeSign);
}

CK_RV Model(Index<fn::C_SignRecoverInit>, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
  return StartOperation(hSession, hKey, kFakeSignRecover);
}

CK_RV Model(Index<fn::C_DecryptInit>, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR, CK_OBJECT_HANDLE hKey) {
  return StartOperation(hSession, hKey, kFakeDecrypt);
}

CK_RV Model(Index<fn::C_Sign>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR pSignature,
            CK_ULONG_PTR pulSignatureLen) {
  // The data to be signed is not passed on: the signature has the same bytes and length whatever
  // was signed.
  return RunOperation(hSession, kFakeSign, nullptr, 0, pSignature, pulSignatureLen, kFakeSignatureLength, true);
}

CK_RV Model(Index<fn::C_SignUpdate>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  // With no length pointer the call gives no output; it checks the login and marks the operation
  // as started.
  return RunOperation(hSession, kFakeSign, nullptr, 0, nullptr, nullptr, 0, false);
}

CK_RV Model(Index<fn::C_SignFinal>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return RunOperation(hSession, kFakeSign, nullptr, 0, pSignature, pulSignatureLen, kFakeSignatureLength, true);
}

CK_RV Model(Index<fn::C_SignRecover>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR pSignature,
            CK_ULONG_PTR pulSignatureLen) {
  return RunOperation(hSession, kFakeSignRecover, nullptr, 0, pSignature, pulSignatureLen, kFakeSignatureLength, true);
}

// "Decryption" gives the input back.
CK_RV Model(Index<fn::C_Decrypt>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
            CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // The output is as long as the input, so a length query for 256 bytes answers 256.
  return RunOperation(hSession, kFakeDecrypt, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen, ulEncryptedDataLen,
                      true);
}

CK_RV Model(Index<fn::C_DecryptUpdate>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return RunOperation(hSession, kFakeDecrypt, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen, ulEncryptedPartLen,
                      false);
}

CK_RV Model(Index<fn::C_DecryptFinal>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  // The updates have already given everything back, so the last part has length 0. The call still
  // needs a non-NULL pLastPart, or no length pointer at all, to end the operation; otherwise it is
  // a length query.
  return RunOperation(hSession, kFakeDecrypt, nullptr, 0, pLastPart, pulLastPartLen, 0, true);
}

// One attribute of an object, as the standard has C_GetAttributeValue give it.
CK_RV GiveAttribute(const FakeObject& object, CK_ATTRIBUTE& attribute) {
  // Declared outside the switch because value may point at it until the copy at the end.
  CK_BBOOL flag = CK_FALSE;
  const void* value = nullptr;
  CK_ULONG length = 0;
  switch (attribute.type) {
    case CKA_CLASS:
      value = &object.objectClass;
      length = sizeof object.objectClass;
      break;
    case CKA_TOKEN:
    case CKA_PRIVATE:
      flag = (attribute.type == CKA_TOKEN ? object.isTokenObject : object.isPrivate) ? CK_TRUE : CK_FALSE;
      value = &flag;
      length = sizeof flag;
      break;
    case CKA_LABEL:
      value = object.label;
      length = object.labelLen;
      break;
    case CKA_ID:
    case CKA_ALWAYS_AUTHENTICATE:
      // For other classes value stays NULL, which is answered below as an attribute the object
      // does not have.
      if (object.objectClass != CKO_PRIVATE_KEY) break;
      flag = object.alwaysAuthenticate ? CK_TRUE : CK_FALSE;
      value = attribute.type == CKA_ID ? static_cast<const void*>(object.id) : &flag;
      length = attribute.type == CKA_ID ? object.idLen : sizeof flag;
      break;
    default:
      break;
  }
  // An empty label does not come here: its pointer is set and its length is 0, so it is given
  // successfully.
  if (value == nullptr) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  // With a NULL pValue the length alone is given. A buffer that is too small gets
  // CK_UNAVAILABLE_INFORMATION, not the size needed, so the caller has to ask for that with NULL.
  if (attribute.pValue != nullptr) {
    if (attribute.ulValueLen < length) {
      attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      return CKR_BUFFER_TOO_SMALL;
    }
    memcpy(attribute.pValue, value, length);
  }
  attribute.ulValueLen = length;
  return CKR_OK;
}

CK_RV Model(Index<fn::C_GetAttributeValue>, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  FakeObject* object = FindObject(*session, hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  // One bad entry does not stop the rest, and the first error is the one returned. For class, an
  // unknown type and label, the first and third are filled in and the answer is
  // CKR_ATTRIBUTE_TYPE_INVALID.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    CK_RV one = GiveAttribute(*object, pTemplate[i]);
    if (rv == CKR_OK) rv = one;
  }
  return rv;
}

CK_RV Model(Index<fn::C_Login>, CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Branches off before the login state is tested, because a key's own login is normally given
  // while the user is already logged in, which the next checks would refuse.
  if (userType == CKU_CONTEXT_SPECIFIC) return ContextLogin(*session, pPin, ulPinLen);
  if (userType != CKU_USER && userType != CKU_SO) return CKR_USER_TYPE_INVALID;
  FakeTokenModel& token = control.tokens[session->slotIndex];
  // The login belongs to the token, so a login made through another session on the slot counts
  // here.
  if (token.loggedIn == static_cast<int>(userType)) return CKR_USER_ALREADY_LOGGED_IN;
  if (token.loggedIn >= 0) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
  if (userType == CKU_SO) {
    // A single read-only session on the token, this one or another, bars the security officer.
    for (const FakeSession& other : control.sessions) {
      if (other.open && other.slotIndex == session->slotIndex && ReadOnly(other)) return CKR_SESSION_READ_ONLY_EXISTS;
    }
    if (pPin == nullptr) return CKR_ARGUMENTS_BAD;
    if (ulPinLen != token.soPinLen || memcmp(pPin, token.soPin, ulPinLen) != 0) return CKR_PIN_INCORRECT;
    token.loggedIn = static_cast<int>(CKU_SO);
    return CKR_OK;
  }
  // Here an expired PIN counts, so a right but expired one answers CKR_PIN_EXPIRED and leaves the
  // user logged out.
  CK_RV rv = CheckUserPin(token, pPin, ulPinLen, true);
  if (rv == CKR_OK) token.loggedIn = static_cast<int>(CKU_USER);
  return rv;
}

// Logs out every session of the token, not just the one named.
CK_RV Model(Index<fn::C_Logout>, CK_SESSION_HANDLE hSession) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  FakeTokenModel& token = control.tokens[session->slotIndex];
  if (token.loggedIn < 0) return CKR_USER_NOT_LOGGED_IN;
  token.loggedIn = -1;
  return CKR_OK;
}

CK_RV Model(Index<fn::C_CreateObject>, CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
            CK_OBJECT_HANDLE_PTR phObject) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  ObjectAttributes attributes;
  // The template and the session's rights are checked before an entry is taken, so a refused call
  // leaves no object and uses up no handle.
  CK_RV rv = ReadTemplate(pTemplate, ulCount, &attributes);
  if (rv != CKR_OK) return rv;
  if (attributes.isTokenObject && ReadOnly(*session)) return CKR_SESSION_READ_ONLY;
  if (attributes.isPrivate && !UserLoggedIn(*session)) return CKR_USER_NOT_LOGGED_IN;
  for (FakeObject& object : control.objects) {
    if (object.alive) continue;
    object.alive = true;
    // Handles count up and are not reused before a reset, so the handle of a destroyed object
    // stays invalid even when its entry is taken again.
    object.handle = control.nextObjectHandle++;
    object.slotIndex = session->slotIndex;
    object.isPrivate = attributes.isPrivate;
    object.isTokenObject = attributes.isTokenObject;
    // Decides when a session object dies; CloseSessionAt ignores it for token objects.
    object.owner = session->handle;
    object.objectClass = attributes.objectClass;
    memcpy(object.label, attributes.label, sizeof attributes.label);
    object.labelLen = attributes.labelLen;
    ++control.tokens[session->slotIndex].objectCount;
    *phObject = object.handle;
    return CKR_OK;
  }
  return kDeviceMemory;
}

CK_RV Model(Index<fn::C_DestroyObject>, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  FakeObject* object = FindObject(*session, hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CheckWrite(*session, *object);
  if (rv != CKR_OK) return rv;
  DestroyObjectAt(*object);
  return CKR_OK;
}

CK_RV Model(Index<fn::C_SetAttributeValue>, CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
            CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  FakeSession* session = FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  FakeObject* object = FindObject(*session, hObject);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // The right to write is tested before the template is read, so a read-only session gets that
  // answer even for a faulty template.
  CK_RV rv = CheckWrite(*session, *object);
  if (rv != CKR_OK) return rv;
  ObjectAttributes attributes;
  rv = ReadTemplate(pTemplate, ulCount, &attributes);
  if (rv != CKR_OK) return rv;
  // The class and the token flag are fixed at creation; naming them is refused even with the value
  // they already have.
  if (attributes.hasClass || attributes.hasToken) return CKR_ATTRIBUTE_READ_ONLY;
  // Making a public object private needs the user logged in. The other direction needs it too,
  // through CheckWrite, as the object is still private then. All checks precede the first change,
  // so a refused call changes nothing.
  if (attributes.hasPrivate && attributes.isPrivate && !UserLoggedIn(*session)) return CKR_USER_NOT_LOGGED_IN;
  if (attributes.hasPrivate) object->isPrivate = attributes.isPrivate;
  if (attributes.hasLabel) {
    memcpy(object->label, attributes.label, sizeof attributes.label);
    object->labelLen = attributes.labelLen;
  }
  return CKR_OK;
}

// The seed has no effect on C_GenerateRandom; a test finds its bytes in the log, where RunCall
// copies them.
CK_RV Model(Index<fn::C_SeedRandom>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  if (FindSession(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (pSeed == nullptr && ulSeedLen > 0) return CKR_ARGUMENTS_BAD;
  return CKR_OK;
}

CK_RV Model(Index<fn::C_GenerateRandom>, CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  if (FindSession(hSession) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (RandomData == nullptr && ulRandomLen > 0) return CKR_ARGUMENTS_BAD;
  // Each byte depends on its place in one running stream, so a test can work out what to expect.
  // Two requests for 4 bytes get places 0 to 3 and 4 to 7, even from different sessions.
  for (CK_ULONG i = 0; i < ulRandomLen; ++i) RandomData[i] = FakeRandomByte(control.randomBytesProduced++);
  return CKR_OK;
}

// ---- The call path shared by all 68 functions ----

bool TakeScriptedResult(unsigned index, CK_RV* rv) {
  // One-time results come first, then the sticky one, then the periodic one; the model answers if
  // none applies.
  FakeScript& script = control.scripts[index];
  if (script.queueCount > 0) {
    *rv = script.queue[script.queueHead];
    script.queueHead = (script.queueHead + 1) % kFakeResultQueueCapacity;
    --script.queueCount;
    return true;
  }
  if (script.hasSticky) {
    *rv = script.sticky;
    return true;
  }
  // The counter moves only on calls that neither the queue nor the sticky result answered. With
  // every at 3, calls 1 and 2 go to the model and call 3 gets everyResult.
  if (script.every != 0 && ++script.everyCalls % script.every == 0) {
    *rv = script.everyResult;
    return true;
  }
  return false;
}

// A slow token: the wait comes before the call takes the lock, so that other calls run meanwhile.
void WaitAsASlowToken(unsigned index) {
  // Counted before the wait, so a test can see that a call has arrived while it is still held.
  // These three fields are used without the lock, hence the atomic access.
  __atomic_add_fetch(&control.entered[index], 1, __ATOMIC_SEQ_CST);
  WaitMicroseconds(__atomic_load_n(&control.delayMicroseconds[index], __ATOMIC_RELAXED));
  while (__atomic_load_n(&control.holdCalls[index], __ATOMIC_SEQ_CST)) WaitMicroseconds(200);
}

// Logs the call, then takes its result from the script or from runModel, which holds the model
// bound to the same arguments. The lock is kept from the log entry to the result, so entries,
// state changes and answers of parallel calls do not mix.
template <typename Run, typename... Arguments>
CK_RV RunCall(unsigned table, unsigned index, Run runModel, Arguments... arguments) {
  WaitAsASlowToken(index);
  FakeMutexGuard guard(mutex);
  FakeCall* call = control.logCount < kFakeLogCapacity ? &control.log[control.logCount++] : &scratchCall;
  if (call == &scratchCall) ++control.logDropped;
  // A used entry or scratchCall still holds an earlier call's bytes, and fields such as byteCount
  // are set only for some functions.
  memset(call, 0, sizeof *call);
  uintptr_t words[] = {ToWord(arguments)...};
  static_assert(sizeof...(Arguments) <= kFakeMaxArguments, "argument words");
  call->index = index;
  call->table = table;
  call->argumentCount = sizeof...(Arguments);
  for (unsigned i = 0; i < sizeof...(Arguments); ++i) call->arguments[i] = words[i];
  // Added atomically because the pointer may lead to a counter shared with another double, which
  // this lock does not cover.
  call->sequence = __atomic_add_fetch(control.sequence, 1, __ATOMIC_SEQ_CST);
  call->thread = CurrentThreadWord();
  // Words 2 and 3 are the PIN and its length. A context-specific login is copied in the same way.
  if (index == fn::C_Login) CopyBytes(call, reinterpret_cast<const void*>(words[2]), words[3]);
  if (index == fn::C_SeedRandom) CopyBytes(call, reinterpret_cast<const void*>(words[1]), words[2]);
  currentCall = call;
  // Done before the script is asked, so a call with a scripted result drops a context login too.
  if (sizeof...(Arguments) > 0) DropContextLoginOnOtherCall(index, words[0]);

  CK_RV rv = CKR_GENERAL_ERROR;
  // Except for C_GetFunctionList, a scripted result replaces the model entirely: a scripted CKR_OK
  // for C_OpenSession opens nothing and writes no handle.
  call->scripted = TakeScriptedResult(index, &rv);
  if (index == fn::C_GetFunctionList) {
    // The table is handed out even when the result is scripted, as a real module might do.
    CK_RV modelled = runModel();
    if (!call->scripted) rv = modelled;
  } else if (!call->scripted) {
    // C_Initialize has to pass, or the module could never be initialized. A test that clears
    // requireInitialized lets the other functions through as well.
    bool needsInitialize = index != fn::C_Initialize;
    rv =
      needsInitialize && control.requireInitialized && !control.initialized ? CKR_CRYPTOKI_NOT_INITIALIZED : runModel();
  }
  call->result = rv;
  currentCall = nullptr;
  return rv;
}

// The list gives the arguments in parentheses; this takes them off so that they can follow other
// arguments in a call.
#define FAKE_UNPAREN(...) __VA_ARGS__
// Makes one entry point per function, as a template on the table number. The two instances share
// the model but have different addresses and log different tables, which shows a test the table a
// call came through.
#define FAKE_DEFINE_FUNCTION(index, name, handling, params, args)                                    \
  template <unsigned kTable>                                                                         \
  CK_RV CK_CALL Fake_##name params {                                                                 \
    return RunCall(                                                                                  \
      kTable, index, [&]() { return Model(Index<index>(), FAKE_UNPAREN args); }, FAKE_UNPAREN args); \
  }
CRYPTOKI_FUNCTIONS(FAKE_DEFINE_FUNCTION)
#undef FAKE_DEFINE_FUNCTION

#define FAKE_TABLE_ENTRY_0(index, name, handling, params, args) &Fake_##name<0>,
#define FAKE_TABLE_ENTRY_1(index, name, handling, params, args) &Fake_##name<1>,
CK_FUNCTION_LIST primaryTable = {{kFakeCryptokiMajor, kFakeCryptokiMinor}, CRYPTOKI_FUNCTIONS(FAKE_TABLE_ENTRY_0)};
// Behaves like the primary table in all but the table number that its calls log.
CK_FUNCTION_LIST alternateTable = {{kFakeCryptokiMajor, kFakeCryptokiMinor}, CRYPTOKI_FUNCTIONS(FAKE_TABLE_ENTRY_1)};
#undef FAKE_TABLE_ENTRY_0
#undef FAKE_TABLE_ENTRY_1

// Returns the module to its state after load. Every pointer in the record is wiped by the memset
// and must be set again here, so a new pointer field needs its line below.
void CK_CALL ResetControl() {
  FakeMutexGuard guard(mutex);
  memset(&control, 0, sizeof control);
  control.Lock = &LockControl;
  control.Unlock = &UnlockControl;
  control.Reset = &ResetControl;
  control.ClearLog = &ClearLog;
  control.primaryTable = &primaryTable;
  control.alternateTable = &alternateTable;
#if defined(FAKE_TOKEN_NULL_TABLE)
  // Set on each reset, so this variant keeps withholding its table after a test has reset it.
  control.leaveTableNull = true;
#endif
  control.requireInitialized = true;
  for (unsigned i = 0; i < kFakeSlotCount; ++i) ResetToken(control.tokens[i], i);
  // Handles start well above the slot IDs 1, 2 and 9, so a slot ID passed as a handle by mistake
  // is not found under the default numbering.
  control.nextSessionHandle = 101;
  control.nextObjectHandle = 501;
  // RunCall counts through this pointer, so it must be set before the first call. A reset also
  // undoes a link to another counter.
  control.sequence = &control.ownSequence;
}

#if defined(FAKE_TOKEN_NEEDS_DEPENDENCY)
extern "C" int CK_CALL FakeDependency_Answer();
#endif

// The record is ready before anyone can look the module's exports up.
struct ResetAtLoad {
  // Runs while the module loads. The mutex is defined earlier in the same file and is therefore
  // already constructed when ResetControl locks it.
  ResetAtLoad() {
    ResetControl();
#if defined(FAKE_TOKEN_NEEDS_DEPENDENCY)
    // An answer of 42 leaves the counter at 0, as in the other variants.
    control.ownSequence = static_cast<unsigned long>(FakeDependency_Answer()) - 42;  // the import is used
#endif
  }
} resetAtLoad;

}  // namespace

// Gives the address of the live record, not a copy. It stays valid as long as the module is
// loaded, and the caller must not free it.
extern "C" FAKE_EXPORT FakeTokenControl* CK_CALL FakeToken_Control() { return &control; }

#if !defined(FAKE_TOKEN_NO_ENTRY)
// Goes through the primary table's own function, so a lookup by export is logged, counted and
// scriptable like a call through the table.
extern "C" FAKE_EXPORT CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  return Fake_C_GetFunctionList<0>(ppFunctionList);
}
#endif
