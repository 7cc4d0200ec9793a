// The texts the dialogs build from what others give them: a label or a program name copied for showing
// (for a UTF-8 display and for another), the length hint and the refusal from a token's limits, the
// judgement of a typed PIN, the wide text of a window. The first bytes pick the sizes and limits; the
// rest is the text.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pin_dialog/prompt_text.h"

namespace {

// Whether bytes [at, at + n) open a valid UTF-8 character of n bytes.
size_t Utf8Length(const unsigned char* at) {
  unsigned char lead = at[0];
  auto continues = [&](int i, unsigned char low, unsigned char high) { return at[i] >= low && at[i] <= high; };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1, 0x80, 0xBF) ? 2 : 0;
  if (lead == 0xE0) return continues(1, 0xA0, 0xBF) && continues(2, 0x80, 0xBF) ? 3 : 0;
  if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    return continues(1, 0x80, 0xBF) && continues(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead == 0xED) return continues(1, 0x80, 0x9F) && continues(2, 0x80, 0xBF) ? 3 : 0;
  if (lead == 0xF0) return continues(1, 0x90, 0xBF) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) {
    return continues(1, 0x80, 0xBF) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF) ? 4 : 0;
  }
  if (lead == 0xF4) return continues(1, 0x80, 0x8F) && continues(2, 0x80, 0xBF) && continues(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Nothing a terminal acts on: no C0 control or DEL; no C1 control, neither as UTF-8 (C2 80..9F) nor, where
// it is not part of a valid UTF-8 character of the text or the display is not UTF-8, as a raw byte
// 0x80..0x9F. The rest stays, byte for byte, cut where the room ends.
std::string ModelShown(const std::string& text, ShownEncoding encoding) {
  std::string shown;
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*at != 0) {
    size_t n = encoding == ShownEncoding::kUtf8 ? Utf8Length(at) : 1;
    bool control =
      *at < 0x20 || *at == 0x7F || (n == 2 && at[0] == 0xC2 && at[1] <= 0x9F) || (n <= 1 && *at >= 0x80 && *at <= 0x9F);
    if (n == 0) n = 1;
    if (control) {
      shown += '?';
    } else {
      shown.append(reinterpret_cast<const char*>(at), n);
    }
    at += n;
  }
  return shown;
}

void CheckShown(const std::string& text, size_t shownSize, ShownEncoding encoding) {
  std::string shown(shownSize + 1, '\x55');
  CopyShownText(text.c_str(), &shown[0], shownSize, encoding);
  if (shown[shownSize] != '\x55') abort();
  if (shownSize == 0) return;
  std::string expected = ModelShown(text, encoding).substr(0, shownSize - 1);
  if (expected != shown.c_str() || shown[expected.size()] != 0) abort();
}

CK_ULONG TakeLimit(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  uint8_t pick = *data++;
  --size;
  static const CK_ULONG kSpecial[] = {0, 1, 4, 8, 255, 256, 257, static_cast<CK_ULONG>(-1)};
  return pick < 8 ? kSpecial[pick] : pick - 8;
}

// The hint names only lengths that JudgeTypedPin takes.
void CheckLengthHint(CK_ULONG minimum, CK_ULONG maximum, CK_ULONG buffer, size_t textSize) {
  std::string text(textSize + 1, '\x55');
  FormatLengthHint(minimum, maximum, buffer, &text[0], textSize);
  if (text[textSize] != '\x55') abort();
  if (textSize < 128) return;
  unsigned long low = 0, high = 0;
  const char* hint = text.c_str();
  if (sscanf(hint, "The PIN has exactly %lu", &low) == 1) {
    high = low;
  } else if (sscanf(hint, "The PIN has at most %lu", &high) == 1) {
    low = 0;
  } else if (sscanf(hint, "The PIN has %lu to %lu", &low, &high) != 2) {
    if (hint[0] != 0) abort();
    return;
  }
  if (JudgeTypedPin(high, buffer, minimum) != TypedPinVerdict::kAccepted) abort();
  // The token's maximum is the token's to enforce; the caller's buffer and our limit are ours.
  CK_ULONG taken = buffer < DLG_TYPED_PIN_LIMIT ? buffer : DLG_TYPED_PIN_LIMIT;
  if (high > taken || low > high) abort();
  if (high == taken && JudgeTypedPin(high + 1, buffer, minimum) != TypedPinVerdict::kTooLong) abort();
  if (low > 0 && JudgeTypedPin(low, buffer, minimum) != TypedPinVerdict::kAccepted) abort();
  std::string refusal(textSize, '\x55');
  FormatTooLongRefusal(buffer, &refusal[0], textSize);
}

