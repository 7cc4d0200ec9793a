/*
 * Turns a PIN request into the wording a prompt shows, and judges the typed PIN's length. A
 * foreign name passes from CopyShownName through CopyShownText, which asks MeasureUtf8Character
 * where characters end, and AppendText then joins the pieces in the caller's buffer. The terminal
 * takes its whole heading from ComposePromptText, while the Windows dialog fetches single texts
 * for its controls. Nothing here keeps state between calls or allocates: a returned pointer is a
 * constant, nullptr or the caller's own argument, so it must not be freed.
 */
#include "pin_dialog/prompt_text.h"

#include <stdio.h>
#include <string.h>

const char kPromptTitle[] = "PIN required";
// The leading space matters: the text is appended straight after the program's name. The sign and
// decrypt variants below follow the same rule.
const char kPromptAsks[] = " wants to use the token";
const char kPromptUnnamedProgram[] = "A program";
const char kPromptEnterPin[] = "Enter the user PIN to log in.";
const char kPromptUnnamedToken[] = "(token without a label)";
const char kPromptPinCaption[] = "PIN:";
const char kPromptPinTerminal[] = "PIN (Ctrl-D cancels): ";
const char kPromptPreviousWrong[] = "The PIN was wrong. Please try again.";
const char kPromptFewTriesLeft[] = "Warning: only a few tries are left before the PIN locks.";
const char kPromptFinalTry[] = "LAST TRY: one more wrong PIN locks the token.";
const char kPromptEmptyPin[] = "Type the PIN, or choose Cancel.";
const char kPromptEmptyPinTerminal[] = "Type the PIN, or press Ctrl-D to cancel.";
const char kPromptUnrepresentable[] = "The PIN holds characters that cannot be passed to the token.";
const char kPromptSignsWith[] = " wants to sign with the key";
const char kPromptDecryptsWith[] = " wants to decrypt with the key";
const char kPromptOnToken[] = "on the token";
const char kPromptEnterPinSign[] = "Enter the user PIN for this one signature.";
const char kPromptEnterPinDecrypt[] = "Enter the user PIN for this one decryption.";
const char kPromptUnnamedKey[] = "(key without a label)";
const char kLockedTitle[] = "Token locked";
const char kLockedBefore[] = "The user PIN of the token \"";
const char kLockedAfter[] = "\" is locked. No one can log in to it until the PIN is unlocked.";

