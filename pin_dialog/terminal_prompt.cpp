// The host PIN dialog's prompt on the controlling terminal, where there is no desktop to show a window on.
//
// The PIN is read from /dev/tty, never from standard input, which belongs to the application and may be a
// pipe or a file. Echo is off while the PIN is typed and the terminal's mode is put back on every way out,
// a terminating signal included. Ctrl-D cancels. Without a controlling terminal nobody can answer: the
// prompt says so at once (DLG_UNAVAILABLE), and the wrapper goes on as if there were no PIN dialog.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <termios.h>
#include <unistd.h>

#include <limits.h>

#include "pin_dialog.h"
#include "pin_dialog/host_dialog.h"
#include "pin_dialog/prompt_text.h"
#include "platform/pin_memory.h"

namespace {

// What the signal handler needs to give the terminal its mode back. Set under the module's lock (there is
// one terminal per process, and prompts take turns) before the handlers go in, and left alone until they
// are out again.
int promptTerminal = -1;
struct termios savedMode;
int wakeWriter = -1;
volatile sig_atomic_t caughtSignal = 0;

// The signals that end a process by default and that a user sends from the keyboard or by closing the
// terminal. Their handlers restore the mode; the signal itself is delivered once the prompt is over.
const int kGuardedSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
const int kGuardedCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// How the terminal reads bytes from 0x80 up, as far as the environment says: UTF-8 when the locale it
// names (LC_ALL, LC_CTYPE or LANG, the first one set) has that character set; otherwise (a C locale, a
// single-byte one, none) every raw byte 0x80..0x9F may be a C1 control to it.
ShownEncoding FindTerminalEncoding() {
  static const char* const kVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* variable : kVariables) {
    const char* value = getenv(variable);
    if (value == nullptr || value[0] == 0) continue;
    const char* codeset = strchr(value, '.');
    if (codeset == nullptr) return ShownEncoding::kOther;
    ++codeset;
    size_t length = strcspn(codeset, "@");
    bool utf8 =
      (length == 5 && strncasecmp(codeset, "utf-8", 5) == 0) || (length == 4 && strncasecmp(codeset, "utf8", 4) == 0);
    return utf8 ? ShownEncoding::kUtf8 : ShownEncoding::kOther;
  }
  return ShownEncoding::kOther;
}

enum class LineOutcome { kLine, kTooLong, kCancelled, kInterrupted, kFailed };

void RestoreModeOnSignal(int signalNumber) {
  int savedErrno = errno;
  tcsetattr(promptTerminal, TCSANOW, &savedMode);
  caughtSignal = signalNumber;
  char wake = 0;
  if (write(wakeWriter, &wake, 1) < 0) {
    // The pipe is full only when a signal came already, and that one woke the prompt.
  }
  errno = savedErrno;
}

// Installs our handler for each guarded signal that the process does not ignore; remembers what was there.
void GuardSignals(struct sigaction* previous, bool* guarded) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = RestoreModeOnSignal;
  sigfillset(&action.sa_mask);
  for (int i = 0; i < kGuardedCount; ++i) {
    guarded[i] = false;
    if (sigaction(kGuardedSignals[i], nullptr, &previous[i]) != 0) continue;
    if (previous[i].sa_handler == SIG_IGN) continue;
    guarded[i] = sigaction(kGuardedSignals[i], &action, nullptr) == 0;
  }
}

void UnguardSignals(const struct sigaction* previous, const bool* guarded) {
  for (int i = 0; i < kGuardedCount; ++i) {
    if (guarded[i]) sigaction(kGuardedSignals[i], &previous[i], nullptr);
  }
}

