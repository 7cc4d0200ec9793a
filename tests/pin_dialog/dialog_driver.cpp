// Calls the real PIN dialog module the way the wrapper does, for the tests that drive it from outside (a
// pseudo-terminal on the host, xdotool on a virtual display under Wine).
//
// usage: pin_dialog_driver [--hidden-station | --probe] MODULE [COMMAND...]
//   prompt|key=value|...  DLG_PromptPin; keys: label, labelhex, min, max, count_low, final, retry, buffer,
//                         threads (POSIX: that many threads prompt at once, each printing its result),
//                         scan=1 (POSIX: the prompt runs on a thread whose stack is ours, and once it has
//                         returned a PIN that thread searches its whole stack and the memory the module
//                         keeps for PINs, the mappings marked dd and wf in /proc/self/smaps, for the PIN's
//                         bytes, and prints "scan stack=clean|found region=clean|found regions=N" before
//                         the result line);
//                         with purpose=login|sign|decrypt|N, DLG_PromptPinFor of the module's purpose
//                         table instead, the key's name from key=TEXT or keyhex=HEX (NULL without either)
//   entries               prints "entries plain=0|1 purpose=0|1": which of the two tables the module exports
//   locked|label=...      DLG_NotifyPinLocked
//   version               (Windows) prints "version file=... original=..." from the module's version resource
//   mbcp|n=N              (Windows) _setmbcp(N) (-3: back to the ANSI code page), as an application may set
//                         the C runtime's multibyte code page; prints "mbcp set=0|1 now=N"
//   signals               (POSIX) prints "signals INT=... HUP=... CHLD=... PIPE=... pipe_blocked=0|1
//                         pipe_pending=0|1": each disposition (default, ignore, handler) and the calling
//                         thread's SIGPIPE
// or:    pin_dialog_driver [--hidden-station | --probe] --wrapper VELPKKNW [COMMAND...]
//   with the fake token module and the real dialog module beside the wrapper, the wrapper initialized:
//   write|label=...|private=0|1  a data object (private unless private=0) on the first slot's token
//                         through a fresh read/write session, then C_Logout; prints "write rv=0x...
//                         logins=N pin=HEX created=N", with the fake token's count of C_Login calls, the
//                         last PIN it got and how many objects it gained. With hold=1 (POSIX) the fake
//                         token's C_Login is held before it looks at the PIN, for ever: once it has come in,
//                         "held C_Login" is printed, with the PIN in flight, for a test to look at the
//                         process (and then kill it)
//   login                 C_Login(CKU_USER, NULL_PTR, 0) on a fresh read/write session, then C_Logout;
//                         prints "login rv=0x... logins=N pin=HEX created=0" likewise
//   tries|n=N             sets the fake token's user PIN retry counter
//   expired|n=0|1         the fake token answers the right user PIN with CKR_PIN_EXPIRED
// --hidden-station (Windows) first moves the process to a window station of its own made without
// WSF_VISIBLE, with a desktop on it for the prompting thread, as a service has, and prints
// "station visible_before=0|1 visible_now=0|1".
// Without commands on the command line it reads them from standard input, one a line, until its end. With
// PIN_DIALOG_DRIVER_CATCH_SIGINT set (POSIX) it handles SIGINT itself and prints "caught SIGINT". On POSIX,
// PIN_DIALOG_DRIVER_IGNORE=INT,HUP,CHLD,... sets those signals to SIG_IGN first, as nohup or a shell's
// background job leaves them, and PIN_DIALOG_DRIVER_REAP_CHILDREN set installs a SIGCHLD handler that reaps
// every child that ends, as some applications do.
// It first prints "codepage acp=N mbcp=N" (Windows) and then for every prompt one line
//   result status=0x... len=N pin=HEX in_buffer=0|1 written=N guard=intact|broken
// where written counts the bytes of the offered buffer that changed and guard tells whether anything
// past the offered buffer was written. On Windows a watcher thread also
// prints, for every dialog window that opens, a block "shown ..." / "text ..." / "end", with the window's
// texts, which control has the focus and whether the window is in front, so that a test can read the
// dialog and knows when to type; later changes of its texts follow as "update id=N text" lines.
//
// On Windows, commands from standard input are read by a thread of their own, so that a test can reach a
// dialog while the prompting thread waits in it. These window commands run at once on that thread, each
// waiting for what it needs up to 30 seconds, and each answers one line:
//   type|hex=UTF8HEX  once the open prompt is its thread's active window with the focus in its PIN field,
//                     posts the text to the field as characters (WM_CHAR) and waits until the field holds
//                     it in place of what was selected: "typed length=N", or "typed failed: why"
//   field|length=N    waits until the PIN field holds N characters (typed from outside): "field length=N"
//   where             where the open dialog (a prompt or a message box) is now: "window xid=0x...
//                     active=0|1 foreground=0|1 focus=ID", or "window none: what there is"
//   focus             waits until the open dialog is the active and the foreground window, where keys
//                     typed on the display go: "window xid=0x... focus=ID", or "window none: what there is"
//   paint             paints the open dialog, frame and controls, before it answers "painted"
// --probe (Windows) first shows a small window of the driver's own and prints "probe created=0|1
// xid=0x... error=N": a process that Wine started without a display driver can make no window at all. The
// next command closes it; "probed" does nothing else and answers "probe closed".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include <mbctype.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "pin_dialog.h"
#include "tests/fakes/fake_token.h"