namespace {

// Tokens report "no limit" or "not known" for the maximum as 0 or as all bits set.
bool IsUnboundedMaximum(CK_ULONG maxPinLen) { return maxPinLen == 0 || maxPinLen == static_cast<CK_ULONG>(-1); }

bool IsInRange(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// The bytes of the valid UTF-8 character that text starts with, or 0 when it starts with none (a stray
// continuation byte, an overlong form, a surrogate, a character cut short by the end).
size_t MeasureUtf8Character(const unsigned char* text) {
  unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  // The range of the second byte after each lead byte; those after it are 0x80..0xBF.
  unsigned char low = 0x80, high = 0xBF;
  size_t length = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; 0x80..0xBF
  // cannot start a character at all. Both end in the final else.
  if (IsInRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (IsInRange(lead, 0xE0, 0xEF)) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which fits two
    // bytes; after 0xED one above 0x9F would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (IsInRange(lead, 0xF0, 0xF4)) {
    length = 4;
    // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most 0x8F to
    // stay within U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The bytes are checked in order and the closing NUL fails the range, so a character cut short
  // by the end is never read past that NUL.
  if (!IsInRange(text[1], low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsInRange(text[i], 0x80, 0xBF)) return 0;
  }
  return length;
}

// Appends more to the NUL-terminated text, cut where textSize ends, before a UTF-8 character the cut
// would split.
void AppendText(char* text, size_t textSize, const char* more) {
  size_t used = strlen(text);
  if (used + 1 >= textSize) return;
  size_t length = strlen(more);
  if (used + length + 1 > textSize) {
    // more[length] is the first byte left out. While that is a continuation byte the cut lies
    // inside a character and moves back. With textSize 10, 5 bytes used and "abc" plus 0xC3 0xA9
    // to add, length starts at 4, finds 0xA9, and drops to 3, so just "abc" is added.
    length = textSize - used - 1;
    while (length > 0 && (static_cast<unsigned char>(more[length]) & 0xC0) == 0x80) --length;
  }
  memcpy(text + used, more, length);
  text[used + length] = 0;
}

// Appends a name not ours: in quotes when it is there, else the stand-in as it is.
void AppendShownName(char* text, size_t textSize, const char* name, const char* standIn, size_t shownSize,
                     ShownEncoding encoding) {
  char shown[DLG_SHOWN_TERMINAL_NAME_SIZE];
  // Keeps a larger size from the caller within the local array.
  if (shownSize > sizeof shown) shownSize = sizeof shown;
  bool named = name != nullptr && name[0] != 0;
  CopyShownName(named ? name : standIn, shown, shownSize, encoding);
  if (named) AppendText(text, textSize, "\"");
  AppendText(text, textSize, shown);
  if (named) AppendText(text, textSize, "\"");
}

}  // namespace

TriesWarning ChooseTriesWarning(const DLG_PIN_REQUEST& request) {
  if (request.finalTry != 0) return TriesWarning::kFinalTry;
  // The flag is inverted: zero means the count is low, so a request with both fields zeroed gets
  // this warning.
  if (request.countNotLow == 0) return TriesWarning::kFewTriesLeft;
  return TriesWarning::kNone;
}

const char* DescribeTriesWarning(TriesWarning warning) {
  switch (warning) {
    case TriesWarning::kFinalTry:
      return kPromptFinalTry;
    case TriesWarning::kFewTriesLeft:
      return kPromptFewTriesLeft;
    case TriesWarning::kNone:
      break;
  }
  return nullptr;
}

void FormatLengthHint(CK_ULONG minPinLen, CK_ULONG maxPinLen, CK_ULONG bufferSize, char* text, size_t textSize) {
  if (textSize == 0) return;
  text[0] = 0;
  CK_ULONG taken = bufferSize < DLG_TYPED_PIN_LIMIT ? bufferSize : DLG_TYPED_PIN_LIMIT;
  // The unbounded test has to come first, since a maximum of 0 would otherwise win as the smallest
  // limit and suppress the hint. With a maximum of 8 and a buffer of 6, taken becomes 6.
  if (!IsUnboundedMaximum(maxPinLen) && maxPinLen < taken) taken = maxPinLen;
  maxPinLen = taken;
  if (maxPinLen == 0) {
    // nothing can be taken: no hint rather than a wrong one
  } else if (minPinLen == maxPinLen) {
    snprintf(text, textSize, "The PIN has exactly %lu characters.", (unsigned long)minPinLen);
  } else if (minPinLen == 0) {
    snprintf(text, textSize, "The PIN has at most %lu characters.", (unsigned long)maxPinLen);
  } else if (minPinLen < maxPinLen) {
    snprintf(text, textSize, "The PIN has %lu to %lu characters.", (unsigned long)minPinLen, (unsigned long)maxPinLen);
  }
}

void FormatTooLongRefusal(CK_ULONG bufferSize, char* text, size_t textSize) {
  if (textSize == 0) return;
  // The same two limits that JudgeTypedPin applies, so the number named is the longest PIN it
  // accepts: 64 for a 64-byte buffer, 256 for one of 1024.
  CK_ULONG limit = bufferSize < DLG_TYPED_PIN_LIMIT ? bufferSize : DLG_TYPED_PIN_LIMIT;
  snprintf(text, textSize, "This PIN is too long: at most %lu characters can be passed on.", (unsigned long)limit);
}

TypedPinVerdict JudgeTypedPin(size_t byteCount, CK_ULONG bufferSize, CK_ULONG minPinLen) {
  // A PIN that fills the buffer exactly is accepted, as no NUL is stored with it. The minimum
  // matters just for an empty PIN: 2 bytes with a minimum of 4 still pass.
  if (byteCount > bufferSize || byteCount > DLG_TYPED_PIN_LIMIT) return TypedPinVerdict::kTooLong;
  if (byteCount == 0 && minPinLen > 0) return TypedPinVerdict::kEmpty;
  return TypedPinVerdict::kAccepted;
}

const char* ChooseShownLabel(const char* label) {
  return label == nullptr || label[0] == 0 ? kPromptUnnamedToken : label;
}

const char* ChooseShownProgram(const char* name) {
  return name == nullptr || name[0] == 0 ? kPromptUnnamedProgram : name;
}

void CopyShownText(const char* text, char* shown, size_t shownSize, ShownEncoding encoding) {
  if (shownSize == 0) return;
  size_t used = 0;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != 0 && used + 1 < shownSize) {
    size_t length = encoding == ShownEncoding::kUtf8 ? MeasureUtf8Character(at) : 1;
    // For a UTF-8 display 0xC2 0x9B is one control and gives one '?'. For another display length
    // is 1, so 0xC2 is copied and 0x9B becomes '?' on the next round.
    bool control = at[0] < 0x20 || at[0] == 0x7F || (length == 2 && at[0] == 0xC2 && at[1] <= 0x9F) ||
                   (length <= 1 && at[0] >= 0x80 && at[0] <= 0x9F);
    // Without this an invalid byte would be neither copied nor stepped over, and the loop would
    // not end.
    if (length == 0) length = 1;  // not UTF-8: the byte alone
    if (control) {
      shown[used++] = '?';
      at += length;
      continue;
    }
    // Room is checked per byte, so the last character may be split here; CopyShownName repairs
    // that.
    for (; length > 0 && used + 1 < shownSize; --length) shown[used++] = static_cast<char>(*at++);
  }
  shown[used] = 0;
}

void ReplaceControlCharacters(wchar_t* text) {
  for (; *text != 0; ++text) {
    if (*text < 0x20 || (*text >= 0x7F && *text <= 0x9F)) *text = L'?';
  }
}

bool IsUsableRequest(const DLG_PIN_REQUEST* request, const DLG_PIN_RESULT* result) {
  return request != nullptr && result != nullptr && result->pPin != nullptr && result->ulPinLen > 0;
}

void DropUnfinishedCharacter(char* text) {
  size_t length = strlen(text);
  size_t start = length;
  while (start > 0 && length - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // Reached for an empty text or one of a few continuation bytes alone: there is no lead byte to
  // judge, so the text stays as it is.
  if (start == 0) return;
  unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  // start - 1 is the lead byte's index. For "a" 0xE2 0x82, length is 3 and start 2; the lead 0xE2
  // needs 3 bytes but has 2, so the text becomes "a". A complete last character has all it needs
  // and stays.
  size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length - (start - 1) < needed) text[start - 1] = 0;
}

void CopyShownName(const char* name, char* shown, size_t shownSize, ShownEncoding encoding) {
  if (shownSize == 0) return;
  CopyShownText(name, shown, shownSize, encoding);
  // Where every byte is a character of its own, any cut is at a whole one.
  if (encoding == ShownEncoding::kUtf8 && strlen(shown) + 1 == shownSize) DropUnfinishedCharacter(shown);
}

DLG_PURPOSE ChooseShownPurpose(DLG_PURPOSE purpose) {
  // Folding unknown values into the login here lets the switches below and the layout choices
  // agree on what is shown.
  return purpose == DLG_PURPOSE_SIGN || purpose == DLG_PURPOSE_DECRYPT ? purpose : DLG_PURPOSE_LOGIN;
}

const char* DescribeAskedUse(DLG_PURPOSE purpose) {
  switch (ChooseShownPurpose(purpose)) {
    case DLG_PURPOSE_SIGN:
      return kPromptSignsWith;
    case DLG_PURPOSE_DECRYPT:
      return kPromptDecryptsWith;
    default:
      return kPromptAsks;
  }
}

const char* DescribePinUse(DLG_PURPOSE purpose) {
  switch (ChooseShownPurpose(purpose)) {
    case DLG_PURPOSE_SIGN:
      return kPromptEnterPinSign;
    case DLG_PURPOSE_DECRYPT:
      return kPromptEnterPinDecrypt;
    default:
      return kPromptEnterPin;
  }
}

const char* ChooseShownKeyName(const char* keyName) {
  return keyName == nullptr || keyName[0] == 0 ? kPromptUnnamedKey : keyName;
}

void ComposePromptText(const DLG_PURPOSE_REQUEST& request, const char* program, CK_ULONG bufferSize, PromptForm form,
                       char* text, size_t textSize, ShownEncoding encoding) {
  if (textSize == 0) return;
  // AppendText looks for the end of the text, so the buffer must hold an empty string first.
  text[0] = 0;
  bool terminal = form == PromptForm::kTerminal;
  size_t shownSize = terminal ? DLG_SHOWN_TERMINAL_NAME_SIZE : DLG_SHOWN_NAME_SIZE;
  const DLG_PIN_REQUEST& pin = request.pin;
  DLG_PURPOSE purpose = ChooseShownPurpose(request.purpose);
  char shown[DLG_SHOWN_TERMINAL_NAME_SIZE];
  CopyShownName(ChooseShownProgram(program), shown, shownSize, encoding);
  AppendText(text, textSize, shown);
  AppendText(text, textSize, DescribeAskedUse(purpose));
  AppendText(text, textSize, " ");
  if (purpose != DLG_PURPOSE_LOGIN) {
    AppendShownName(text, textSize, request.pKeyLabel, kPromptUnnamedKey, shownSize, encoding);
    AppendText(text, textSize, "\n");
    AppendText(text, textSize, kPromptOnToken);
    AppendText(text, textSize, " ");
  }
  AppendShownName(text, textSize, pin.pLabel, kPromptUnnamedToken, shownSize, encoding);
  AppendText(text, textSize, ".");

  // Four is the most that can be added: the PIN's use, the length hint, the wrong-PIN line and one
  // tries warning. A further kind of line needs a larger array.
  const char* lines[4];
  size_t lineCount = 0;
  if (terminal) lines[lineCount++] = DescribePinUse(purpose);
  // lines keeps a pointer to this buffer, so it has to live until the loop below has copied it.
  char lengthHint[128];
  FormatLengthHint(pin.ulMinPinLen, pin.ulMaxPinLen, bufferSize, lengthHint, sizeof lengthHint);
  if (lengthHint[0] != 0) lines[lineCount++] = lengthHint;
  if (terminal && pin.firstAttempt == 0) lines[lineCount++] = kPromptPreviousWrong;
  const char* tries = DescribeTriesWarning(ChooseTriesWarning(pin));
  if (tries != nullptr) lines[lineCount++] = tries;
  for (size_t i = 0; i < lineCount; ++i) {
    // The newline goes before each line, so the pinentry form ends without one; the terminal form
    // gets its last one after the loop, which puts the PIN line on a row of its own.
    AppendText(text, textSize, "\n");
    AppendText(text, textSize, lines[i]);
  }
  if (terminal) AppendText(text, textSize, "\n");
}
