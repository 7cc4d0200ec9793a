// The host PIN dialog's prompt on a desktop: a window of pinentry, the program that desktops use to ask for
// a PIN or pass phrase, run as a child of the application for each prompt and spoken to over two pipes in
// the Assuan protocol. It shows the texts of the Windows dialog: title, who asks for which token, the
// length we take, the warnings; a refused PIN (the previous one was wrong, or it is too long for us, or
// empty) is shown as its error line.
//
// The child gets the two pipes as its standard input and output, /dev/null as its standard error, and no
// other descriptor; ours carry O_CLOEXEC, so no other child of the application inherits them either. The
// application's signal dispositions are left as they are: a write to a pinentry that has died raises
// SIGPIPE, which stays blocked in this thread while we talk and is taken back before the mask is restored,
// and the child is reaped by its pid, which also works where the application ignores SIGCHLD or reaps
// children itself.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "pin_dialog.h"
#include "pin_dialog/assuan.h"
#include "pin_dialog/host_dialog.h"
#include "pin_dialog/prompt_route.h"
#include "pin_dialog/prompt_text.h"
#include "platform/pin_memory.h"

extern char** environ;

namespace {

// Bytes of the label that the lock notice shows. Escaped, each byte may take three, and the whole notice
// still fits one line.
const size_t kShownNameSize = DLG_SHOWN_NAME_SIZE;

struct PinentrySession {
  pid_t child;
  int toChild;    // the program's standard input
  int fromChild;  // its standard output
  bool pipeBroken;
  sigset_t savedMask;      // the thread's signal mask before SIGPIPE was blocked
  bool pipeSignalPending;  // a SIGPIPE was pending before we started: not ours to take
  // The reader's buffer receives the D line with the PIN.
  PinMemory<AssuanReader> readerMemory;
  AssuanReader& reader = *readerMemory;
};

enum class Reply { kOk, kError, kBroken };

void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Moves a descriptor above 2 (keeping O_CLOEXEC), so that putting the pipes on the child's 0 and 1 cannot
// overwrite one of them, in a process that runs with a standard descriptor closed.
bool MoveAboveStandardDescriptors(int* fd) {
  if (*fd > 2) return true;
  int moved = fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  close(*fd);
  *fd = moved;
  return moved >= 0;
}

void BlockBrokenPipe(PinentrySession& session) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &session.savedMask);
  sigset_t pending;
  session.pipeSignalPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// Takes back the SIGPIPE that a write to a closed pipe left pending, then restores the thread's mask.
void UnblockBrokenPipe(PinentrySession& session) {
  if (session.pipeBroken && !session.pipeSignalPending) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    struct timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &session.savedMask, nullptr);
}