namespace {

const size_t kGuardedSize = 512;
const int kPinFieldId = 106;  // the prompt's PIN field (pin_dialog/windows_dialog.cpp)
const unsigned char kGuardByte = 0xA5;

struct Command {
  std::string verb;
  std::string label;
  CK_ULONG minPinLen = 4;
  CK_ULONG maxPinLen = 8;
  bool countLow = false;
  bool finalTry = false;
  bool retry = false;
  CK_ULONG buffer = 32;
  CK_ULONG tries = 3;
  bool privateObject = true;
  unsigned threads = 1;
  std::string text;  // what "type" types
  CK_ULONG length = 0;
  bool hasPurpose = false;  // DLG_PromptPinFor in place of DLG_PromptPin
  DLG_PURPOSE purpose = DLG_PURPOSE_LOGIN;
  bool hasKeyName = false;
  std::string keyName;
  bool hold = false;
  bool scan = false;
};

// The module's two tables; purpose is null when the module does not export it.
struct DialogTables {
  DLG_FUNCTION_LIST* plain;
  DLG_PURPOSE_FUNCTION_LIST* purpose;
};

std::string DecodeHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

std::string EncodeHex(const unsigned char* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < count; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  return hex;
}

// The commands that act on an open dialog from outside its thread.
bool IsWindowCommand(const std::string& verb) {
  return verb == "type" || verb == "field" || verb == "where" || verb == "focus" || verb == "paint";
}

bool ParseCommand(const std::string& text, Command& command) {
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find('|', start);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      command.verb = field;
      first = false;
      continue;
    }
    size_t equals = field.find('=');
    if (equals == std::string::npos) return false;
    std::string key = field.substr(0, equals);
    std::string value = field.substr(equals + 1);
    CK_ULONG number = strtoul(value.c_str(), nullptr, 10);
    if (key == "label") {
      command.label = value;
    } else if (key == "labelhex") {
      command.label = DecodeHex(value);
    } else if (key == "min") {
      command.minPinLen = number;
    } else if (key == "max") {
      command.maxPinLen = number;
    } else if (key == "count_low") {
      command.countLow = number != 0;
    } else if (key == "final") {
      command.finalTry = number != 0;
    } else if (key == "retry") {
      command.retry = number != 0;
    } else if (key == "buffer") {
      command.buffer = number;
    } else if (key == "n") {
      command.tries = number;
    } else if (key == "private") {
      command.privateObject = number != 0;
    } else if (key == "threads") {
      command.threads = static_cast<unsigned>(number);
    } else if (key == "hex") {
      command.text = DecodeHex(value);
    } else if (key == "length") {
      command.length = number;
    } else if (key == "purpose") {
      command.hasPurpose = true;
      command.purpose = value == "login"     ? DLG_PURPOSE_LOGIN
                        : value == "sign"    ? DLG_PURPOSE_SIGN
                        : value == "decrypt" ? DLG_PURPOSE_DECRYPT
                                             : number;
    } else if (key == "key" || key == "keyhex") {
      command.hasKeyName = true;
      command.keyName = key == "key" ? value : DecodeHex(value);
    } else if (key == "hold") {
      command.hold = number != 0;
    } else if (key == "scan") {
      command.scan = number != 0;
    } else {
      return false;
    }
  }
  return command.verb == "prompt" || command.verb == "locked" || command.verb == "version" || command.verb == "write" ||
         command.verb == "login" || command.verb == "tries" || command.verb == "expired" || command.verb == "signals" ||
         command.verb == "probed" || command.verb == "entries" || command.verb == "mbcp" ||
         IsWindowCommand(command.verb);
}

#if defined(_WIN32)

// A window text as one line of UTF-8: line ends as blanks, any other control character as \xNN, so that
// a test sees every one that reached the window.
std::string NarrowToUtf8(const wchar_t* text) {
  char utf8[1024];
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr) == 0) return "";
  std::string result;
  for (const char* at = utf8; *at != 0; ++at) {
    unsigned char c = static_cast<unsigned char>(*at);
    if (c == '\r' || c == '\n') {
      result += ' ';
    } else if (c < 0x20 || c == 0x7F || c == '\\') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      result += escaped;
    } else {
      result += static_cast<char>(c);
    }
  }
  return result;
}

bool IsStationVisible(HWINSTA station) {
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  return station != nullptr && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed) &&
         (flags.dwFlags & WSF_VISIBLE) != 0;
}

