// Our own Cryptoki 2.x declarations: the types, constants and structures this system touches.
// Windows, 32- and 64-bit, follows the Windows conventions of the standard (1-byte packing, cdecl,
// 32-bit CK_ULONG: mingw's unsigned long is 32 bits on x64 too); every other platform gets its
// ordinary PKCS #11 ABI (natural alignment, unsigned long).
#pragma once

#include <stddef.h>

#if defined(_WIN32)
// The calling convention is part of the type of each function pointer in the tables. On 32-bit
// Windows a cdecl caller pops the arguments itself, so a callee built as stdcall would pop them a
// second time and leave the stack wrong. On x64 the compiler accepts the keyword and ignores it.
#define CK_CALL __cdecl
#define CK_EXPORT
#pragma pack(push, 1)
#else
#define CK_CALL
// Keeps a function visible in the shared object even when the build hides symbols by default. The
// Windows branch defines the macro as empty, so there it exports nothing.
#define CK_EXPORT __attribute__((visibility("default")))
#endif

// A plain 0 converts to object pointers and to function pointers such as CK_NOTIFY alike, which a
// (void*)0 would not do in C++.
#define NULL_PTR 0

typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
// One byte wide, so a flag test must be turned into 0 or 1 before it is stored here: flags &
// CKF_PROTECTED_AUTHENTICATION_PATH is 0x100, and its low byte is 0.
typedef CK_BYTE CK_BBOOL;
// Four bytes on both Windows targets and eight on an LP64 host. On x64 Windows it is narrower than
// size_t and than a pointer, so a length or address put into it can lose its upper half.
typedef unsigned long CK_ULONG;
typedef long CK_LONG;
typedef CK_ULONG CK_FLAGS;

typedef CK_BYTE* CK_BYTE_PTR;
typedef CK_UTF8CHAR* CK_UTF8CHAR_PTR;
typedef CK_ULONG* CK_ULONG_PTR;
typedef void* CK_VOID_PTR;
typedef CK_VOID_PTR* CK_VOID_PTR_PTR;

typedef CK_ULONG CK_RV;
// Slot ids, session handles and object handles are all the same integer type. The compiler
// therefore does not notice when one is passed in place of another.
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID* CK_SLOT_ID_PTR;
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE* CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE* CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE* CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_NOTIFICATION;

#define CK_TRUE 1
#define CK_FALSE 0
#define CK_INVALID_HANDLE 0

struct CK_VERSION {
  CK_BYTE major;
  CK_BYTE minor;
};

struct CK_INFO {
  CK_VERSION cryptokiVersion;
  // The text fields in these records have a fixed width and, by the standard, are padded with
  // blanks and not NUL-terminated. Code that reads them must go by the array size; strlen would
  // run on into the next field.
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_UTF8CHAR libraryDescription[32];
  CK_VERSION libraryVersion;
};
typedef CK_INFO* CK_INFO_PTR;

struct CK_SLOT_INFO {
  CK_UTF8CHAR slotDescription[64];
  CK_UTF8CHAR manufacturerID[32];
  CK_FLAGS flags;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
};
typedef CK_SLOT_INFO* CK_SLOT_INFO_PTR;

struct CK_TOKEN_INFO {
  CK_UTF8CHAR label[32];
  CK_UTF8CHAR manufacturerID[32];
  CK_UTF8CHAR model[16];
  CK_CHAR serialNumber[16];
  CK_FLAGS flags;
  CK_ULONG ulMaxSessionCount;
  CK_ULONG ulSessionCount;
  CK_ULONG ulMaxRwSessionCount;
  CK_ULONG ulRwSessionCount;
  CK_ULONG ulMaxPinLen;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulTotalPublicMemory;
  CK_ULONG ulFreePublicMemory;
  CK_ULONG ulTotalPrivateMemory;
  CK_ULONG ulFreePrivateMemory;
  CK_VERSION hardwareVersion;
  CK_VERSION firmwareVersion;
  CK_CHAR utcTime[16];
};
typedef CK_TOKEN_INFO* CK_TOKEN_INFO_PTR;

struct CK_SESSION_INFO {
  CK_SLOT_ID slotID;
  CK_STATE state;
  CK_FLAGS flags;
  CK_ULONG ulDeviceError;
};
typedef CK_SESSION_INFO* CK_SESSION_INFO_PTR;

