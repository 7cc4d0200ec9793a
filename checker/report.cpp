#include "checker/report.h"

#include "cryptoki_result_names.h"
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

std::string ResultName(CK_RV rv) {
  char hex[24];
  snprintf(hex, sizeof hex, "0x%lX", static_cast<unsigned long>(rv));
  const char* name = CryptokiResultName(rv);
  return name != nullptr ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

std::string ResultMeaning(CK_RV rv) {
  const CK_RV kNeedToCreateThreads = 0x09;
  const CK_RV kDeviceMemory = 0x31;
  const CK_RV kVendorDefined = 0x80000000UL;
  switch (rv) {
    case CKR_HOST_MEMORY:
      return "the token module ran out of memory";
    case CKR_GENERAL_ERROR:
      return "the token module failed without saying why; most often its own configuration is missing or "
             "wrong, or a service it needs is not running";
    case CKR_FUNCTION_FAILED:
      return "the token module could not start, without saying why";
    case CKR_ARGUMENTS_BAD:
      return "the token module refused the arguments it was given";
    case CKR_CANT_LOCK:
      return "the token module cannot lock for an application's threads as asked";
    case kNeedToCreateThreads:
      return "the token module needs threads of its own and was not allowed to make them";
    case CKR_DEVICE_ERROR:
      return "the token module reports a fault of the token or its reader";
    case kDeviceMemory:
      return "the token has no memory left";
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
      return "the token or its reader is not connected";
    default:
      break;
  }
  if (rv >= kVendorDefined) return "a result of the token maker's own, which its documentation explains";
  return "a result no token module should give for C_Initialize; its maker can say what it means";
}

std::string PrintableField(const CK_UTF8CHAR* field, size_t size) {
  // A NUL ends the text, as it ends it for every C reader of the field; the blanks before it go too.
  size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  std::string raw(reinterpret_cast<const char*>(field), length);
  std::string shown(length + 1, '\0');
  CopyShownText(raw.c_str(), &shown[0], shown.size());
  return shown.c_str();
}