// What a service gets: a window station nobody sees, and a desktop on it.
bool MoveToHiddenStation() {
  bool before = IsStationVisible(GetProcessWindowStation());
  HWINSTA station = CreateWindowStationW(L"pin-dialog-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
  if (station == nullptr || !SetProcessWindowStation(station)) return false;
  HDESK desktop = CreateDesktopW(L"hidden", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  if (desktop == nullptr || !SetThreadDesktop(desktop)) return false;
  printf("station visible_before=%d visible_now=%d\n", before ? 1 : 0,
         IsStationVisible(GetProcessWindowStation()) ? 1 : 0);
  fflush(stdout);
  return true;
}

const int kMaxChildren = 24;
const int kMaxText = 512;

// The watcher's view of the dialogs of the prompting thread. Only the watcher thread touches it while
// prompts run.
struct Watch {
  DWORD promptThread;
  volatile LONG stop;
  HWND reported[64];
  int reportedCount;
  HWND current;  // the dialog last reported, whose texts are followed for changes
  HWND children[kMaxChildren];
  wchar_t texts[kMaxChildren][kMaxText];
  int childCount;
};

bool IsEditControl(HWND window) {
  wchar_t className[16];
  return GetClassNameW(window, className, 16) > 0 && lstrcmpiW(className, L"Edit") == 0;
}

BOOL CALLBACK RecordChild(HWND child, LPARAM parameter) {
  Watch& watch = *reinterpret_cast<Watch*>(parameter);
  if (watch.childCount >= kMaxChildren) return FALSE;
  int slot = watch.childCount++;
  watch.children[slot] = child;
  GetWindowTextW(child, watch.texts[slot], kMaxText);
  wchar_t className[64];
  GetClassNameW(child, className, 64);
  printf("text id=%d class=%s style=0x%08lx visible=%d %s\n", GetDlgCtrlID(child), NarrowToUtf8(className).c_str(),
         static_cast<unsigned long>(GetWindowLongPtrW(child, GWL_STYLE)), IsWindowVisible(child) ? 1 : 0,
         NarrowToUtf8(watch.texts[slot]).c_str());
  return TRUE;
}

// How long a step waits for a window to get where it needs to be: far longer than Wine takes on a loaded
// machine, so that only a real fault reaches the end of it.
const DWORD kWindowWait = 30000;

// Polls the condition until it holds or kWindowWait has passed; tells which.
template <typename Condition>
bool WaitFor(Condition condition) {
  DWORD started = GetTickCount();
  for (;;) {
    if (condition()) return true;
    if (GetTickCount() - started > kWindowWait) return false;
    Sleep(20);
  }
}

GUITHREADINFO ReadGuiThreadInfo(DWORD thread) {
  GUITHREADINFO info;
  memset(&info, 0, sizeof info);
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(thread, &info)) {
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
  }
  return info;
}

// Prints a dialog window once it is on screen and has settled on its focus, and starts following it.
void ReportDialog(Watch& watch, HWND window) {
  WaitFor([&] { return ReadGuiThreadInfo(watch.promptThread).hwndFocus != nullptr; });
  GUITHREADINFO info = ReadGuiThreadInfo(watch.promptThread);
  wchar_t title[256];
  GetWindowTextW(window, title, 256);
  HWND focus = info.hwndFocus;
  LONG_PTR extendedStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  HANDLE xWindow = GetPropW(window, L"__wine_x11_whole_window");
  printf("shown title=%s focus=%d active=%d topmost=%d xid=0x%lx\n", NarrowToUtf8(title).c_str(),
         focus != nullptr && GetParent(focus) == window ? GetDlgCtrlID(focus) : -1, info.hwndActive == window ? 1 : 0,
         (extendedStyle & WS_EX_TOPMOST) ? 1 : 0, static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(xWindow)));
  watch.current = window;
  watch.childCount = 0;
  EnumChildWindows(window, RecordChild, reinterpret_cast<LPARAM>(&watch));
  printf("end\n");
  fflush(stdout);
}

// Prints "update id=N text" for every control of the followed dialog whose text changed. The PIN field
// is left out: its text is the PIN.
void ReportChangedTexts(Watch& watch) {
  if (watch.current == nullptr || !IsWindow(watch.current)) return;
  for (int i = 0; i < watch.childCount; ++i) {
    if (!IsWindow(watch.children[i]) || IsEditControl(watch.children[i])) continue;
    wchar_t text[kMaxText];
    GetWindowTextW(watch.children[i], text, kMaxText);
    if (!IsWindow(watch.children[i]) || lstrcmpW(text, watch.texts[i]) == 0) continue;  // closed meanwhile
    lstrcpynW(watch.texts[i], text, kMaxText);
    printf("update id=%d %s\n", GetDlgCtrlID(watch.children[i]), NarrowToUtf8(text).c_str());
    fflush(stdout);
  }
}

BOOL CALLBACK FindDialog(HWND window, LPARAM parameter) {
  Watch& watch = *reinterpret_cast<Watch*>(parameter);
  if (GetWindowThreadProcessId(window, nullptr) != watch.promptThread || !IsWindowVisible(window)) return TRUE;
  wchar_t className[16];
  if (GetClassNameW(window, className, 16) == 0 || lstrcmpW(className, L"#32770") != 0) return TRUE;
  for (int i = 0; i < watch.reportedCount; ++i) {
    if (watch.reported[i] == window) return TRUE;
  }
  // Closed windows make room: a long run reports many more dialogs than are ever open at once.
  int kept = 0;
  for (int i = 0; i < watch.reportedCount; ++i) {
    if (IsWindow(watch.reported[i])) watch.reported[kept++] = watch.reported[i];
  }
  watch.reportedCount = kept;
  if (watch.reportedCount < 64) watch.reported[watch.reportedCount++] = window;
  ReportDialog(watch, window);
  return TRUE;
}

DWORD WINAPI WatchForDialogs(LPVOID parameter) {
  Watch& watch = *reinterpret_cast<Watch*>(parameter);
  while (watch.stop == 0) {
    EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&watch));
    ReportChangedTexts(watch);
    Sleep(30);
  }
  return 0;
}

// ---- Window commands: run on the reader thread, on the prompting thread's open dialog ----

DWORD promptThreadId;  // the main thread: it runs the prompts

struct DialogSearch {
  HWND found;
};

BOOL CALLBACK FindOpenDialogWindow(HWND window, LPARAM parameter) {
  DialogSearch& search = *reinterpret_cast<DialogSearch*>(parameter);
  if (GetWindowThreadProcessId(window, nullptr) != promptThreadId || !IsWindowVisible(window)) return TRUE;
  wchar_t className[16];
  if (GetClassNameW(window, className, 16) == 0 || lstrcmpW(className, L"#32770") != 0) return TRUE;
  search.found = window;
  return FALSE;
}