// Starts the program with the two pipes as its standard input and output. False when it cannot be run.
bool StartPinentry(const char* programPath, PinentrySession& session) {
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  bool made = pipe2(input, O_CLOEXEC) == 0 && pipe2(output, O_CLOEXEC) == 0;
  int* ends[] = {&input[0], &input[1], &output[0], &output[1]};
  for (int* fd : ends) {
    if (made && !MoveAboveStandardDescriptors(fd)) made = false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  bool started = false;
  if (made && posix_spawn_file_actions_init(&actions) == 0) {
    if (posix_spawnattr_init(&attributes) == 0) {
      char* argv[] = {const_cast<char*>(programPath), nullptr};
      // The child starts with the mask the application's thread had, not with our blocked SIGPIPE.
      started = posix_spawn_file_actions_adddup2(&actions, input[0], 0) == 0 &&
                posix_spawn_file_actions_adddup2(&actions, output[1], 1) == 0 &&
                posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                posix_spawnattr_setsigmask(&attributes, &session.savedMask) == 0 &&
                posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK) == 0 &&
                posix_spawn(&session.child, programPath, &actions, &attributes, argv, environ) == 0;
      posix_spawnattr_destroy(&attributes);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  CloseIfOpen(&input[0]);
  CloseIfOpen(&output[1]);
  if (!started) {
    CloseIfOpen(&input[1]);
    CloseIfOpen(&output[0]);
    session.child = -1;
    return false;
  }
  session.toChild = input[1];
  session.fromChild = output[0];
  StartAssuanReader(session.reader, session.fromChild);
  return true;
}

bool WriteAll(PinentrySession& session, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(session.toChild, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) session.pipeBroken = true;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Sends "KEYWORD argument", the argument escaped; without an argument the keyword alone.
bool SendCommand(PinentrySession& session, const char* keyword, const char* argument) {
  char line[ASSUAN_LINE_LIMIT + 1];
  size_t used = strlen(keyword);
  memcpy(line, keyword, used);
  if (argument != nullptr) {
    line[used++] = ' ';
    if (!AppendAssuanEscaped(line, ASSUAN_LINE_LIMIT, &used, argument)) return false;
  }
  line[used++] = '\n';
  return WriteAll(session, line, used);
}

// Reads the reply to a command up to its OK or ERR. Data goes to data (when given), status lines and
// comments are passed over, and an inquiry is declined: we have nothing to offer, and the program then
// ends the command with an error. Anything outside the protocol breaks the conversation off.
Reply ReadReply(PinentrySession& session, char* data, size_t capacity, size_t* used, unsigned long* errorCode) {
  for (;;) {
    const char* line = nullptr;
    size_t length = 0;
    if (ReadAssuanLine(session.reader, &line, &length) != AssuanRead::kLine) return Reply::kBroken;
    AssuanLine parsed = ParseAssuanLine(line, length);
    switch (parsed.kind) {
      case AssuanLineKind::kOk:
        return Reply::kOk;
      case AssuanLineKind::kError:
        *errorCode = parsed.errorCode;
        return Reply::kError;
      case AssuanLineKind::kData:
        if (data != nullptr && !UnescapeAssuanData(parsed.rest, parsed.restLength, data, capacity, used)) {
          return Reply::kBroken;
        }
        break;
      case AssuanLineKind::kStatus:
      case AssuanLineKind::kComment:
        break;
      case AssuanLineKind::kInquire:
        if (!WriteAll(session, "CAN\n", 4)) return Reply::kBroken;
        break;
      case AssuanLineKind::kMalformed:
        return Reply::kBroken;
    }
  }
}

Reply Exchange(PinentrySession& session, const char* keyword, const char* argument) {
  unsigned long errorCode = 0;
  if (!SendCommand(session, keyword, argument)) return Reply::kBroken;
  return ReadReply(session, nullptr, 0, nullptr, &errorCode);
}

// Appends text, cut where the buffer ends.
void AppendText(char* text, size_t size, const char* more) {
  size_t used = strlen(text);
  size_t length = strlen(more);
  if (used + length + 1 > size) length = size - used - 1;
  memcpy(text + used, more, length);
  text[used + length] = 0;
}

// The name of this session's controlling terminal (for a pinentry that draws on the terminal, or falls
// back to it), from a standard descriptor that is that terminal, else /dev/tty. False without one.
bool FindTerminalName(char* name, size_t size) {
  pid_t session = getsid(0);
  for (int fd = 0; fd <= 2 && session > 0; ++fd) {
    if (tcgetsid(fd) == session && ttyname_r(fd, name, size) == 0) return true;
  }
  if (!HasControllingTerminal() || size < sizeof "/dev/tty") return false;
  memcpy(name, "/dev/tty", sizeof "/dev/tty");
  return true;
}

const char* FindCharacterLocale() {
  static const char* const kVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* variable : kVariables) {
    const char* value = getenv(variable);
    if (value != nullptr && value[0] != 0) return value;
  }
  return nullptr;
}

// "OPTION name=value" with the value as a text not ours; a pinentry that does not know the option says so,
// which is fine.
bool SendOption(PinentrySession& session, const char* name, const char* value) {
  char option[PATH_MAX + 32];
  option[0] = 0;
  AppendText(option, sizeof option, name);
  AppendText(option, sizeof option, "=");
  size_t used = strlen(option);
  CopyShownText(value, option + used, sizeof option - used);
  return Exchange(session, "OPTION", option) != Reply::kBroken;
}

// Starts the program and reads its greeting; then tells it about the terminal and the character set.
bool OpenPinentry(const char* programPath, PinentrySession& session) {
  session.child = -1;
  session.toChild = -1;
  session.fromChild = -1;
  session.pipeBroken = false;
  BlockBrokenPipe(session);
  if (!StartPinentry(programPath, session)) return false;
  unsigned long errorCode = 0;
  if (ReadReply(session, nullptr, 0, nullptr, &errorCode) != Reply::kOk) return false;
  char terminal[PATH_MAX];
  if (FindTerminalName(terminal, sizeof terminal)) {
    if (!SendOption(session, "ttyname", terminal)) return false;
    const char* type = getenv("TERM");
    if (type != nullptr && type[0] != 0 && !SendOption(session, "ttytype", type)) return false;
  }
  const char* locale = FindCharacterLocale();
  return locale == nullptr || SendOption(session, "lc-ctype", locale);
}

// Says goodbye when the conversation is still in step, closes the pipes, which ends any pinentry, and reaps
// the child. waitpid fails with ECHILD where the application ignores SIGCHLD or has reaped the child itself:
// the child is gone either way.
void ClosePinentry(PinentrySession& session, bool inStep) {
  if (inStep && session.toChild >= 0) Exchange(session, "BYE", nullptr);
  CloseIfOpen(&session.toChild);
  CloseIfOpen(&session.fromChild);
  if (session.child > 0) {
    int status = 0;
    while (waitpid(session.child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  session.child = -1;
  WipeAssuanReader(session.reader);
  UnblockBrokenPipe(session);
}

// GETPIN until a PIN we can pass on comes back, the user cancels, or the conversation breaks off. A PIN
// that does not fit the caller's buffer or our limit is refused and asked for again, never cut; so is an
// empty one (unless the token takes it).
PinentryOutcome AskForPin(PinentrySession& session, const DLG_PIN_REQUEST& request, DLG_PIN_RESULT& result,
                          DLG_STATUS* status) {
  // The PIN region wipes it when it goes back, on every way out: that is its final wipe.
  PinMemory<char[DLG_TYPED_PIN_LIMIT]> pinMemory;
  auto& pin = *pinMemory;
  PinentryOutcome outcome = PinentryOutcome::kBrokeOff;
  for (;;) {
    size_t pinLength = 0;
    unsigned long errorCode = 0;
    Reply reply = SendCommand(session, "GETPIN", nullptr) ? ReadReply(session, pin, sizeof pin, &pinLength, &errorCode)
                                                          : Reply::kBroken;
    if (reply == Reply::kError && IsAssuanCancel(errorCode)) {
      *status = DLG_CANCELLED;
      outcome = PinentryOutcome::kAnswered;
    }
    if (reply != Reply::kOk) break;
    TypedPinVerdict verdict = JudgeTypedPin(pinLength, result.ulPinLen, request.ulMinPinLen);
    if (verdict == TypedPinVerdict::kAccepted) {
      memcpy(result.pPin, pin, pinLength);
      result.ulPinLen = static_cast<CK_ULONG>(pinLength);
      *status = DLG_OK;
      outcome = PinentryOutcome::kAnswered;
      break;
    }
    explicit_bzero(pin, sizeof pin);
    char refusal[128];
    if (verdict == TypedPinVerdict::kTooLong) {
      FormatTooLongRefusal(result.ulPinLen, refusal, sizeof refusal);
    } else {
      refusal[0] = 0;
      AppendText(refusal, sizeof refusal, kPromptEmptyPin);
    }
    if (Exchange(session, "SETERROR", refusal) != Reply::kOk) break;
  }
  return outcome;
}

}  // namespace

PinentryOutcome PromptWithPinentry(const char* programPath, const DLG_PURPOSE_REQUEST& purposeRequest,
                                   DLG_PIN_RESULT& result, DLG_STATUS* status) {
  const DLG_PIN_REQUEST& request = purposeRequest.pin;
  PinentrySession session;
  PinentryOutcome outcome = PinentryOutcome::kBrokeOff;
  if (OpenPinentry(programPath, session)) {
    // Who asks for what, the length we take and the tries left, as the Windows dialog shows them.
    char program[NAME_MAX + 1];
    FindProgramName(program, sizeof program);
    char description[ASSUAN_LINE_LIMIT];
    ComposePromptText(purposeRequest, program, result.ulPinLen, PromptForm::kPinentry, description, sizeof description);
    bool ready = Exchange(session, "SETTITLE", kPromptTitle) == Reply::kOk &&
                 Exchange(session, "SETDESC", description) == Reply::kOk &&
                 Exchange(session, "SETPROMPT", kPromptPinCaption) == Reply::kOk &&
                 (request.firstAttempt != 0 || Exchange(session, "SETERROR", kPromptPreviousWrong) == Reply::kOk);
    if (ready) outcome = AskForPin(session, request, result, status);
  }
  ClosePinentry(session, outcome == PinentryOutcome::kAnswered);
  return outcome;
}

PinentryOutcome NotifyWithPinentry(const char* programPath, const char* label) {
  PinentrySession session;
  PinentryOutcome outcome = PinentryOutcome::kBrokeOff;
  if (OpenPinentry(programPath, session)) {
    char shown[kShownNameSize];
    CopyShownName(ChooseShownLabel(label), shown, sizeof shown);
    char text[ASSUAN_LINE_LIMIT];
    text[0] = 0;
    AppendText(text, sizeof text, kLockedBefore);
    AppendText(text, sizeof text, shown);
    AppendText(text, sizeof text, kLockedAfter);
    // The user closing the notice is an answer too (an error reply), only a broken conversation is not.
    if (Exchange(session, "SETTITLE", kLockedTitle) == Reply::kOk && Exchange(session, "SETDESC", text) == Reply::kOk &&
        Exchange(session, "MESSAGE", nullptr) != Reply::kBroken) {
      outcome = PinentryOutcome::kAnswered;
    }
  }
  ClosePinentry(session, outcome == PinentryOutcome::kAnswered);
  return outcome;
}
