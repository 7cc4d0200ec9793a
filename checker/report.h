// velpkknw-check's output: one line per check, "ok: ..." or "problem: ...", on standard output as it
// goes, and the count of problems for the exit status. Results by name, token texts made printable.
#pragma once

#include <stdio.h>

#include <string>

#include "cryptoki.h"

class Report {
 public:
  explicit Report(FILE* out) : out_(out) {}
  void Ok(const std::string& text);
  void Problem(const std::string& text);
  void Note(const std::string& text);
  unsigned problems() const { return problems_; }

 private:
  FILE* out_;
  unsigned problems_ = 0;
};

// "CKR_GENERAL_ERROR (0x5)", or the hex value alone for a result without a name here.
std::string ResultName(CK_RV rv);

// What a token module means by a result of C_Initialize, in words for the user.
std::string ResultMeaning(CK_RV rv);

// A blank-padded Cryptoki text field as one printable line: cut at a NUL, trailing blanks dropped, control
// characters shown as '?' as the PIN dialog shows them, so that a label cannot move the cursor or
// retitle the terminal.
std::string PrintableField(const CK_UTF8CHAR* field, size_t size);