// The open prompt or message box of the prompting thread, or null.
HWND FindOpenDialog() {
  DialogSearch search = {nullptr};
  EnumWindows(FindOpenDialogWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND FindFocus() { return ReadGuiThreadInfo(promptThreadId).hwndFocus; }

bool IsActiveDialog(HWND dialog) { return dialog != nullptr && ReadGuiThreadInfo(promptThreadId).hwndActive == dialog; }

ULONG_PTR FindXWindow(HWND window) { return reinterpret_cast<ULONG_PTR>(GetPropW(window, L"__wine_x11_whole_window")); }

int FocusIdIn(HWND dialog) {
  HWND focus = FindFocus();
  return focus != nullptr && GetParent(focus) == dialog ? GetDlgCtrlID(focus) : -1;
}

// What a window command found, for a test that has to say why it could not go on.
std::string DescribeWindows(HWND dialog) {
  GUITHREADINFO info = ReadGuiThreadInfo(promptThreadId);
  HWND foreground = GetForegroundWindow();
  wchar_t className[64] = L"";
  if (foreground != nullptr) GetClassNameW(foreground, className, 64);
  char text[256];
  snprintf(text, sizeof text, "dialog=%p active=%p focus=%p foreground=%p (%s, process %lu)",
           static_cast<void*>(dialog), static_cast<void*>(info.hwndActive), static_cast<void*>(info.hwndFocus),
           static_cast<void*>(foreground), NarrowToUtf8(className).c_str(),
           static_cast<unsigned long>(foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0));
  return text;
}

std::wstring ReadWindowText(HWND window) {
  int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int copied = GetWindowTextW(window, &text[0], length + 1);
  text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  return text;
}

// Types into the PIN field as the keyboard would, one character message after the other, but only into the
// field that has the focus of the active prompt; then waits until the field shows all of it.
void TypeIntoPinField(const std::string& utf8) {
  std::wstring text(utf8.size(), L'\0');
  int units = utf8.empty()
                ? 0
                : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      &text[0], static_cast<int>(text.size()));
  if (units == 0 && !utf8.empty()) {
    printf("typed failed: the text is not UTF-8\n");
    fflush(stdout);
    return;
  }
  text.resize(static_cast<size_t>(units));
  HWND dialog = nullptr;
  HWND field = nullptr;
  bool ready = WaitFor([&] {
    dialog = FindOpenDialog();
    field = dialog != nullptr ? GetDlgItem(dialog, kPinFieldId) : nullptr;
    return field != nullptr && IsActiveDialog(dialog) && FindFocus() == field;
  });
  if (!ready) {
    printf("typed failed: no active prompt with the focus in its PIN field: %s\n", DescribeWindows(dialog).c_str());
    fflush(stdout);
    return;
  }
  std::wstring before = ReadWindowText(field);
  DWORD selectionStart = 0;
  DWORD selectionEnd = 0;
  SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart), reinterpret_cast<LPARAM>(&selectionEnd));
  if (selectionEnd > before.size()) selectionEnd = static_cast<DWORD>(before.size());
  if (selectionStart > selectionEnd) selectionStart = selectionEnd;
  std::wstring expected = before.substr(0, selectionStart) + text + before.substr(selectionEnd);
  for (wchar_t unit : text) PostMessageW(field, WM_CHAR, unit, 1);
  std::wstring now;
  bool arrived = WaitFor([&] {
    if (!IsWindow(field)) return true;
    now = ReadWindowText(field);
    return now == expected;
  });
  if (arrived && now == expected) {
    printf("typed length=%u\n", static_cast<unsigned>(now.size()));
  } else {
    printf("typed failed: the field holds %u characters where %u were expected%s\n", static_cast<unsigned>(now.size()),
           static_cast<unsigned>(expected.size()), IsWindow(field) ? "" : " (the prompt closed)");
  }
  SecureZeroMemory(&before[0], before.size() * sizeof(wchar_t));
  SecureZeroMemory(&expected[0], expected.size() * sizeof(wchar_t));
  if (!now.empty()) SecureZeroMemory(&now[0], now.size() * sizeof(wchar_t));
  fflush(stdout);
}

// For keys typed from outside: waits until the PIN field holds that many characters.
void WaitForFieldLength(CK_ULONG length) {
  int now = -1;
  WaitFor([&] {
    HWND dialog = FindOpenDialog();
    HWND field = dialog != nullptr ? GetDlgItem(dialog, kPinFieldId) : nullptr;
    now = field != nullptr ? GetWindowTextLengthW(field) : -1;
    return now == static_cast<int>(length);
  });
  printf("field length=%d\n", now);
  fflush(stdout);
}

// Where the open dialog is now, at once: "window xid=0x... active=0|1 foreground=0|1 focus=ID".
void ReportWhere() {
  HWND dialog = FindOpenDialog();
  if (dialog == nullptr) {
    printf("window none: %s\n", DescribeWindows(dialog).c_str());
  } else {
    printf("window xid=0x%lx active=%d foreground=%d focus=%d\n", static_cast<unsigned long>(FindXWindow(dialog)),
           IsActiveDialog(dialog) ? 1 : 0, GetForegroundWindow() == dialog ? 1 : 0, FocusIdIn(dialog));
  }
  fflush(stdout);
}

// Where keys typed through X go: waits until the open dialog is the active and the foreground window.
void ReportFocus() {
  HWND dialog = nullptr;
  bool ready = WaitFor([&] {
    dialog = FindOpenDialog();
    return IsActiveDialog(dialog) && GetForegroundWindow() == dialog && FindXWindow(dialog) != 0;
  });
  if (!ready) {
    printf("window none: %s\n", DescribeWindows(dialog).c_str());
  } else {
    printf("window xid=0x%lx focus=%d\n", static_cast<unsigned long>(FindXWindow(dialog)), FocusIdIn(dialog));
  }
  fflush(stdout);
}

// Paints the open dialog now (the painting runs on its own thread, which this waits for).
void PaintOpenDialog() {
  HWND dialog = FindOpenDialog();
  if (dialog != nullptr) {
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }
  printf(dialog != nullptr ? "painted\n" : "painted none\n");
  fflush(stdout);
}

void RunWindowCommand(const Command& command) {
  if (command.verb == "type") {
    TypeIntoPinField(command.text);
  } else if (command.verb == "field") {
    WaitForFieldLength(command.length);
  } else if (command.verb == "focus") {
    ReportFocus();
  } else if (command.verb == "where") {
    ReportWhere();
  } else {
    PaintOpenDialog();
  }
}

