// The words for the causes of a failed C_Initialize, shared by the wrapper and velpkknw-check. No heap:
// the wrapper composes its line in a buffer of its own frame.
#include "cryptoki/failure_causes.h"

#include <string.h>

namespace {

const char* const kFailureTexts[] = {
  "the wrapper cannot find the directory of its own file",
  "the token module is missing",
  "the token module cannot be loaded",
  "the token module exports no C_GetFunctionList, so it is no PKCS #11 module",
  "the token module's C_GetFunctionList gives no function list",
  "the token module is the wrapper itself (a copy or a link under the token module's name)",
  "the token module's function list lacks a function the wrapper calls",
  "the token module's own C_Initialize failed",
};
static_assert(sizeof kFailureTexts / sizeof kFailureTexts[0] ==
                static_cast<size_t>(InitializeFailure::kTokenInitializeFailed) + 1,
              "words for every cause");

// Appends text at *length, leaving room for the terminator; what does not fit is cut.
void Append(char* buffer, size_t size, size_t* length, const char* text) {
  if (text == nullptr) return;
  while (*text != 0 && *length + 1 < size) buffer[(*length)++] = *text++;
  buffer[*length] = 0;
}

}  // namespace

const char* InitializeFailureText(InitializeFailure cause) {
  size_t index = static_cast<size_t>(cause);
  return index < sizeof kFailureTexts / sizeof kFailureTexts[0] ? kFailureTexts[index] : "unknown cause";
}

size_t ComposeFailureText(InitializeFailure cause, const char* path, const char* detail, char* text, size_t size) {
  if (size == 0) return 0;
  size_t length = 0;
  text[0] = 0;
  Append(text, size, &length, InitializeFailureText(cause));
  if (path != nullptr && path[0] != 0) {
    Append(text, size, &length, ": ");
    Append(text, size, &length, path);
  }
  if (detail != nullptr && detail[0] != 0) {
    Append(text, size, &length, " (");
    Append(text, size, &length, detail);
    Append(text, size, &length, ")");
  }
  return length;
}

const char* MissingRequiredEntry(const CK_FUNCTION_LIST* token) {
  if (token->C_Initialize == nullptr) return "C_Initialize";
  if (token->C_Finalize == nullptr) return "C_Finalize";
  if (token->C_GetSessionInfo == nullptr) return "C_GetSessionInfo";
  if (token->C_GetTokenInfo == nullptr) return "C_GetTokenInfo";
  if (token->C_Login == nullptr) return "C_Login";
  if (token->C_OpenSession == nullptr) return "C_OpenSession";
  if (token->C_CloseSession == nullptr) return "C_CloseSession";
  if (token->C_CloseAllSessions == nullptr) return "C_CloseAllSessions";
  return nullptr;
}
