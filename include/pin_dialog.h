// The PIN dialog module's interface (veldlkn1): its table, the two records and the statuses.
// The wrapper, the real dialog modules and the scripted test double are all built from this.
#pragma once

#include "cryptoki.h"

// The records keep the compiler's natural alignment on every target, so that a dialog module written
// from this header alone gets them right. On 32-bit Windows that is exactly the 1-byte packed layout
// these records had before: no field needs a gap, as the win32 column of the asserts below shows. On
// x64 the pointers are 8 bytes and the fields after them move.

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

static_assert(offsetof(DLG_PIN_REQUEST, pLabel) == 0 && offsetof(DLG_PIN_REQUEST, ulMinPinLen) == ABI_LAYOUT(4, 8, 8) &&
                offsetof(DLG_PIN_REQUEST, ulMaxPinLen) == ABI_LAYOUT(8, 12, 16) &&
                offsetof(DLG_PIN_REQUEST, countNotLow) == ABI_LAYOUT(12, 16, 24) &&
                offsetof(DLG_PIN_REQUEST, finalTry) == ABI_LAYOUT(13, 17, 25) &&
                offsetof(DLG_PIN_REQUEST, firstAttempt) == ABI_LAYOUT(14, 18, 26) &&
                offsetof(DLG_PIN_REQUEST, unused) == ABI_LAYOUT(15, 19, 27) &&
                sizeof(DLG_PIN_REQUEST) == ABI_LAYOUT(16, 24, 32),
              "DLG_PIN_REQUEST layout");
static_assert(offsetof(DLG_PIN_RESULT, pPin) == 0 && offsetof(DLG_PIN_RESULT, ulPinLen) == ABI_LAYOUT(4, 8, 8) &&
                sizeof(DLG_PIN_RESULT) == ABI_LAYOUT(8, 16, 16),
              "DLG_PIN_RESULT layout");
static_assert(sizeof(DLG_FUNCTION_LIST::version) == ABI_LAYOUT(4, 4, 8) &&
                offsetof(DLG_FUNCTION_LIST, DLG_PromptPin) == ABI_LAYOUT(4, 8, 8) &&
                offsetof(DLG_FUNCTION_LIST, DLG_NotifyPinLocked) == ABI_LAYOUT(8, 16, 16) &&
                sizeof(DLG_FUNCTION_LIST) == ABI_LAYOUT(12, 24, 24),
              "DLG_FUNCTION_LIST layout");

// ---- Our optional extension: a prompt that says what the PIN is for ----
// A dialog module may export DLG_GetPurposeFunctionList besides DLG_GetFunctionList. The wrapper then
// asks through DLG_PromptPinFor, with the request above plus the purpose and, for a key that asks for
// the PIN at every use, the key's name. A module without the export gets the plain DLG_PromptPin request
// for every prompt, the key's login included.

typedef CK_ULONG DLG_PURPOSE;
#define DLG_PURPOSE_LOGIN 0UL    // the user login of the token
#define DLG_PURPOSE_SIGN 1UL     // one signature with pKeyLabel's key (C_SignInit, C_SignRecoverInit)
#define DLG_PURPOSE_DECRYPT 2UL  // one decryption with pKeyLabel's key (C_DecryptInit)

struct DLG_PURPOSE_REQUEST {
  DLG_PIN_REQUEST pin;  // as DLG_PromptPin receives it
  DLG_PURPOSE purpose;
  // The key's name for DLG_PURPOSE_SIGN and DLG_PURPOSE_DECRYPT: its CKA_LABEL (control bytes as '?', cut
  // at a whole UTF-8 character), or "ID " and its CKA_ID in hex when it has no label; "" when neither is
  // known. NULL for DLG_PURPOSE_LOGIN. NUL-terminated; the module still treats it as outside text.
  const char* pKeyLabel;
};

struct DLG_PURPOSE_FUNCTION_LIST {
  CK_ULONG version;  // the dialog module's own; the wrapper never reads it
  DLG_STATUS(CK_CALL* DLG_PromptPinFor)(DLG_PURPOSE_REQUEST* pRequest, DLG_PIN_RESULT* pResult);
};

typedef DLG_PURPOSE_FUNCTION_LIST*(CK_CALL* DLG_GETPURPOSEFUNCTIONLIST)(void);

static_assert(offsetof(DLG_PURPOSE_REQUEST, pin) == 0 &&
                offsetof(DLG_PURPOSE_REQUEST, purpose) == ABI_LAYOUT(16, 24, 32) &&
                offsetof(DLG_PURPOSE_REQUEST, pKeyLabel) == ABI_LAYOUT(20, 32, 40) &&
                sizeof(DLG_PURPOSE_REQUEST) == ABI_LAYOUT(24, 40, 48),
              "DLG_PURPOSE_REQUEST layout");
static_assert(offsetof(DLG_PURPOSE_FUNCTION_LIST, DLG_PromptPinFor) == ABI_LAYOUT(4, 8, 8) &&
                sizeof(DLG_PURPOSE_FUNCTION_LIST) == ABI_LAYOUT(8, 16, 16),
              "DLG_PURPOSE_FUNCTION_LIST layout");

#define DLG_PURPOSE_ENTRY_NAME "DLG_GetPurposeFunctionList"
#define DLG_ENTRY_NAME "DLG_GetFunctionList"
// The module's file name without the platform's suffix (".dll", ".so").
#define DLG_MODULE_BASE_NAME "veldlkn1"