// The lines of standard input: window commands are run as they come, the others queued for the main thread.
struct CommandQueue {
  CRITICAL_SECTION lock;
  HANDLE available;  // manual-reset event, set while lines wait or once the input has ended
  std::deque<std::string> lines;
  bool ended;
};

CommandQueue commandQueue;

bool ReadCommandLine(std::string& text);

DWORD WINAPI ReadCommands(LPVOID) {
  std::string text;
  while (ReadCommandLine(text)) {
    Command command;
    if (ParseCommand(text, command) && IsWindowCommand(command.verb)) {
      RunWindowCommand(command);
      continue;
    }
    EnterCriticalSection(&commandQueue.lock);
    commandQueue.lines.push_back(text);
    SetEvent(commandQueue.available);
    LeaveCriticalSection(&commandQueue.lock);
  }
  EnterCriticalSection(&commandQueue.lock);
  commandQueue.ended = true;
  SetEvent(commandQueue.available);
  LeaveCriticalSection(&commandQueue.lock);
  return 0;
}

void StartCommandReader() {
  InitializeCriticalSection(&commandQueue.lock);
  commandQueue.available = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  commandQueue.ended = false;
  CreateThread(nullptr, 0, ReadCommands, nullptr, 0, nullptr);
}

void PumpMessages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// The next queued command for the main thread; false once the input has ended. The thread's windows get
// their messages while it waits, as in any program with a window.
bool TakeQueuedCommand(std::string& text) {
  for (;;) {
    EnterCriticalSection(&commandQueue.lock);
    if (!commandQueue.lines.empty()) {
      text = commandQueue.lines.front();
      commandQueue.lines.pop_front();
      LeaveCriticalSection(&commandQueue.lock);
      return true;
    }
    bool ended = commandQueue.ended;
    if (!ended) ResetEvent(commandQueue.available);
    LeaveCriticalSection(&commandQueue.lock);
    if (ended) return false;
    if (MsgWaitForMultipleObjects(1, &commandQueue.available, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
      PumpMessages();
    }
  }
}

// ---- The probe: a window of the driver's own, before any prompt ----

HWND probeWindow;

void ShowProbeWindow() {
  WNDCLASSW windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"PinDialogProbe";
  RegisterClassW(&windowClass);
  // Never activated, so that it does not become the owner of the first prompt.
  probeWindow = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, L"PinDialogProbe", L"pin dialog probe", WS_POPUP,
                                0, 0, 16, 16, nullptr, nullptr, windowClass.hInstance, nullptr);
  DWORD error = probeWindow != nullptr ? 0 : GetLastError();
  if (probeWindow != nullptr) {
    ShowWindow(probeWindow, SW_SHOWNOACTIVATE);
    WaitFor([] {
      PumpMessages();
      return FindXWindow(probeWindow) != 0;
    });
  }
  printf("probe created=%d xid=0x%lx error=%lu\n", probeWindow != nullptr ? 1 : 0,
         static_cast<unsigned long>(probeWindow != nullptr ? FindXWindow(probeWindow) : 0),
         static_cast<unsigned long>(error));
  fflush(stdout);
}

void CloseProbeWindow() {
  if (probeWindow == nullptr) return;
  DestroyWindow(probeWindow);
  probeWindow = nullptr;
}

void* LoadDialogModule(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* FindEntry(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(module), name));
}
// The module's version resource, read through the version API as Explorer reads it.
void PrintVersion(const char* path) {
  wchar_t widePath[MAX_PATH];
  MultiByteToWideChar(CP_ACP, 0, path, -1, widePath, MAX_PATH);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(widePath, &ignored);
  std::vector<unsigned char> data(size + 1);
  std::string fileVersion;
  std::string originalName;
  if (size > 0 && GetFileVersionInfoW(widePath, 0, size, data.data())) {
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\FileVersion", reinterpret_cast<void**>(&value),
                       &length)) {
      fileVersion = NarrowToUtf8(value);
    }
    if (VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename", reinterpret_cast<void**>(&value),
                       &length)) {
      originalName = NarrowToUtf8(value);
    }
  }
  printf("version file=%s original=%s\n", fileVersion.c_str(), originalName.c_str());
  fflush(stdout);
}

// The token module that the wrapper loaded, found by its base name as the loader keeps it.
void* FindLoadedTokenModule(const std::string&) { return reinterpret_cast<void*>(GetModuleHandleA("velpkkn1.dll")); }

#else

void* LoadDialogModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

// An application that handles SIGINT itself (PIN_DIALOG_DRIVER_CATCH_SIGINT set): the handler says so.
void ReportInterrupt(int) {
  static const char kText[] = "caught SIGINT\n";
  if (write(1, kText, sizeof kText - 1) < 0) {
    // nothing to do about it in a handler
  }
}

void CatchInterruptIfAsked() {
  if (getenv("PIN_DIALOG_DRIVER_CATCH_SIGINT") == nullptr) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = ReportInterrupt;
  sigaction(SIGINT, &action, nullptr);
}
struct NamedSignal {
  const char* name;
  int number;
};
const NamedSignal kNamedSignals[] = {{"INT", SIGINT},   {"HUP", SIGHUP},   {"CHLD", SIGCHLD},
                                     {"PIPE", SIGPIPE}, {"TERM", SIGTERM}, {"QUIT", SIGQUIT}};

// An application that reaps its children in a SIGCHLD handler, whoever started them.
void ReapChildren(int) {
  int savedErrno = errno;
  int status = 0;
  while (waitpid(-1, &status, WNOHANG) > 0) {
  }
  errno = savedErrno;
}

void SetSignalsAsAsked() {
  const char* ignored = getenv("PIN_DIALOG_DRIVER_IGNORE");
  for (const NamedSignal& named : kNamedSignals) {
    if (ignored == nullptr) break;
    std::string list = std::string(",") + ignored + ",";
    if (list.find(std::string(",") + named.name + ",") != std::string::npos) signal(named.number, SIG_IGN);
  }
  if (getenv("PIN_DIALOG_DRIVER_REAP_CHILDREN") != nullptr) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = ReapChildren;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &action, nullptr);
  }
}

