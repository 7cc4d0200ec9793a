// The client's side of the Assuan protocol that pinentry speaks on its standard input and output: one
// command or reply a line, ended by LF, at most ASSUAN_LINE_LIMIT bytes before it. A reply is any number
// of data (D), status (S) and comment (#) lines, or an inquiry (INQUIRE), ended by OK or by ERR with an
// error code. Data, and the arguments of our commands, are percent-escaped where a byte would break the
// line.
#pragma once

#include <stddef.h>

// Bytes of one line before its LF, in either direction.
#define ASSUAN_LINE_LIMIT 1000

enum class AssuanLineKind { kOk, kError, kData, kStatus, kInquire, kComment, kMalformed };

struct AssuanLine {
  AssuanLineKind kind;
  unsigned long errorCode;  // kError: the code; 0 when it has none or a malformed one
  const char* rest;         // kData: the escaped data; otherwise what follows the keyword and its blank
  size_t restLength;
};

// Classifies one received line, given without its LF. Anything that is not one of the protocol's
// replies, including an empty line or an ERR without a number, is kMalformed.
AssuanLine ParseAssuanLine(const char* line, size_t length);

// Appends the unescaped bytes of a data line's text to data[0..capacity), *used counting every byte,
// those that did not fit too (they are dropped, so a count above capacity means the data did not fit).
// False on an escape that is not % and two hex digits.
bool UnescapeAssuanData(const char* text, size_t length, char* data, size_t capacity, size_t* used);

// Appends text to line[0..capacity) with %, CR, LF and every other byte below 0x20 written as %XX, so
// that the peer reads it back as one argument. False, with *used at the end of the last whole byte or
// escape that fitted, when the text does not fit. Nothing is terminated.
bool AppendAssuanEscaped(char* line, size_t capacity, size_t* used, const char* text);

// True for the error codes of a user who cancelled (code 99, or 198 for cancelling everything), whatever
// the error source in the code's high bits.
bool IsAssuanCancel(unsigned long errorCode);

// Reads lines from a peer's output into a buffer of its own. The buffer is wiped as lines are dropped
// and by WipeAssuanReader, since a data line may carry a PIN.
struct AssuanReader {
  int fd;
  size_t used;      // bytes in buffer
  size_t consumed;  // bytes of the line last handed out, dropped at the next read
  char buffer[ASSUAN_LINE_LIMIT + 24];
};

enum class AssuanRead { kLine, kClosed, kTooLong, kFailed };

void StartAssuanReader(AssuanReader& reader, int fd);

// The next line, without its LF, in *line (valid until the next call); kClosed at the end of the peer's
// output, kTooLong for a line over the limit, kFailed when reading fails.
AssuanRead ReadAssuanLine(AssuanReader& reader, const char** line, size_t* length);

void WipeAssuanReader(AssuanReader& reader);