bool WriteText(int fd, const char* text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(fd, text, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// Waits until the terminal has input or a guarded signal came. False on a signal or a terminal that is gone.
bool WaitForInput(int fd, int wakeReader) {
  for (;;) {
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {wakeReader, POLLIN, 0}};
    int ready = poll(waits, 2, -1);
    if (ready < 0) {
      if (errno == EINTR && caughtSignal == 0) continue;
      return false;
    }
    if (waits[1].revents != 0 || caughtSignal != 0) return false;
    if (waits[0].revents & POLLIN) return true;
    if (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
  }
}

// Reads one line of the terminal in canonical mode into line, without its newline. The kernel hands over
// a line when Enter or Ctrl-D is pressed; a chunk that is neither full nor ends in a newline therefore
// means Ctrl-D, and so does an empty read (Ctrl-D at the start of the line).
LineOutcome ReadPinLine(int fd, int wakeReader, char* line, size_t capacity, size_t* length) {
  size_t used = 0;
  bool overlong = false;
  PinMemory<char[64]> chunkMemory;  // the PIN's bytes as the kernel hands them over
  auto& chunk = *chunkMemory;
  for (;;) {
    if (!WaitForInput(fd, wakeReader)) return caughtSignal != 0 ? LineOutcome::kInterrupted : LineOutcome::kFailed;
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return LineOutcome::kFailed;
    }
    if (count == 0) {
      explicit_bzero(line, capacity);
      return LineOutcome::kCancelled;
    }
    size_t size = static_cast<size_t>(count);
    bool ends = chunk[size - 1] == '\n';
    size_t text = ends ? size - 1 : size;
    if (!overlong && used + text <= capacity) {
      memcpy(line + used, chunk, text);
      used += text;
    } else {
      overlong = true;  // keep reading to the end of the line, keep nothing of it
    }
    explicit_bzero(chunk, sizeof chunk);
    if (ends) {
      *length = used;
      return overlong ? LineOutcome::kTooLong : LineOutcome::kLine;
    }
    if (size < sizeof chunk) {
      explicit_bzero(line, capacity);
      return LineOutcome::kCancelled;
    }
  }
}

// Everything above the PIN line: who asks for what, how long a PIN we take, and the warnings. Names come
// from elsewhere and reach the terminal without their control characters, as the terminal's character set
// reads them.
bool WritePromptHeading(int fd, const DLG_PURPOSE_REQUEST& request, CK_ULONG bufferSize) {
  char program[NAME_MAX + 1];
  FindProgramName(program, sizeof program);
  char heading[4 * DLG_SHOWN_TERMINAL_NAME_SIZE + 512];
  ComposePromptText(request, program, bufferSize, PromptForm::kTerminal, heading, sizeof heading,
                    FindTerminalEncoding());
  return WriteText(fd, heading);
}

// The dialogue itself, on a terminal whose echo is already off: heading, then PIN lines until one is taken
// or the user cancels. A PIN that does not fit the caller's buffer is refused and asked for again, never
// cut (see JudgeTypedPin).
DLG_STATUS AskForPin(int fd, int wakeReader, const DLG_PURPOSE_REQUEST& purposeRequest, DLG_PIN_RESULT& result) {
  const DLG_PIN_REQUEST& request = purposeRequest.pin;
  if (!WritePromptHeading(fd, purposeRequest, result.ulPinLen)) return DLG_PROMPT_FAILED;
  PinMemory<char[DLG_TYPED_PIN_LIMIT]> lineMemory;
  auto& line = *lineMemory;
  DLG_STATUS status = DLG_PROMPT_FAILED;
  for (;;) {
    if (!WriteText(fd, kPromptPinTerminal)) break;
    size_t length = 0;
    LineOutcome outcome = ReadPinLine(fd, wakeReader, line, sizeof line, &length);
    WriteText(fd, "\n");  // Enter was not echoed
    if (outcome == LineOutcome::kCancelled || outcome == LineOutcome::kInterrupted) {
      status = DLG_CANCELLED;
      break;
    }
    if (outcome == LineOutcome::kFailed) break;
    TypedPinVerdict verdict = outcome == LineOutcome::kTooLong
                                ? TypedPinVerdict::kTooLong
                                : JudgeTypedPin(length, result.ulPinLen, request.ulMinPinLen);
    if (verdict == TypedPinVerdict::kAccepted) {
      memcpy(result.pPin, line, length);
      result.ulPinLen = static_cast<CK_ULONG>(length);
      status = DLG_OK;
      break;
    }
    explicit_bzero(line, sizeof line);
    char refusal[128];
    if (verdict == TypedPinVerdict::kTooLong) {
      FormatTooLongRefusal(result.ulPinLen, refusal, sizeof refusal);
    } else {
      snprintf(refusal, sizeof refusal, "%s", kPromptEmptyPinTerminal);
    }
    if (!WriteText(fd, refusal) || !WriteText(fd, "\n")) break;
  }
  explicit_bzero(line, sizeof line);
  return status;
}

}  // namespace

void FindProgramName(char* name, size_t size) {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  const char* base = program_invocation_short_name;
  if (length > 0) {
    path[length] = 0;
    const char* slash = strrchr(path, '/');
    base = slash != nullptr ? slash + 1 : path;
  }
  CopyShownText(base, name, size);
}

// Opens the controlling terminal, turns echo off, runs the dialogue and puts everything back.
DLG_STATUS PromptOnTerminal(const DLG_PURPOSE_REQUEST& request, DLG_PIN_RESULT& result, int* brokenBy) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  *brokenBy = 0;
  if (fd < 0) return DLG_UNAVAILABLE;  // no controlling terminal: nobody to ask
  struct termios original;
  int wake[2];
  if (tcgetattr(fd, &original) != 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(fd);
    return DLG_PROMPT_FAILED;
  }
  promptTerminal = fd;
  savedMode = original;
  wakeWriter = wake[1];
  caughtSignal = 0;
  struct sigaction previous[kGuardedCount];
  bool guarded[kGuardedCount];
  GuardSignals(previous, guarded);

  // Line editing stays with the kernel (canonical mode), so erase and kill work as usual; only the echo
  // goes. Any input typed ahead is dropped: it was not meant for this prompt.
  struct termios quiet = original;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  quiet.c_iflag |= ICRNL;
  DLG_STATUS status = DLG_PROMPT_FAILED;
  if (tcsetattr(fd, TCSAFLUSH, &quiet) == 0) status = AskForPin(fd, wake[0], request, result);
  tcsetattr(fd, TCSANOW, &original);

  UnguardSignals(previous, guarded);
  *brokenBy = caughtSignal;
  promptTerminal = -1;
  wakeWriter = -1;
  close(wake[0]);
  close(wake[1]);
  close(fd);
  return status;
}

void NotifyOnTerminal(const char* label) {
  int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;  // nobody to tell; the caller still gets its locked-PIN result
  char shown[128];
  CopyShownText(ChooseShownLabel(label), shown, sizeof shown, FindTerminalEncoding());
  if (WriteText(fd, kLockedBefore) && WriteText(fd, shown) && WriteText(fd, kLockedAfter)) {
    WriteText(fd, "\n");
  }
  close(fd);
}
