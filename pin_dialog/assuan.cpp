/*
 * Reads, takes apart and builds lines of the Assuan protocol. StartAssuanReader sets up a buffer
 * over a descriptor, ReadAssuanLine hands out one line at a time from it, and ParseAssuanLine
 * tells what kind of line it is and where its text begins. The text of a data line is still
 * escaped and goes through UnescapeAssuanData; AppendAssuanEscaped does the reverse for text to be
 * sent. Lines and their parts point into the reader's buffer and are not NUL-terminated, so they
 * must be used before the next read or WipeAssuanReader.
 */
#include "pin_dialog/assuan.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

// True when the line starts with the keyword, alone or followed by a blank; *rest is what follows that.
bool StartsWithKeyword(const char* line, size_t length, const char* keyword, size_t* rest) {
  size_t keywordLength = strlen(keyword);
  if (length < keywordLength || memcmp(line, keyword, keywordLength) != 0) return false;
  if (length == keywordLength) {
    *rest = length;
    return true;
  }
  // Without this test "OKAY" would pass as OK.
  if (line[keywordLength] != ' ') return false;
  *rest = keywordLength + 1;
  return true;
}

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool MustEscape(unsigned char byte) { return byte == '%' || byte < 0x20; }

}  // namespace

AssuanLine ParseAssuanLine(const char* line, size_t length) {
  // A malformed line returns with an empty rest that points at the line's end.
  AssuanLine parsed = {AssuanLineKind::kMalformed, 0, line + length, 0};
  size_t rest = 0;
  if (length > 0 && line[0] == '#') {
    parsed.kind = AssuanLineKind::kComment;
    rest = 1;
  } else if (StartsWithKeyword(line, length, "OK", &rest)) {
    // A lone "D" is malformed, while "D " is a data line with no bytes.
    parsed.kind = AssuanLineKind::kOk;
  } else if (StartsWithKeyword(line, length, "D", &rest) && length > 1) {
    parsed.kind = AssuanLineKind::kData;
  } else if (StartsWithKeyword(line, length, "S", &rest) && rest < length) {
    parsed.kind = AssuanLineKind::kStatus;
  } else if (StartsWithKeyword(line, length, "INQUIRE", &rest) && rest < length) {
    parsed.kind = AssuanLineKind::kInquire;
  } else if (StartsWithKeyword(line, length, "ERR", &rest) && rest < length) {
    // A decimal code, then the end or a blank and its description.
    unsigned long code = 0;
    size_t at = rest;
    for (; at < length && line[at] >= '0' && line[at] <= '9'; ++at) {
      // Stops before code * 10 + 9 could overflow. With a 32-bit long the largest code let through
      // is 429496728, and 4294967280 + 9 still fits.
      if (code > (~0UL - 9) / 10) return parsed;
      code = code * 10 + static_cast<unsigned long>(line[at] - '0');
    }
    if (at == rest || (at < length && line[at] != ' ')) return parsed;
    parsed.kind = AssuanLineKind::kError;
    parsed.errorCode = code;
  } else {
    return parsed;
  }
  // For an error line rest begins at the code's digits, not at the description.
  parsed.rest = line + rest;
  parsed.restLength = length - rest;
  return parsed;
}

// Appends at *used, so the caller sets it to 0 first and can join several data lines. Bytes beyond
// the capacity are counted but not stored: *used > capacity afterwards means the data did not fit.
// On false, what was decoded before the bad escape stays in data and in *used.
bool UnescapeAssuanData(const char* text, size_t length, char* data, size_t capacity, size_t* used) {
  for (size_t at = 0; at < length; ++at) {
    char byte = text[at];
    if (byte == '%') {
      if (at + 2 >= length) return false;
      int high = HexValue(text[at + 1]);
      int low = HexValue(text[at + 2]);
      if (high < 0 || low < 0) return false;
      byte = static_cast<char>(high * 16 + low);
      at += 2;
    }
    if (*used < capacity) data[*used] = byte;
    ++*used;
  }
  return true;
}

// "a%" and a newline become "a%25%0A". Unlike the decoder it stops at the first character that
// does not fit whole, leaving the earlier ones in place, and it adds no NUL.
bool AppendAssuanEscaped(char* line, size_t capacity, size_t* used, const char* text) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(text); *at != 0; ++at) {
    if (!MustEscape(*at)) {
      if (*used + 1 > capacity) return false;
      line[(*used)++] = static_cast<char>(*at);
      continue;
    }
    if (*used + 3 > capacity) return false;
    line[(*used)++] = '%';
    line[(*used)++] = kDigits[*at >> 4];
    line[(*used)++] = kDigits[*at & 15];
  }
  return true;
}

bool IsAssuanCancel(unsigned long errorCode) {
  // Only the low 16 bits are compared, so 0x05000063 counts as a cancel just as 99 does.
  unsigned long code = errorCode & 0xFFFF;
  return code == 99 || code == 198;
}

void StartAssuanReader(AssuanReader& reader, int fd) {
  reader.fd = fd;
  reader.used = 0;
  reader.consumed = 0;
}

AssuanRead ReadAssuanLine(AssuanReader& reader, const char** line, size_t* length) {
  // The line handed out last time is dropped only now, which is why it stayed valid until this
  // call. With 10 bytes used and 6 consumed, bytes 6 to 9 move to the front and bytes 4 to 9 are
  // wiped. explicit_bzero is used because a compiler may remove a plain memset.
  if (reader.consumed > 0) {
    size_t left = reader.used - reader.consumed;
    memmove(reader.buffer, reader.buffer + reader.consumed, left);
    explicit_bzero(reader.buffer + left, reader.consumed);
    reader.used = left;
    reader.consumed = 0;
  }
  size_t searched = 0;
  for (;;) {
    const void* end = memchr(reader.buffer + searched, '\n', reader.used - searched);
    if (end != nullptr) {
      size_t lineLength = static_cast<size_t>(static_cast<const char*>(end) - reader.buffer);
      // Nothing is marked consumed here, so a further call meets the same long line and fails
      // again.
      if (lineLength > ASSUAN_LINE_LIMIT) return AssuanRead::kTooLong;
      *line = reader.buffer;
      *length = lineLength;
      reader.consumed = lineLength + 1;
      return AssuanRead::kLine;
    }
    // The next search starts at the new bytes; those before hold no newline.
    searched = reader.used;
    if (reader.used > ASSUAN_LINE_LIMIT) return AssuanRead::kTooLong;
    ssize_t count = read(reader.fd, reader.buffer + reader.used, sizeof reader.buffer - reader.used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return AssuanRead::kFailed;
    }
    // An unfinished last line is not handed out.
    if (count == 0) return AssuanRead::kClosed;
    reader.used += static_cast<size_t>(count);
  }
}

// Leaves the descriptor open; closing it is up to the caller.
void WipeAssuanReader(AssuanReader& reader) {
  explicit_bzero(reader.buffer, sizeof reader.buffer);
  reader.used = 0;
  reader.consumed = 0;
}
