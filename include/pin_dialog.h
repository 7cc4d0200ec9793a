// The PIN dialog module's interface (veldlkn1): its table, the two records and the statuses.
// The wrapper, the real dialog modules and the scripted test double are all built from this.
#pragma once

#include "cryptoki.h"

#if defined(_WIN32)
#pragma pack(push, 1)
#endif

typedef unsigned int DLG_STATUS;  // compared whole, 32 bits on every platform

#define DLG_OK 0x00000000U
#define DLG_CANCELLED 0x80003001U
// No prompt can be shown in this process (no terminal, no visible desktop): nobody could answer.
#define DLG_UNAVAILABLE 0x80003003U

struct DLG_PIN_REQUEST {
  const char* pLabel;  // token label, cut to 32 bytes, trailing white space removed, NUL-terminated
  CK_ULONG ulMinPinLen;
  CK_ULONG ulMaxPinLen;
  CK_BBOOL countNotLow;   // 0 when the token reports few tries left
  CK_BBOOL finalTry;      // 1 when the next wrong PIN locks the token
  CK_BBOOL firstAttempt;  // 0 when the previous PIN was refused
  CK_BYTE unused;
};

struct DLG_PIN_RESULT {
  CK_BYTE_PTR pPin;   // offered: the caller's buffer; on status 0 where the PIN is
  CK_ULONG ulPinLen;  // offered: the buffer's size; on status 0 the PIN's length
};

struct DLG_FUNCTION_LIST {
  CK_ULONG version;  // the dialog module's own; the wrapper never reads it
  DLG_STATUS(CK_CALL* DLG_PromptPin)(DLG_PIN_REQUEST* pRequest, DLG_PIN_RESULT* pResult);
  void(CK_CALL* DLG_NotifyPinLocked)(const char* pLabel);
};

typedef DLG_FUNCTION_LIST*(CK_CALL* DLG_GETFUNCTIONLIST)(void);

#if defined(_WIN32)
#pragma pack(pop)
static_assert(sizeof(DLG_PIN_REQUEST) == 16 && offsetof(DLG_PIN_REQUEST, ulMinPinLen) == 4 &&
                offsetof(DLG_PIN_REQUEST, ulMaxPinLen) == 8 && offsetof(DLG_PIN_REQUEST, countNotLow) == 12 &&
                offsetof(DLG_PIN_REQUEST, finalTry) == 13 && offsetof(DLG_PIN_REQUEST, firstAttempt) == 14,
              "DLG_PIN_REQUEST layout");
static_assert(sizeof(DLG_PIN_RESULT) == 8 && offsetof(DLG_PIN_RESULT, ulPinLen) == 4, "DLG_PIN_RESULT layout");
static_assert(offsetof(DLG_FUNCTION_LIST, DLG_PromptPin) == 4 && offsetof(DLG_FUNCTION_LIST, DLG_NotifyPinLocked) == 8,
              "DLG_FUNCTION_LIST layout");
#endif

#define DLG_ENTRY_NAME "DLG_GetFunctionList"
