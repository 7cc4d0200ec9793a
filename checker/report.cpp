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

std::string PrintableField(const CK_UTF8CHAR* field, size_t size) {
  // A NUL ends the text, wherever it is, as it does for every other reader; the blanks before it go too.
  size_t length = 0;
  while (length < size && field[length] != 0) ++length;
  while (length > 0 && field[length - 1] == ' ') --length;
  std::string raw(reinterpret_cast<const char*>(field), length);
  std::string shown(length + 1, '\0');
  CopyShownText(raw.c_str(), &shown[0], shown.size());
  return shown.c_str();
}