void PrintSignals() {
  printf("signals");
  for (const NamedSignal& named : kNamedSignals) {
    struct sigaction action;
    sigaction(named.number, nullptr, &action);
    const char* disposition = action.sa_handler == SIG_DFL   ? "default"
                              : action.sa_handler == SIG_IGN ? "ignore"
                                                             : "handler";
    if (named.number != SIGTERM && named.number != SIGQUIT) printf(" %s=%s", named.name, disposition);
  }
  sigset_t blocked;
  sigset_t pending;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  sigpending(&pending);
  printf(" pipe_blocked=%d pipe_pending=%d\n", sigismember(&blocked, SIGPIPE), sigismember(&pending, SIGPIPE));
  fflush(stdout);
}

void* FindEntry(void* module, const char* name) { return dlsym(module, name); }
void* FindLoadedTokenModule(const std::string& wrapperPath) {
  std::string directory = wrapperPath.substr(0, wrapperPath.find_last_of('/') + 1);
  return dlopen((directory + "velpkkn1.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
}

#endif

// The wrapper, initialized, with the fake token module it loaded.
struct Wrapper {
  CK_FUNCTION_LIST* functions;
  FakeTokenControl* fake;
};

bool StartWrapper(const char* path, Wrapper& wrapper) {
  void* module = LoadDialogModule(path);
  typedef CK_RV(CK_CALL * GetFunctionList)(CK_FUNCTION_LIST_PTR_PTR);
  GetFunctionList getFunctionList =
    module != nullptr ? reinterpret_cast<GetFunctionList>(FindEntry(module, "C_GetFunctionList")) : nullptr;
  if (getFunctionList == nullptr || getFunctionList(&wrapper.functions) != CKR_OK) return false;
  if (wrapper.functions->C_Initialize(nullptr) != CKR_OK) return false;
  void* token = FindLoadedTokenModule(path);
  FAKE_TOKEN_CONTROL_FN control =
    token != nullptr ? reinterpret_cast<FAKE_TOKEN_CONTROL_FN>(FindEntry(token, FAKE_TOKEN_CONTROL_ENTRY)) : nullptr;
  wrapper.fake = control != nullptr ? control() : nullptr;
  return wrapper.fake != nullptr;
}

#if !defined(_WIN32)
struct HeldLogin {
  FakeTokenControl* fake;
  unsigned enteredBefore;
};

// Says when the held C_Login has come in; the call itself stays held.
void* AnnounceHeldLogin(void* parameter) {
  HeldLogin& held = *static_cast<HeldLogin*>(parameter);
  while (EnteredCalls(held.fake, fn::C_Login) == held.enteredBefore) usleep(1000);
  printf("held C_Login\n");
  fflush(stdout);
  return nullptr;
}
#endif

// Writes an object (or, for "login", calls C_Login without a PIN) and reports what the fake token saw.
void RunWrite(Wrapper& wrapper, const Command& command) {
  CK_FUNCTION_LIST& f = *wrapper.functions;
  unsigned objectsBefore;
  {
    FakeTokenLock lock(wrapper.fake);
    wrapper.fake->ClearLog();
    objectsBefore = wrapper.fake->tokens[0].objectCount;
  }
#if !defined(_WIN32)
  static HeldLogin held;
  if (command.hold) {
    held = {wrapper.fake, EnteredCalls(wrapper.fake, fn::C_Login)};
    HoldCalls(wrapper.fake, fn::C_Login, true);
    pthread_t announcer;
    pthread_create(&announcer, nullptr, AnnounceHeldLogin, &held);
    pthread_detach(announcer);
  }
#endif
  CK_SLOT_ID slots[4];
  CK_ULONG slotCount = 4;
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = f.C_GetSlotList(CK_TRUE, slots, &slotCount);
  if (rv == CKR_OK) rv = f.C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  if (rv == CKR_OK) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL isPrivate = command.privateObject ? CK_TRUE : CK_FALSE;
    std::string label = command.label;
    CK_ATTRIBUTE attributes[] = {
      {CKA_CLASS, &dataClass, sizeof dataClass},
      {CKA_TOKEN, &yes, sizeof yes},
      {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
      {CKA_LABEL, &label[0], static_cast<CK_ULONG>(label.size())},
    };
    CK_OBJECT_HANDLE object = 0;
    if (command.verb == "login") {
      rv = f.C_Login(session, CKU_USER, nullptr, 0);
    } else {
      rv = f.C_CreateObject(session, attributes, 4, &object);
    }
    f.C_Logout(session);
    f.C_CloseSession(session);
  }
  FakeTokenLock lock(wrapper.fake);
  unsigned logins = 0;
  std::string pin;
  for (unsigned i = 0; i < wrapper.fake->logCount; ++i) {
    const FakeCall& call = wrapper.fake->log[i];
    if (call.index != fn::C_Login) continue;
    ++logins;
    pin = call.bytesCopied ? EncodeHex(call.bytes, call.byteCount) : "";
  }
  printf("%s rv=0x%08lx logins=%u pin=%s created=%u\n", command.verb.c_str(), static_cast<unsigned long>(rv), logins,
         pin.c_str(), wrapper.fake->tokens[0].objectCount - objectsBefore);
  fflush(stdout);
}

// One command from standard input, without its line end; false at the end of input.
bool ReadCommandLine(std::string& text) {
  char line[4096];
  if (fgets(line, sizeof line, stdin) == nullptr) return false;
  text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return true;
}

#if !defined(_WIN32)
// Whether the bytes of needle occur in [from, from + size). It reads dead frames, which the sanitizers'
// runtimes keep poisoned, so it is not instrumented and calls nothing.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool Contains(const unsigned char* from, size_t size,
                                                                             const unsigned char* needle,
                                                                             size_t length) {
  for (size_t at = 0; length > 0 && at + length <= size; ++at) {
    size_t same = 0;
    while (same < length && from[at + same] == needle[same]) ++same;
    if (same == length) return true;
  }
  return false;
}

// The stack the prompting thread of scan=1 runs on, fixed, so that all of it can be searched.
const size_t kScanStackSize = 1 << 20;
unsigned char* scanStack = nullptr;

// Searches the prompting thread's stack, then the PIN memory of the modules: every mapping marked both
// "dd" (left out of core dumps) and "wf" (wiped on fork).
void ScanForPin(const unsigned char* pin, size_t length) {
  bool onStack = Contains(scanStack, kScanStackSize, pin, length);
  bool inRegion = false;
  unsigned regions = 0;
  FILE* maps = fopen("/proc/self/smaps", "r");
  char line[512];
  uintptr_t start = 0;
  uintptr_t end = 0;
  while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0;
    unsigned long high = 0;
    if (strncmp(line, "VmFlags:", 8) == 0) {
      if (strstr(line, " dd") != nullptr && strstr(line, " wf") != nullptr) {
        ++regions;
        inRegion = inRegion || Contains(reinterpret_cast<const unsigned char*>(start), end - start, pin, length);
      }
    } else if (sscanf(line, "%lx-%lx ", &low, &high) == 2) {
      start = low;
      end = high;
    }
  }
  if (maps != nullptr) fclose(maps);
  printf("scan stack=%s region=%s regions=%u\n", onStack ? "found" : "clean", inRegion ? "found" : "clean", regions);
}
#endif