// The caller owns the memory behind pValue. In C_GetAttributeValue ulValueLen goes both ways: the
// buffer's size on entry, the value's length on return, and a NULL pValue asks for the length
// alone.
struct CK_ATTRIBUTE {
  CK_ATTRIBUTE_TYPE type;
  CK_VOID_PTR pValue;
  CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE* CK_ATTRIBUTE_PTR;

struct CK_MECHANISM {
  CK_MECHANISM_TYPE mechanism;
  CK_VOID_PTR pParameter;
  CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM* CK_MECHANISM_PTR;

struct CK_MECHANISM_INFO {
  CK_ULONG ulMinKeySize;
  CK_ULONG ulMaxKeySize;
  CK_FLAGS flags;
};
typedef CK_MECHANISM_INFO* CK_MECHANISM_INFO_PTR;

typedef CK_RV(CK_CALL* CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);

typedef CK_RV(CK_CALL* CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV(CK_CALL* CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL* CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV(CK_CALL* CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// By the standard the four mutex callbacks are given all together or not at all, and pReserved
// must be NULL.
struct CK_C_INITIALIZE_ARGS {
  CK_CREATEMUTEX CreateMutex;
  CK_DESTROYMUTEX DestroyMutex;
  CK_LOCKMUTEX LockMutex;
  CK_UNLOCKMUTEX UnlockMutex;
  CK_FLAGS flags;
  CK_VOID_PTR pReserved;
};

// Declared ahead of its definition because the table contains C_GetFunctionList, whose parameter
// is a pointer to a pointer to this same table.
struct CK_FUNCTION_LIST;
typedef CK_FUNCTION_LIST* CK_FUNCTION_LIST_PTR;
typedef CK_FUNCTION_LIST_PTR* CK_FUNCTION_LIST_PTR_PTR;

#include "cryptoki_functions.h"

struct CK_FUNCTION_LIST {
  CK_VERSION version;
#define CK_DECLARE_TABLE_ENTRY(index, name, handling, params, args) CK_RV(CK_CALL* name) params;
  CRYPTOKI_FUNCTIONS(CK_DECLARE_TABLE_ENTRY)
#undef CK_DECLARE_TABLE_ENTRY
};

#if defined(_WIN32)
#pragma pack(pop)
#endif

// Result codes.
#define CKR_OK 0x00000000UL
#define CKR_CANCEL 0x00000001UL
#define CKR_HOST_MEMORY 0x00000002UL
#define CKR_SLOT_ID_INVALID 0x00000003UL
#define CKR_GENERAL_ERROR 0x00000005UL
#define CKR_FUNCTION_FAILED 0x00000006UL
#define CKR_ARGUMENTS_BAD 0x00000007UL
#define CKR_CANT_LOCK 0x0000000AUL
#define CKR_ATTRIBUTE_READ_ONLY 0x00000010UL
#define CKR_ATTRIBUTE_SENSITIVE 0x00000011UL
#define CKR_ATTRIBUTE_TYPE_INVALID 0x00000012UL
#define CKR_ATTRIBUTE_VALUE_INVALID 0x00000013UL
#define CKR_DEVICE_ERROR 0x00000030UL
#define CKR_DEVICE_REMOVED 0x00000032UL
#define CKR_FUNCTION_CANCELED 0x00000050UL
#define CKR_FUNCTION_NOT_SUPPORTED 0x00000054UL
#define CKR_KEY_HANDLE_INVALID 0x00000060UL
#define CKR_MECHANISM_INVALID 0x00000070UL
#define CKR_OBJECT_HANDLE_INVALID 0x00000082UL
#define CKR_OPERATION_ACTIVE 0x00000090UL
#define CKR_OPERATION_NOT_INITIALIZED 0x00000091UL
#define CKR_PIN_INCORRECT 0x000000A0UL
#define CKR_PIN_INVALID 0x000000A1UL
#define CKR_PIN_LEN_RANGE 0x000000A2UL
#define CKR_PIN_EXPIRED 0x000000A3UL
#define CKR_PIN_LOCKED 0x000000A4UL
#define CKR_SESSION_CLOSED 0x000000B0UL
#define CKR_SESSION_COUNT 0x000000B1UL
#define CKR_SESSION_HANDLE_INVALID 0x000000B3UL
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0x000000B4UL
#define CKR_SESSION_READ_ONLY 0x000000B5UL
#define CKR_SESSION_EXISTS 0x000000B6UL
#define CKR_SESSION_READ_ONLY_EXISTS 0x000000B7UL
#define CKR_TEMPLATE_INCOMPLETE 0x000000D0UL
#define CKR_TOKEN_NOT_PRESENT 0x000000E0UL
#define CKR_USER_ALREADY_LOGGED_IN 0x00000100UL
#define CKR_USER_NOT_LOGGED_IN 0x00000101UL
#define CKR_USER_PIN_NOT_INITIALIZED 0x00000102UL
#define CKR_USER_TYPE_INVALID 0x00000103UL
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x00000104UL
#define CKR_RANDOM_SEED_NOT_SUPPORTED 0x00000120UL
#define CKR_BUFFER_TOO_SMALL 0x00000150UL
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x00000190UL
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x00000191UL

// Slot, token and session flags.
#define CKF_TOKEN_PRESENT 0x00000001UL
#define CKF_RNG 0x00000001UL
#define CKF_WRITE_PROTECTED 0x00000002UL
#define CKF_LOGIN_REQUIRED 0x00000004UL
#define CKF_USER_PIN_INITIALIZED 0x00000008UL
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x00000100UL
#define CKF_TOKEN_INITIALIZED 0x00000400UL
#define CKF_USER_PIN_COUNT_LOW 0x00010000UL
#define CKF_USER_PIN_FINAL_TRY 0x00020000UL
#define CKF_USER_PIN_LOCKED 0x00040000UL
#define CKF_RW_SESSION 0x00000002UL
#define CKF_SERIAL_SESSION 0x00000004UL
#define CKF_DONT_BLOCK 0x00000001UL

// Session states and user types.
#define CKS_RO_PUBLIC_SESSION 0UL
#define CKS_RO_USER_FUNCTIONS 1UL
#define CKS_RW_PUBLIC_SESSION 2UL
#define CKS_RW_USER_FUNCTIONS 3UL
#define CKS_RW_SO_FUNCTIONS 4UL
#define CKU_SO 0UL
#define CKU_USER 1UL
#define CKU_CONTEXT_SPECIFIC 2UL

// Objects and attributes.
#define CKO_DATA 0x00000000UL
#define CKO_PRIVATE_KEY 0x00000003UL
#define CKA_CLASS 0x00000000UL
#define CKA_TOKEN 0x00000001UL
#define CKA_PRIVATE 0x00000002UL
#define CKA_LABEL 0x00000003UL
#define CKA_APPLICATION 0x00000010UL
#define CKA_VALUE 0x00000011UL
#define CKA_ID 0x00000102UL
#define CKA_ALWAYS_AUTHENTICATE 0x00000202UL
// An attribute's ulValueLen when the token cannot give its value.
#define CK_UNAVAILABLE_INFORMATION (~0UL)

// The layout of every record on each target, pinned so that a layout slip fails the build. Windows keeps
// the standard's conventions on both widths: 32-bit CK_ULONG and handles, 1-byte packing, so only the
// pointers grow on x64. The host is the platform's own LP64 ABI, naturally aligned.
#if defined(_WIN64)
#define ABI_LAYOUT(win32, win64, host) (win64)
#elif defined(_WIN32)
// _WIN32 is defined in 64-bit builds too, so _WIN64 has to be tested first for this branch to mean
// 32-bit only.
#define ABI_LAYOUT(win32, win64, host) (win32)
#else
#define ABI_LAYOUT(win32, win64, host) (host)
#endif

static_assert(sizeof(CK_ULONG) == ABI_LAYOUT(4, 4, 8), "CK_ULONG and every handle");
static_assert(sizeof(void*) == ABI_LAYOUT(4, 8, 8) && sizeof(CK_NOTIFY) == sizeof(void*), "pointers");
static_assert(sizeof(CK_VERSION) == 2, "CK_VERSION");
// On the host the text ends at 2 + 32 = 34 and flags moves up to 40, the next multiple of 8;
// libraryVersion ends at 82 and the size rounds up to 88. Packed, flags stays at 34 and the record
// ends at 72.
static_assert(offsetof(CK_INFO, manufacturerID) == 2 && offsetof(CK_INFO, flags) == ABI_LAYOUT(34, 34, 40) &&
                offsetof(CK_INFO, libraryDescription) == ABI_LAYOUT(38, 38, 48) &&
                offsetof(CK_INFO, libraryVersion) == ABI_LAYOUT(70, 70, 80) &&
                sizeof(CK_INFO) == ABI_LAYOUT(72, 72, 88),
              "CK_INFO layout");
static_assert(offsetof(CK_SLOT_INFO, flags) == 96 &&
                offsetof(CK_SLOT_INFO, hardwareVersion) == ABI_LAYOUT(100, 100, 104) &&
                sizeof(CK_SLOT_INFO) == ABI_LAYOUT(104, 104, 112),
              "CK_SLOT_INFO layout");
// The four texts take 32 + 32 + 16 + 16 = 96 bytes and eleven CK_ULONG fields follow. That puts
// hardwareVersion at 96 + 44 = 140 on Windows and 96 + 88 = 184 on the host. The host's fields end
// at 204, which rounds up to 208.
static_assert(offsetof(CK_TOKEN_INFO, label) == 0 && offsetof(CK_TOKEN_INFO, flags) == 96 &&
                offsetof(CK_TOKEN_INFO, ulMaxPinLen) == ABI_LAYOUT(116, 116, 136) &&
                offsetof(CK_TOKEN_INFO, ulMinPinLen) == ABI_LAYOUT(120, 120, 144) &&
                offsetof(CK_TOKEN_INFO, hardwareVersion) == ABI_LAYOUT(140, 140, 184) &&
                offsetof(CK_TOKEN_INFO, utcTime) == ABI_LAYOUT(144, 144, 188) &&
                sizeof(CK_TOKEN_INFO) == ABI_LAYOUT(160, 160, 208),
              "CK_TOKEN_INFO layout");
static_assert(offsetof(CK_SESSION_INFO, state) == ABI_LAYOUT(4, 4, 8) &&
                offsetof(CK_SESSION_INFO, flags) == ABI_LAYOUT(8, 8, 16) &&
                offsetof(CK_SESSION_INFO, ulDeviceError) == ABI_LAYOUT(12, 12, 24) &&
                sizeof(CK_SESSION_INFO) == ABI_LAYOUT(16, 16, 32),
              "CK_SESSION_INFO layout");
// Win64 is where the packing shows: 4 + 8 + 4 = 16 bytes, against 24 with natural alignment.
// Templates are arrays of this record, so a wrong size would misplace each element after the
// first.
static_assert(offsetof(CK_ATTRIBUTE, pValue) == ABI_LAYOUT(4, 4, 8) &&
                offsetof(CK_ATTRIBUTE, ulValueLen) == ABI_LAYOUT(8, 12, 16) &&
                sizeof(CK_ATTRIBUTE) == ABI_LAYOUT(12, 16, 24),
              "CK_ATTRIBUTE layout");
static_assert(offsetof(CK_MECHANISM, pParameter) == ABI_LAYOUT(4, 4, 8) &&
                offsetof(CK_MECHANISM, ulParameterLen) == ABI_LAYOUT(8, 12, 16) &&
                sizeof(CK_MECHANISM) == ABI_LAYOUT(12, 16, 24),
              "CK_MECHANISM layout");
static_assert(sizeof(CK_MECHANISM_INFO) == ABI_LAYOUT(12, 12, 24), "CK_MECHANISM_INFO layout");
// Four pointers come before flags, and on Win64 the packed 4-byte flags leaves pReserved at 36,
// which is not a multiple of 8.
static_assert(offsetof(CK_C_INITIALIZE_ARGS, flags) == ABI_LAYOUT(16, 32, 32) &&
                offsetof(CK_C_INITIALIZE_ARGS, pReserved) == ABI_LAYOUT(20, 36, 40) &&
                sizeof(CK_C_INITIALIZE_ARGS) == ABI_LAYOUT(24, 44, 48),
              "CK_C_INITIALIZE_ARGS layout");
// Gives 274, 546 and 552 bytes. The host's 8 is the 2-byte version plus 6 bytes of padding before
// the first pointer. CRYPTOKI_FUNCTION_COUNT is written by hand, so adding or dropping a row fails
// here until the numbers are changed as well.
static_assert(sizeof(CK_FUNCTION_LIST) == ABI_LAYOUT(2 + 4 * 68, 2 + 8 * 68, 8 + 8 * 68) &&
                CRYPTOKI_FUNCTION_COUNT == 68,
              "CK_FUNCTION_LIST size");
// Compares the index written in a row with the place the row really has in the table. For index 3,
// C_GetFunctionList, the offset must be 2 + 12 = 14, 2 + 24 = 26 or 8 + 24 = 32.
#define CK_CHECK_TABLE_OFFSET(index, name, handling, params, args)                                                 \
  static_assert(offsetof(CK_FUNCTION_LIST, name) == ABI_LAYOUT(2 + 4 * (index), 2 + 8 * (index), 8 + 8 * (index)), \
                "table entry " #name);
// Makes one assert per row, so two swapped rows fail by name even though the table's size stays
// right.
CRYPTOKI_FUNCTIONS(CK_CHECK_TABLE_OFFSET)
#undef CK_CHECK_TABLE_OFFSET