void CheckWide(const std::string& text) {
  std::wstring wide;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    wide += static_cast<wchar_t>(static_cast<unsigned char>(text[i]) | static_cast<unsigned char>(text[i + 1]) << 8);
  }
  wide = wide.c_str();
  std::wstring replaced = wide;
  ReplaceControlCharacters(&replaced[0]);
  for (size_t i = 0; i < wide.size(); ++i) {
    bool control = wide[i] < 0x20 || (wide[i] >= 0x7F && wide[i] <= 0x9F);
    if (replaced[i] != (control ? L'?' : wide[i])) abort();
  }
}

bool IsValidUtf8(const std::string& text) {
  const unsigned char* at = reinterpret_cast<const unsigned char*>(text.c_str());
  while (*at != 0) {
    size_t n = Utf8Length(at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

// The whole prompt text of a login or a key's use: program, token label and key name from the input (split
// at NULs). Whatever they hold, it ends inside its room, carries no control character but our own line
// ends, and, when every name was valid UTF-8 and the display is UTF-8, is valid UTF-8 itself: each name is
// cut at a whole character.
void CheckComposed(const std::string& text, uint8_t pick, size_t textSize) {
  std::string parts[3];
  size_t part = 0;
  for (char c : text) {
    if (c == 0) {
      if (++part == 3) break;
    } else {
      parts[part] += c;
    }
  }
  static const DLG_PURPOSE kPurposes[] = {DLG_PURPOSE_LOGIN, DLG_PURPOSE_SIGN, DLG_PURPOSE_DECRYPT, 7};
  DLG_PURPOSE_REQUEST request = {};
  request.pin.pLabel = (pick & 0x10) ? nullptr : parts[1].c_str();
  request.pin.ulMinPinLen = 4;
  request.pin.ulMaxPinLen = 8;
  request.pin.countNotLow = (pick & 0x20) ? CK_FALSE : CK_TRUE;
  request.pin.finalTry = (pick & 0x40) ? CK_TRUE : CK_FALSE;
  request.pin.firstAttempt = (pick & 0x80) ? CK_FALSE : CK_TRUE;
  request.purpose = kPurposes[pick & 3];
  request.pKeyLabel = (pick & 0x08) ? nullptr : parts[2].c_str();
  PromptForm form = (pick & 0x04) ? PromptForm::kPinentry : PromptForm::kTerminal;
  for (ShownEncoding encoding : {ShownEncoding::kUtf8, ShownEncoding::kOther}) {
    std::string composed(textSize + 1, '\x55');
    ComposePromptText(request, parts[0].c_str(), 32, form, &composed[0], textSize, encoding);
    if (composed[textSize] != '\x55') abort();
    if (textSize == 0) continue;
    size_t length = strnlen(composed.c_str(), textSize);
    if (length >= textSize) abort();
    composed.resize(length);
    for (size_t i = 0; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(composed[i]);
      if ((c < 0x20 && c != '\n') || c == 0x7F) abort();
      if (encoding == ShownEncoding::kOther && c >= 0x80 && c <= 0x9F) abort();
    }
    if (encoding == ShownEncoding::kUtf8) {
      // No C1 control: neither as UTF-8 (C2 80..9F) nor as a raw byte outside a valid character.
      const unsigned char* at = reinterpret_cast<const unsigned char*>(composed.c_str());
      while (*at != 0) {
        size_t n = Utf8Length(at);
        if ((n == 2 && at[0] == 0xC2 && at[1] <= 0x9F) || (n == 0 && *at >= 0x80 && *at <= 0x9F)) abort();
        at += n == 0 ? 1 : n;
      }
    }
    bool namesValid = IsValidUtf8(parts[0]) && IsValidUtf8(parts[1]) && IsValidUtf8(parts[2]);
    if (encoding == ShownEncoding::kUtf8 && textSize >= 4096 && namesValid && !IsValidUtf8(composed)) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t shownSize = data[0];
  CK_ULONG minimum = TakeLimit(++data, --size);
  CK_ULONG maximum = TakeLimit(data, size);
  CK_ULONG buffer = TakeLimit(data, size);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string cut = text.c_str();
  CheckShown(cut, shownSize, ShownEncoding::kUtf8);
  CheckShown(cut, shownSize, ShownEncoding::kOther);
  CheckShown(ChooseShownLabel(cut.c_str()), shownSize, ShownEncoding::kUtf8);
  CheckShown(ChooseShownProgram(cut.c_str()), shownSize, ShownEncoding::kUtf8);
  CheckLengthHint(minimum, maximum, buffer, 128);
  CheckLengthHint(minimum, maximum, buffer, shownSize);
  CheckWide(text);
  CheckComposed(text, static_cast<uint8_t>(minimum * 31 + maximum), 4096);
  CheckComposed(text, static_cast<uint8_t>(buffer), shownSize);
  return 0;
}
