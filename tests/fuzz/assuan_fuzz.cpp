// The Assuan reply reader, as a pinentry's output reaches it: the input is what the peer writes, read
// through a pipe line by line as a conversation reads its replies, each line classified and its data
// unescaped into a PIN-sized buffer. Then the escaping of our own arguments, read back.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pin_dialog/assuan.h"

namespace {

// A pipe holds this much without a reader.
const size_t kLargestInput = 16384;

void CheckParsedLine(const char* line, size_t length) {
  AssuanLine parsed = ParseAssuanLine(line, length);
  if (parsed.rest < line || parsed.rest + parsed.restLength > line + length) abort();
  if (parsed.kind != AssuanLineKind::kData) return;
  char pin[256];
  size_t used = 0;
  if (!UnescapeAssuanData(parsed.rest, parsed.restLength, pin, sizeof pin, &used)) return;
  if (used > parsed.restLength) abort();
  // Read back by hand: each %XX one byte, every other byte itself.
  std::string expected;
  for (size_t at = 0; at < parsed.restLength; ++at) {
    if (parsed.rest[at] != '%') {
      expected += parsed.rest[at];
      continue;
    }
    expected += static_cast<char>(strtoul(std::string(parsed.rest + at + 1, 2).c_str(), nullptr, 16));
    at += 2;
  }
  if (expected.size() != used) abort();
  if (memcmp(expected.data(), pin, used < sizeof pin ? used : sizeof pin) != 0) abort();
}

void ReadConversation(const uint8_t* data, size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) abort();
  if (size > 0 && write(ends[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(ends[1]);
  AssuanReader reader;
  StartAssuanReader(reader, ends[0]);
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t expectedStart = 0;
  for (;;) {
    const char* line = nullptr;
    size_t length = 0;
    AssuanRead read = ReadAssuanLine(reader, &line, &length);
    size_t newline = input.find('\n', expectedStart);
    if (read == AssuanRead::kClosed) {
      if (newline != std::string::npos || size - expectedStart > ASSUAN_LINE_LIMIT) abort();
      break;
    }
    if (read == AssuanRead::kTooLong) {
      // Only when no LF comes within the limit.
      size_t lineEnd = newline == std::string::npos ? size : newline;
      if (lineEnd - expectedStart <= ASSUAN_LINE_LIMIT) abort();
      break;
    }
    if (read != AssuanRead::kLine) abort();
    // The lines are the input's, in order, without their LF.
    if (newline == std::string::npos || newline - expectedStart != length) abort();
    if (memcmp(line, input.data() + expectedStart, length) != 0) abort();
    if (length > ASSUAN_LINE_LIMIT) abort();
    CheckParsedLine(line, length);
    expectedStart = newline + 1;
  }
  WipeAssuanReader(reader);
  for (char byte : reader.buffer) {
    if (byte != 0) abort();
  }
  close(ends[0]);
}

// Our arguments: escaped into a line of the capacity the first byte picks, then read back.
void EscapeArgument(const uint8_t* data, size_t size) {
  if (size == 0) return;
  size_t capacity = data[0] * 4u;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // a text ends at its NUL
  std::string line(capacity + 1, '\x55');
  size_t used = 0;
  bool fitted = AppendAssuanEscaped(&line[0], capacity, &used, text.c_str());
  if (used > capacity || line[capacity] != '\x55') abort();
  for (size_t at = 0; at < used; ++at) {
    unsigned char byte = static_cast<unsigned char>(line[at]);
    if (byte < 0x20) abort();  // would end or break the line
  }
  char back[4096];
  size_t backUsed = 0;
  if (!UnescapeAssuanData(line.data(), used, back, sizeof back, &backUsed)) abort();
  if (backUsed > text.size() || memcmp(back, text.data(), backUsed < sizeof back ? backUsed : sizeof back) != 0) {
    abort();
  }
  if (fitted != (backUsed == text.size())) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kLargestInput) return 0;
  ReadConversation(data, size);
  EscapeArgument(data, size);
  IsAssuanCancel(size > 0 ? data[0] * 257ul : 0);
  return 0;
}