void RunPrompt(const DialogTables& tables, const Command& command) {
  std::vector<unsigned char> memory(kGuardedSize, kGuardByte);
  std::string label = command.label;
  DLG_PIN_REQUEST request = {label.c_str(),
                             command.minPinLen,
                             command.maxPinLen,
                             static_cast<CK_BBOOL>(command.countLow ? 0 : 1),
                             static_cast<CK_BBOOL>(command.finalTry ? 1 : 0),
                             static_cast<CK_BBOOL>(command.retry ? 0 : 1),
                             0};
  CK_ULONG offered = command.buffer < kGuardedSize ? command.buffer : kGuardedSize;
  DLG_PIN_RESULT result = {memory.data(), offered};
  DLG_STATUS status;
  if (command.hasPurpose) {
    std::string keyName = command.keyName;
    DLG_PURPOSE_REQUEST purposeRequest = {request, command.purpose, command.hasKeyName ? keyName.c_str() : nullptr};
    status = tables.purpose->DLG_PromptPinFor(&purposeRequest, &result);
  } else {
    status = tables.plain->DLG_PromptPin(&request, &result);
  }
#if !defined(_WIN32)
  if (command.scan && status == DLG_OK && result.ulPinLen > 0 && result.ulPinLen <= kGuardedSize) {
    ScanForPin(result.pPin, result.ulPinLen);
  }
#endif
  bool inBuffer = result.pPin == memory.data();
  size_t written = 0;
  for (size_t i = 0; i < offered; ++i) written += memory[i] != kGuardByte ? 1 : 0;
  bool intact = true;
  for (size_t i = offered; i < kGuardedSize; ++i) intact = intact && memory[i] == kGuardByte;
  std::string pin = status == DLG_OK && result.pPin != nullptr && result.ulPinLen <= kGuardedSize
                      ? EncodeHex(result.pPin, result.ulPinLen)
                      : "";
  printf("result status=0x%08x len=%lu pin=%s in_buffer=%d written=%zu guard=%s\n", status,
         static_cast<unsigned long>(result.ulPinLen), pin.c_str(), inBuffer ? 1 : 0, written,
         intact ? "intact" : "broken");
  fflush(stdout);
}

#if !defined(_WIN32)
struct PromptThread {
  pthread_t thread;
  const DialogTables* tables;
  const Command* command;
};

void* RunPromptThread(void* parameter) {
  PromptThread& prompt = *static_cast<PromptThread*>(parameter);
  RunPrompt(*prompt.tables, *prompt.command);
  return nullptr;
}

// The prompt on several threads at once, as an application's threads may each need a login.
void RunPromptsAtOnce(const DialogTables& tables, const Command& command) {
  std::vector<PromptThread> threads(command.threads);
  for (PromptThread& prompt : threads) {
    prompt.tables = &tables;
    prompt.command = &command;
    pthread_create(&prompt.thread, nullptr, RunPromptThread, &prompt);
  }
  for (PromptThread& prompt : threads) pthread_join(prompt.thread, nullptr);
}

