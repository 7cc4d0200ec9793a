#include "checker/report.h"

#include "pin_dialog/prompt_text.h"

void Report::Ok(const std::string& text) {
  fprintf(out_, "ok: %s\n", text.c_str());
  fflush(out_);
}

void Report::Problem(const std::string& text) {
  ++problems_;
  fprintf(out_, "problem: %s\n", text.c_str());
  fflush(out_);
}

void Report::Note(const std::string& text) {
  fprintf(out_, "%s\n", text.c_str());
  fflush(out_);
}

namespace {

#define RESULT_NAME(name) \
  { name, #name }
const struct {
  CK_RV value;
  const char* name;
} kResultNames[] = {
  RESULT_NAME(CKR_OK),
  RESULT_NAME(CKR_CANCEL),
  RESULT_NAME(CKR_HOST_MEMORY),
  RESULT_NAME(CKR_SLOT_ID_INVALID),
  RESULT_NAME(CKR_GENERAL_ERROR),
  RESULT_NAME(CKR_FUNCTION_FAILED),
  RESULT_NAME(CKR_ARGUMENTS_BAD),
  {0x00000008UL, "CKR_NO_EVENT"},
  {0x00000009UL, "CKR_NEED_TO_CREATE_THREADS"},
  RESULT_NAME(CKR_CANT_LOCK),
  RESULT_NAME(CKR_DEVICE_ERROR),
  {0x00000031UL, "CKR_DEVICE_MEMORY"},
  RESULT_NAME(CKR_DEVICE_REMOVED),
  RESULT_NAME(CKR_FUNCTION_CANCELED),
  RESULT_NAME(CKR_FUNCTION_NOT_SUPPORTED),
  RESULT_NAME(CKR_PIN_INCORRECT),
  RESULT_NAME(CKR_PIN_LOCKED),
  RESULT_NAME(CKR_SESSION_HANDLE_INVALID),
  RESULT_NAME(CKR_TOKEN_NOT_PRESENT),
  {0x000000E1UL, "CKR_TOKEN_NOT_RECOGNIZED"},
  RESULT_NAME(CKR_USER_NOT_LOGGED_IN),
  RESULT_NAME(CKR_BUFFER_TOO_SMALL),
  RESULT_NAME(CKR_CRYPTOKI_NOT_INITIALIZED),
  RESULT_NAME(CKR_CRYPTOKI_ALREADY_INITIALIZED),
};
#undef RESULT_NAME

}  // namespace

std::string ResultName(CK_RV rv) {
  char hex[24];
  snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
  for (const auto& known : kResultNames) {
    if (known.value == rv) return std::string(known.name) + " (" + hex + ")";
  }
  return hex;
}

std::string PrintableField(const CK_UTF8CHAR* field, size_t size) {
  size_t length = size;
  while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == 0)) --length;
  std::string raw(reinterpret_cast<const char*>(field), length);
  std::string shown(length + 1, '\0');
  CopyShownText(raw.c_str(), &shown[0], shown.size());
  return shown.c_str();
}
