// Whole pinentry conversations: the PIN prompt and the lock notice of the host dialog, each with a
// pinentry of ours (answering_pinentry.cpp) that answers with the input's bytes. The input: a mode byte
// (bit 0: the pinentry goes once it has answered; bit 1: the lock notice instead of the prompt), the
// caller's buffer size, the token's minimum PIN length, the request's flags (bits 0-2 the warnings, 3-4 the
// purpose, 5 no key name), a label (a length byte and its bytes; the key is named the same),
// then everything the pinentry writes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pin_dialog/host_dialog.h"
#include "pin_dialog/prompt_text.h"

namespace {

const char* RepliesPath() {
  static char path[64];
  if (path[0] == 0) {
    snprintf(path, sizeof path, "/tmp/conversation-fuzz-%d.replies", static_cast<int>(getpid()));
    setenv("CONVERSATION_FUZZ_REPLIES", path, 1);
    setenv("LC_ALL", "C.UTF-8", 1);  // so that every conversation starts with the same options
  }
  return path;
}

bool WriteReplies(char mode, const uint8_t* data, size_t size) {
  int fd = open(RepliesPath(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = write(fd, &mode, 1) == 1 && (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
  close(fd);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > 16384) return 0;
  char mode = static_cast<char>(data[0]);
  CK_ULONG bufferSize = data[1] == 0 ? 1 : data[1];
  CK_ULONG minimum = data[2] % 12;
  uint8_t flags = data[3];
  size_t labelLength = data[4] % 40;
  if (size < 5 + labelLength) return 0;
  std::string label(reinterpret_cast<const char*>(data + 5), labelLength);
  label = label.c_str();
  const uint8_t* replies = data + 5 + labelLength;
  size_t repliesSize = size - 5 - labelLength;
  if (!WriteReplies(mode, replies, repliesSize)) abort();

  if (mode & 2) {
    NotifyWithPinentry(FUZZ_PINENTRY_PROGRAM, label.c_str());
  } else {
    DLG_PIN_REQUEST pinRequest = {label.c_str(),
                                  minimum,
                                  16,
                                  static_cast<CK_BBOOL>(flags & 1),
                                  static_cast<CK_BBOOL>((flags >> 1) & 1),
                                  static_cast<CK_BBOOL>((flags >> 2) & 1),
                                  0};
    // The login, or one signature or decryption with a key named as the token is.
    static const DLG_PURPOSE kPurposes[] = {DLG_PURPOSE_LOGIN, DLG_PURPOSE_SIGN, DLG_PURPOSE_DECRYPT, 9};
    DLG_PURPOSE_REQUEST request = {pinRequest, kPurposes[(flags >> 3) & 3], (flags & 0x20) ? nullptr : label.c_str()};
    // The caller's buffer, with guard bytes after it.
    CK_BYTE pin[256 + 16];
    memset(pin, 0xA5, sizeof pin);
    DLG_PIN_RESULT result = {pin, bufferSize};
    DLG_STATUS status = 0x5A5A5A5A;
    PinentryOutcome outcome = PromptWithPinentry(FUZZ_PINENTRY_PROGRAM, request, result, &status);
    for (size_t i = bufferSize; i < sizeof pin; ++i) {
      if (pin[i] != 0xA5) abort();  // written past the offered buffer
    }
    if (outcome == PinentryOutcome::kAnswered) {
      if (status == DLG_OK) {
        // Only a PIN the caller can take: it fits, and it is not empty unless the token allows that.
        if (result.ulPinLen > bufferSize || result.ulPinLen > DLG_TYPED_PIN_LIMIT) abort();
        if (result.ulPinLen == 0 && minimum > 0) abort();
      } else if (status != DLG_CANCELLED) {
        abort();
      }
    }
  }
  // The pinentry is reaped, whatever it did.
  if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) abort();
  unlink(RepliesPath());
  return 0;
}