// The prompt of scan=1, on a thread whose stack is the driver's own mapping.
void RunScannedPrompt(const DialogTables& tables, const Command& command) {
  if (scanStack == nullptr) {
    void* stack = mmap(nullptr, kScanStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    scanStack = stack != MAP_FAILED ? static_cast<unsigned char*>(stack) : nullptr;
  }
  PromptThread prompt = {pthread_t(), &tables, &command};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (scanStack == nullptr || pthread_attr_setstack(&attributes, scanStack, kScanStackSize) != 0 ||
      pthread_create(&prompt.thread, &attributes, RunPromptThread, &prompt) != 0) {
    printf("scan failed: no thread of our own stack\n");
    fflush(stdout);
  } else {
    pthread_join(prompt.thread, nullptr);
  }
  pthread_attr_destroy(&attributes);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODULE COMMAND...\n", argv[0]);
    return 2;
  }
#if !defined(_WIN32)
  CatchInterruptIfAsked();
  SetSignalsAsAsked();
#endif
  bool probe = strcmp(argv[1], "--probe") == 0;
  if (probe) {
    --argc;
    ++argv;
  }
  bool hiddenStation = !probe && argc >= 2 && strcmp(argv[1], "--hidden-station") == 0;
  if (hiddenStation) {
    --argc;
    ++argv;
#if defined(_WIN32)
    if (argc < 2 || !MoveToHiddenStation()) {
      fprintf(stderr, "cannot move to a window station of our own\n");
      return 2;
    }
#endif
  }
  if (argc < 2) {
    fprintf(stderr, "usage: %s [--hidden-station | --probe] MODULE COMMAND...\n", argv[0]);
    return 2;
  }
  bool throughWrapper = strcmp(argv[1], "--wrapper") == 0;
  int firstCommand = throughWrapper ? 3 : 2;
  Wrapper wrapper = {nullptr, nullptr};
  DialogTables tables = {nullptr, nullptr};
  if (throughWrapper) {
    if (argc < 3 || !StartWrapper(argv[2], wrapper)) {
      fprintf(stderr, "cannot start the wrapper with the fake token beside it\n");
      return 2;
    }
  } else {
    void* module = LoadDialogModule(argv[1]);
    DLG_GETFUNCTIONLIST getFunctionList =
      module != nullptr ? reinterpret_cast<DLG_GETFUNCTIONLIST>(FindEntry(module, DLG_ENTRY_NAME)) : nullptr;
    if (getFunctionList == nullptr) {
      fprintf(stderr, "cannot load %s or find %s\n", argv[1], DLG_ENTRY_NAME);
      return 2;
    }
    tables.plain = getFunctionList();
    DLG_GETPURPOSEFUNCTIONLIST getPurposeFunctionList =
      reinterpret_cast<DLG_GETPURPOSEFUNCTIONLIST>(FindEntry(module, DLG_PURPOSE_ENTRY_NAME));
    if (getPurposeFunctionList != nullptr) tables.purpose = getPurposeFunctionList();
  }

#if defined(_WIN32)
  printf("codepage acp=%u mbcp=%d\n", GetACP(), _getmbcp());
  fflush(stdout);
  static Watch watch;  // large; kept off the stack
  watch.promptThread = GetCurrentThreadId();
  promptThreadId = watch.promptThread;
  HANDLE watcher = CreateThread(nullptr, 0, WatchForDialogs, &watch, 0, nullptr);
  if (probe) ShowProbeWindow();
#endif
  int status = 0;
  std::vector<std::string> texts(argv + firstCommand, argv + argc);
  bool fromInput = texts.empty();
#if defined(_WIN32)
  if (fromInput) StartCommandReader();
#endif
  for (size_t next = 0;; ++next) {
    std::string text;
    if (!fromInput) {
      if (next == texts.size()) break;
      text = texts[next];
#if defined(_WIN32)
    } else if (!TakeQueuedCommand(text)) {
#else
    } else if (!ReadCommandLine(text)) {
#endif
      break;
    }
    Command command;
    if (!ParseCommand(text, command)) {
      fprintf(stderr, "bad command: %s\n", text.c_str());
      status = 2;
      break;
    }
#if defined(_WIN32)
    CloseProbeWindow();
#endif
    if (command.verb == "probed") {
      printf("probe closed\n");
      fflush(stdout);
      continue;
    }
    if (IsWindowCommand(command.verb)) {
      fprintf(stderr, "a window command comes on standard input, on Windows: %s\n", text.c_str());
      status = 2;
      break;
    }
    bool wrapperCommand =
      command.verb == "write" || command.verb == "login" || command.verb == "tries" || command.verb == "expired";
    if (wrapperCommand != throughWrapper && command.verb != "signals") {
      fprintf(stderr, "command not for this mode: %s\n", text.c_str());
      status = 2;
      break;
    }
    if (command.verb == "prompt" && command.hasPurpose && tables.purpose == nullptr) {
      fprintf(stderr, "the module has no %s: %s\n", DLG_PURPOSE_ENTRY_NAME, text.c_str());
      status = 2;
      break;
    }
    if (command.verb == "entries") {
      printf("entries plain=%d purpose=%d\n", tables.plain != nullptr ? 1 : 0, tables.purpose != nullptr ? 1 : 0);
      fflush(stdout);
    } else if (command.verb == "prompt" && command.threads > 1) {
#if !defined(_WIN32)
      RunPromptsAtOnce(tables, command);
#endif
    } else if (command.verb == "prompt" && command.scan) {
#if !defined(_WIN32)
      RunScannedPrompt(tables, command);
#endif
    } else if (command.verb == "prompt") {
      RunPrompt(tables, command);
    } else if (command.verb == "locked") {
      tables.plain->DLG_NotifyPinLocked(command.label.c_str());
      printf("notified\n");
      fflush(stdout);
    } else if (command.verb == "version") {
#if defined(_WIN32)
      PrintVersion(argv[1]);
#endif
    } else if (command.verb == "mbcp") {
#if defined(_WIN32)
      int set = _setmbcp(static_cast<int>(command.tries)) == 0 ? 1 : 0;
      printf("mbcp set=%d now=%d\n", set, _getmbcp());
      fflush(stdout);
#endif
    } else if (command.verb == "signals") {
#if !defined(_WIN32)
      PrintSignals();
#endif
    } else if (command.verb == "write" || command.verb == "login") {
      RunWrite(wrapper, command);
    } else if (command.verb == "expired") {
      FakeTokenLock lock(wrapper.fake);
      wrapper.fake->tokens[0].userPinExpired = command.tries != 0;
    } else {
      FakeTokenLock lock(wrapper.fake);
      wrapper.fake->tokens[0].triesLeft = command.tries;
    }
  }
#if defined(_WIN32)
  watch.stop = 1;
  WaitForSingleObject(watcher, INFINITE);
#endif
  if (throughWrapper) wrapper.functions->C_Finalize(nullptr);
  return status;
}
