// A token module for the checker's cases that the fake token does not play in a process of its own:
// its C_Initialize answer and its number of slots come from the environment, as a real token module's
// come from its configuration.
//   CHECKER_TOKEN_INITIALIZE  the result of C_Initialize, in hex (default 0)
//   CHECKER_TOKEN_SLOTS       0 or 1 slots, with a token in it (default 1)
//   CHECKER_TOKEN_LABEL_NUL   1: the label has a NUL after "Scripted " and more text after it
#include <stdlib.h>
#include <string.h>

#include "cryptoki.h"

#if defined(_WIN32)
#define SCRIPTED_EXPORT __declspec(dllexport)
#else
#define SCRIPTED_EXPORT __attribute__((visibility("default")))
#endif

namespace {

const CK_SLOT_ID kSlot = 3;

unsigned long Setting(const char* name, unsigned long otherwise) {
  const char* value = getenv(name);
  return value != nullptr && value[0] != 0 ? strtoul(value, nullptr, 16) : otherwise;
}

void Pad(CK_UTF8CHAR* field, size_t size, const char* text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text) < size ? strlen(text) : size);
}

CK_RV CK_CALL Initialize(CK_VOID_PTR) { return Setting("CHECKER_TOKEN_INITIALIZE", CKR_OK); }
CK_RV CK_CALL Finalize(CK_VOID_PTR) { return CKR_OK; }

CK_RV CK_CALL GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG slots = Setting("CHECKER_TOKEN_SLOTS", 1) != 0 ? 1 : 0;
  if (list != nullptr) {
    if (*count < slots) {
      *count = slots;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (slots == 1) list[0] = kSlot;
  }
  *count = slots;
  return CKR_OK;
}

CK_RV CK_CALL GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (slot != kSlot || Setting("CHECKER_TOKEN_SLOTS", 1) == 0) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, "Scripted Slot");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Checker Tests");
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV CK_CALL GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (slot != kSlot || Setting("CHECKER_TOKEN_SLOTS", 1) == 0) return CKR_SLOT_ID_INVALID;
  memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, "Scripted Token");
  if (Setting("CHECKER_TOKEN_LABEL_NUL", 0) != 0) info->label[sizeof "Scripted " - 1] = 0;
  return CKR_OK;
}

// Never reached in the checker's runs, which log nobody in; present because the wrapper requires them.
CK_RV CK_CALL GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CK_CALL Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CK_CALL OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV CK_CALL CloseSession(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }
CK_RV CK_CALL CloseAllSessions(CK_SLOT_ID) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_FUNCTION_LIST MakeTable() {
  CK_FUNCTION_LIST table;
  memset(&table, 0, sizeof table);
  table.version.major = 2;
  table.version.minor = 40;
  table.C_Initialize = &Initialize;
  table.C_Finalize = &Finalize;
  table.C_GetSlotList = &GetSlotList;
  table.C_GetSlotInfo = &GetSlotInfo;
  table.C_GetTokenInfo = &GetTokenInfo;
  table.C_GetSessionInfo = &GetSessionInfo;
  table.C_Login = &Login;
  table.C_OpenSession = &OpenSession;
  table.C_CloseSession = &CloseSession;
  table.C_CloseAllSessions = &CloseAllSessions;
  return table;
}

CK_FUNCTION_LIST table = MakeTable();

}  // namespace

extern "C" SCRIPTED_EXPORT CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &table;
  return CKR_OK;
}
