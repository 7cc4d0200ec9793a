// veldlkn1.dll: the PIN dialog of the automatic login, a native modal Windows dialog.
//
// The dialog template is built in the caller's frame, so the module needs no heap and no dialog resource.
// Texts are set when the dialog starts; the label (and a key's name) arrives in the C runtime's multibyte
// code page and is widened with that code page, and the typed PIN goes back narrowed with the same code
// page, so that the token sees the same bytes as from any other program of the process. A process whose window station
// nobody sees (a service) gets no window at all: the prompt says so at once (DLG_UNAVAILABLE), where a
// modal dialog would wait for ever.
#include <windows.h>

#include <mbctype.h>

#include "pin_dialog.h"
#include "pin_dialog/prompt_text.h"
#include "platform/pin_memory.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module, as the linker places it

namespace {

enum ControlId : WORD {
  kIntroId = 100,
  kLabelId,
  kLengthId,
  kWarningIconId,
  kWarningId,
  kPinCaptionId,
  kPinFieldId,
  kRefusalId,
  kKeyId,  // the key's name, in a prompt for one signature or decryption
};

const WORD kButtonClass = 0x0080;
const WORD kEditClass = 0x0081;
const WORD kStaticClass = 0x0082;

// The system's stock icons (IDI_ERROR, IDI_WARNING), whose macros come only in the narrow form.
const WORD kErrorIconResource = 32513;
const WORD kWarningIconResource = 32515;

// Longest text that a control of ours shows, in UTF-16 units, NUL included.
const int kTextCapacity = 160;

// One open dialog: what it was asked and where the PIN goes. Lives in the prompting call's frame.
struct PromptSession {
  const DLG_PIN_REQUEST* request;
  DLG_PURPOSE purpose;  // as ChooseShownPurpose reads it
  const char* keyName;  // for DLG_PURPOSE_SIGN and DLG_PURPOSE_DECRYPT
  DLG_PIN_RESULT* result;
  UINT codePage;
  TriesWarning triesWarning;
  HFONT labelFont;
};

// The code page that the C runtime's multibyte functions follow; _getmbcp says 0 for a single-byte one,
// which under msvcrt is the ANSI code page.
UINT FindTextCodePage() {
  int codePage = _getmbcp();
  return codePage != 0 ? static_cast<UINT>(codePage) : CP_ACP;
}

// Converts a NUL-terminated multibyte text; an unconvertible text becomes empty.
void WidenText(const char* text, UINT codePage, wchar_t* wide, int wideCount) {
  if (MultiByteToWideChar(codePage, 0, text, -1, wide, wideCount) == 0) wide[0] = 0;
  wide[wideCount - 1] = 0;
}

// Appends a NUL-terminated multibyte text to a wide one, cutting what does not fit.
void AppendWidenedText(wchar_t* wide, int wideCount, const char* text, UINT codePage) {
  wchar_t converted[2 * kTextCapacity];
  WidenText(text, codePage, converted, 2 * kTextCapacity);
  int used = lstrlenW(wide);
  if (used < wideCount - 1) lstrcpynW(wide + used, converted, wideCount - used);
}

// Writes a dialog template word by word into a caller's buffer. Overflow is remembered, never written.
struct TemplateWriter {
  WORD* words;
  size_t capacity;
  size_t used;
  bool overflow;
};

void AppendWord(TemplateWriter& writer, WORD word) {
  if (writer.used >= writer.capacity) {
    writer.overflow = true;
    return;
  }
  writer.words[writer.used++] = word;
}

void AppendDword(TemplateWriter& writer, DWORD value) {
  AppendWord(writer, LOWORD(value));
  AppendWord(writer, HIWORD(value));
}

void AppendWideText(TemplateWriter& writer, const wchar_t* text) {
  for (; *text != 0; ++text) AppendWord(writer, static_cast<WORD>(*text));
  AppendWord(writer, 0);
}

void AlignToDword(TemplateWriter& writer) {
  if (writer.used % 2 != 0) AppendWord(writer, 0);
}

void AppendDialogHeader(TemplateWriter& writer, DWORD style, DWORD extendedStyle, WORD itemCount, short width,
                        short height) {
  AppendDword(writer, style);
  AppendDword(writer, extendedStyle);
  AppendWord(writer, itemCount);
  AppendWord(writer, 0);  // x and y: DS_CENTER places the dialog
  AppendWord(writer, 0);
  AppendWord(writer, static_cast<WORD>(width));
  AppendWord(writer, static_cast<WORD>(height));
  AppendWord(writer, 0);  // no menu
  AppendWord(writer, 0);  // the standard dialog class
  AppendWord(writer, 0);  // title set when the dialog starts
  AppendWord(writer, 8);  // DS_SETFONT: point size, then the face
  AppendWideText(writer, L"MS Shell Dlg");
}

void AppendControl(TemplateWriter& writer, WORD classAtom, WORD id, DWORD style, short x, short y, short width,
                   short height, const wchar_t* text) {
  AlignToDword(writer);
  AppendDword(writer, style | WS_CHILD | WS_VISIBLE);
  AppendDword(writer, 0);
  AppendWord(writer, static_cast<WORD>(x));
  AppendWord(writer, static_cast<WORD>(y));
  AppendWord(writer, static_cast<WORD>(width));
  AppendWord(writer, static_cast<WORD>(height));
  AppendWord(writer, id);
  AppendWord(writer, 0xFFFF);
  AppendWord(writer, classAtom);
  AppendWideText(writer, text);
  AppendWord(writer, 0);  // no creation data
}

// Lays out the dialog, in dialog units, leaving out the key, length and warning lines when there is nothing
// to say. Returns false when the template did not fit the buffer.
bool BuildPromptTemplate(bool namesKey, bool hasLengthHint, int warningLines, DWORD extendedStyle,
                         TemplateWriter& writer) {
  const short kWidth = 260;
  const short kMargin = 7;
  const short kInner = kWidth - 2 * kMargin;
  const short kButtonWidth = 50;
  const short kButtonHeight = 14;

  short y = kMargin;
  short introY = y;
  y += 10;
  short keyY = y;
  if (namesKey) y += 11;
  short labelY = y;
  y += 13;
  short lengthY = y;
  if (hasLengthHint) y += 12;
  short warningY = y;
  short warningHeight = static_cast<short>(warningLines * 10);
  if (warningLines > 0) y += (warningHeight > 22 ? warningHeight : 22) + 4;
  short fieldY = y;
  y += 18;
  short refusalY = y;
  y += 20;
  short buttonY = y;
  short height = static_cast<short>(y + kButtonHeight + kMargin);

  WORD itemCount = static_cast<WORD>(7 + (namesKey ? 1 : 0) + (hasLengthHint ? 1 : 0) + (warningLines > 0 ? 2 : 0));
  AppendDialogHeader(writer,
                     DS_MODALFRAME | DS_SETFONT | DS_CENTER | DS_SETFOREGROUND | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                     extendedStyle, itemCount, kWidth, height);
  AppendControl(writer, kStaticClass, kIntroId, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin, introY, kInner, 9,
                L"");
  if (namesKey) {
    AppendControl(writer, kStaticClass, kKeyId, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin + 8, keyY, kInner - 8,
                  10, L"");
  }
  AppendControl(writer, kStaticClass, kLabelId, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, kMargin + 8, labelY, kInner - 8,
                10, L"");
  if (hasLengthHint) {
    AppendControl(writer, kStaticClass, kLengthId, SS_LEFT | SS_NOPREFIX, kMargin, lengthY, kInner, 9, L"");
  }
  if (warningLines > 0) {
    AppendControl(writer, kStaticClass, kWarningIconId, SS_ICON, kMargin, warningY, 21, 20, L"");
    AppendControl(writer, kStaticClass, kWarningId, SS_LEFT | SS_NOPREFIX, kMargin + 26, warningY + 1, kInner - 26,
                  warningHeight, L"");
  }
  AppendControl(writer, kStaticClass, kPinCaptionId, SS_LEFT | SS_NOPREFIX, kMargin, fieldY + 3, 26, 9, L"");
  AppendControl(writer, kEditClass, kPinFieldId, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, kMargin + 28,
                fieldY, kInner - 28, 14, L"");
  AppendControl(writer, kStaticClass, kRefusalId, SS_LEFT | SS_NOPREFIX, kMargin, refusalY, kInner, 18, L"");
  AppendControl(writer, kButtonClass, IDOK, BS_DEFPUSHBUTTON | WS_TABSTOP, kWidth - kMargin - 2 * kButtonWidth - 4,
                buttonY, kButtonWidth, kButtonHeight, L"OK");
  AppendControl(writer, kButtonClass, IDCANCEL, BS_PUSHBUTTON | WS_TABSTOP, kWidth - kMargin - kButtonWidth, buttonY,
                kButtonWidth, kButtonHeight, L"Cancel");
  return !writer.overflow;
}

void SetControlText(HWND dialog, int id, const char* text, UINT codePage) {
  wchar_t wide[kTextCapacity];
  WidenText(text, codePage, wide, kTextCapacity);
  SetDlgItemTextW(dialog, id, wide);
}

// The token label as the window shows it: widened with the process code page, without control characters.
void WidenShownLabel(const char* label, UINT codePage, wchar_t* wide, int wideCount) {
  bool hasLabel = label != nullptr && label[0] != 0;
  WidenText(ChooseShownLabel(label), hasLabel ? codePage : CP_ACP, wide, wideCount);
  ReplaceControlCharacters(wide);
}

bool IsUtf8CodePage(UINT codePage) { return codePage == CP_UTF8 || (codePage == CP_ACP && GetACP() == CP_UTF8); }

// Copies at most nameSize - 1 bytes of a multibyte text, ending at a whole character of the code page.
void CutAtWholeCharacter(const char* text, UINT codePage, char* name, size_t nameSize) {
  if (IsUtf8CodePage(codePage)) {
    lstrcpynA(name, text, static_cast<int>(nameSize));
    if (static_cast<size_t>(lstrlenA(name)) + 1 == nameSize) DropUnfinishedCharacter(name);
    return;
  }
  size_t used = 0;
  for (;;) {
    size_t length = IsDBCSLeadByteEx(codePage, static_cast<BYTE>(text[used])) && text[used + 1] != 0 ? 2 : 1;
    if (text[used] == 0 || used + length + 1 > nameSize) break;
    for (size_t i = 0; i < length; ++i) name[used + i] = text[used + i];
    used += length;
  }
  name[used] = 0;
}

// The key's name as the window shows it: like the token label, cut to whole characters first, so that a
// long name never makes the conversion fail as a whole.
void WidenShownKeyName(const char* keyName, UINT codePage, wchar_t* wide, int wideCount) {
  bool named = keyName != nullptr && keyName[0] != 0;
  char cut[DLG_SHOWN_NAME_SIZE];
  CutAtWholeCharacter(ChooseShownKeyName(keyName), named ? codePage : CP_ACP, cut, sizeof cut);
  WidenText(cut, named ? codePage : CP_ACP, wide, wideCount);
  ReplaceControlCharacters(wide);
}

// Under a key's name: 'on the token "Demo token"', the label as WidenShownLabel shows it.
void ComposeTokenLine(const char* label, UINT codePage, wchar_t* text, int textCount) {
  bool hasLabel = label != nullptr && label[0] != 0;
  wchar_t shownLabel[kTextCapacity];
  WidenShownLabel(label, codePage, shownLabel, kTextCapacity);
  text[0] = 0;
  AppendWidenedText(text, textCount, kPromptOnToken, CP_ACP);
  AppendWidenedText(text, textCount, hasLabel ? " \"" : " ", CP_ACP);
  int used = lstrlenW(text);
  lstrcpynW(text + used, shownLabel, textCount - used);
  if (hasLabel) AppendWidenedText(text, textCount, "\"", CP_ACP);
}

// "pkcs11-tool.exe wants to use the token", or "... wants to sign with the key": the base name of the
// process's executable and what it asks for.
void ComposeAskerText(DLG_PURPOSE purpose, wchar_t* text, int textCount) {
  wchar_t path[MAX_PATH + 1];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  text[0] = 0;
  if (length > 0 && length <= MAX_PATH) {
    const wchar_t* base = path;
    for (const wchar_t* at = path; *at != 0; ++at) {
      if (*at == L'\\' || *at == L'/') base = at + 1;
    }
    lstrcpynW(text, base, textCount);
    ReplaceControlCharacters(text);
  }
  if (text[0] == 0) AppendWidenedText(text, textCount, kPromptUnnamedProgram, CP_ACP);
  AppendWidenedText(text, textCount, DescribeAskedUse(purpose), CP_ACP);
}

// Only a window station that is shown to someone (WSF_VISIBLE), with a desktop for this thread, can carry
// the dialog. Anything unreadable counts as not shown: waiting for ever is worse than not asking.
bool CanShowWindows() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0 && GetThreadDesktop(GetCurrentThreadId()) != nullptr;
}

// The warnings under the length hint: the previous PIN was wrong, and how many tries are left.
void ComposeWarningText(const DLG_PIN_REQUEST& request, TriesWarning warning, wchar_t* text, int textCount) {
  text[0] = 0;
  if (request.firstAttempt == 0) AppendWidenedText(text, textCount, kPromptPreviousWrong, CP_ACP);
  const char* tries = DescribeTriesWarning(warning);
  if (tries != nullptr) {
    if (text[0] != 0) AppendWidenedText(text, textCount, "\r\n", CP_ACP);
    AppendWidenedText(text, textCount, tries, CP_ACP);
  }
}

int CountWarningLines(const DLG_PIN_REQUEST& request) {
  return (request.firstAttempt == 0 ? 1 : 0) + (ChooseTriesWarning(request) != TriesWarning::kNone ? 1 : 0);
}

// The edit control keeps its own copy of the PIN. Overwrite it in place with as many blanks, which the
// control does without reallocating, then empty it, so that the PIN does not outlive the dialog there.
void ScrubPinField(HWND dialog) {
  HWND field = GetDlgItem(dialog, kPinFieldId);
  int length = GetWindowTextLengthW(field);
  wchar_t blanks[DLG_TYPED_PIN_LIMIT + 2];
  if (length > DLG_TYPED_PIN_LIMIT + 1) length = DLG_TYPED_PIN_LIMIT + 1;
  for (int i = 0; i < length; ++i) blanks[i] = L' ';
  blanks[length] = 0;
  SendMessageW(field, EM_SETSEL, 0, -1);
  SendMessageW(field, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(blanks));
  SetWindowTextW(field, L"");
  SendMessageW(field, EM_EMPTYUNDOBUFFER, 0, 0);
}

void ShowRefusal(HWND dialog, const wchar_t* refusal) {
  SetDlgItemTextW(dialog, kRefusalId, refusal);
  HWND field = GetDlgItem(dialog, kPinFieldId);
  SendMessageW(field, EM_SETSEL, 0, -1);
  SetFocus(field);
}

// How many bytes the typed text takes in the code page, and with which flags to narrow it. A character that
// the code page cannot carry makes the text unrepresentable, so that no PIN with a substituted '?' ever
// reaches the token. Code pages that take neither the flag nor the check (a few ISO-2022 and GB18030 ones)
// are narrowed plainly.
int MeasureNarrowedText(UINT codePage, const wchar_t* text, int length, DWORD* flags, bool* representable) {
  BOOL usedDefault = FALSE;
  bool checksDefault = codePage != CP_UTF8 && codePage != CP_UTF7;
  *flags = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : codePage == CP_UTF7 ? 0 : WC_NO_BEST_FIT_CHARS;
  int byteCount =
    WideCharToMultiByte(codePage, *flags, text, length, nullptr, 0, nullptr, checksDefault ? &usedDefault : nullptr);
  if (byteCount == 0 && (GetLastError() == ERROR_INVALID_FLAGS || GetLastError() == ERROR_INVALID_PARAMETER)) {
    *flags = 0;
    usedDefault = FALSE;
    byteCount = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
  }
  *representable = byteCount > 0 && !usedDefault;
  return byteCount;
}

// OK: takes the PIN from the field into the caller's buffer, or refuses it and keeps the dialog open.
// A PIN that does not fit the buffer is refused, never cut (see JudgeTypedPin).
void AcceptTypedPin(HWND dialog, PromptSession& session) {
  PinMemory<wchar_t[DLG_TYPED_PIN_LIMIT + 2]> typedMemory;
  auto& typed = *typedMemory;
  int typedLength = GetDlgItemTextW(dialog, kPinFieldId, typed, DLG_TYPED_PIN_LIMIT + 2);
  UINT codePage = session.codePage;
  DWORD flags = 0;
  int byteCount = 0;
  bool representable = true;
  if (typedLength > DLG_TYPED_PIN_LIMIT) {
    byteCount = typedLength;  // already too long, whatever the code page makes of it
  } else if (typedLength > 0) {
    byteCount = MeasureNarrowedText(codePage, typed, typedLength, &flags, &representable);
  }

  wchar_t refusal[kTextCapacity];
  refusal[0] = 0;
  if (!representable) {
    WidenText(kPromptUnrepresentable, CP_ACP, refusal, kTextCapacity);
  } else {
    switch (JudgeTypedPin(static_cast<size_t>(byteCount), session.result->ulPinLen, session.request->ulMinPinLen)) {
      case TypedPinVerdict::kAccepted: {
        int written = byteCount == 0 ? 0
                                     : WideCharToMultiByte(codePage, flags, typed, typedLength,
                                                           reinterpret_cast<char*>(session.result->pPin), byteCount,
                                                           nullptr, nullptr);
        SecureZeroMemory(typed, sizeof typed);
        if (written != byteCount) {
          SecureZeroMemory(session.result->pPin, session.result->ulPinLen);
          ScrubPinField(dialog);
          EndDialog(dialog, -1);
          return;
        }
        session.result->ulPinLen = static_cast<CK_ULONG>(byteCount);
        ScrubPinField(dialog);
        EndDialog(dialog, IDOK);
        return;
      }
      case TypedPinVerdict::kEmpty:
        WidenText(kPromptEmptyPin, CP_ACP, refusal, kTextCapacity);
        break;
      case TypedPinVerdict::kTooLong: {
        char text[kTextCapacity];
        FormatTooLongRefusal(session.result->ulPinLen, text, sizeof text);
        WidenText(text, CP_ACP, refusal, kTextCapacity);
        break;
      }
    }
  }
  SecureZeroMemory(typed, sizeof typed);
  ShowRefusal(dialog, refusal);
}

void StartPromptDialog(HWND dialog, PromptSession& session) {
  const DLG_PIN_REQUEST& request = *session.request;
  wchar_t title[kTextCapacity];
  WidenText(kPromptTitle, CP_ACP, title, kTextCapacity);
  SetWindowTextW(dialog, title);
  wchar_t text[kTextCapacity];
  ComposeAskerText(session.purpose, text, kTextCapacity);
  SetDlgItemTextW(dialog, kIntroId, text);
  // Label and key name go through the process code page; our own texts are ASCII.
  bool namesKey = session.purpose != DLG_PURPOSE_LOGIN;
  if (namesKey) {
    WidenShownKeyName(session.keyName, session.codePage, text, kTextCapacity);
    SetDlgItemTextW(dialog, kKeyId, text);
    ComposeTokenLine(request.pLabel, session.codePage, text, kTextCapacity);
  } else {
    WidenShownLabel(request.pLabel, session.codePage, text, kTextCapacity);
  }
  SetDlgItemTextW(dialog, kLabelId, text);
  char lengthHint[kTextCapacity];
  FormatLengthHint(request.ulMinPinLen, request.ulMaxPinLen, session.result->ulPinLen, lengthHint, sizeof lengthHint);
  if (lengthHint[0] != 0) SetControlText(dialog, kLengthId, lengthHint, CP_ACP);
  if (CountWarningLines(request) > 0) {
    wchar_t warning[kTextCapacity];
    ComposeWarningText(request, session.triesWarning, warning, kTextCapacity);
    SetDlgItemTextW(dialog, kWarningId, warning);
    WORD iconId = session.triesWarning == TriesWarning::kFinalTry ? kErrorIconResource : kWarningIconResource;
    HICON icon = LoadIconW(nullptr, MAKEINTRESOURCEW(iconId));
    SendDlgItemMessageW(dialog, kWarningIconId, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  }
  SetControlText(dialog, kPinCaptionId, kPromptPinCaption, CP_ACP);

  // A bold name, so that the user sees at once which token, or which key, is meant.
  HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
  LOGFONTW face;
  if (dialogFont != nullptr && GetObjectW(dialogFont, sizeof face, &face) == sizeof face) {
    face.lfWeight = FW_BOLD;
    session.labelFont = CreateFontIndirectW(&face);
    if (session.labelFont != nullptr) {
      SendDlgItemMessageW(dialog, namesKey ? kKeyId : kLabelId, WM_SETFONT, reinterpret_cast<WPARAM>(session.labelFont),
                          FALSE);
    }
  }

  // One more than our limit, so that an over-long PIN shows up as too long instead of being cut by the field.
  SendDlgItemMessageW(dialog, kPinFieldId, EM_LIMITTEXT, DLG_TYPED_PIN_LIMIT + 1, 0);
  SetForegroundWindow(dialog);
  SetFocus(GetDlgItem(dialog, kPinFieldId));
}

INT_PTR CALLBACK HandlePromptMessage(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  PromptSession* session = reinterpret_cast<PromptSession*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      StartPromptDialog(dialog, *reinterpret_cast<PromptSession*>(lParam));
      return FALSE;  // focus set by hand, in the PIN field
    case WM_CTLCOLORSTATIC: {
      int id = GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
      bool alarming = id == kRefusalId ||
                      (id == kWarningId && session != nullptr && session->triesWarning == TriesWarning::kFinalTry);
      if (!alarming) return FALSE;
      HDC context = reinterpret_cast<HDC>(wParam);
      SetTextColor(context, RGB(176, 0, 0));
      SetBkColor(context, GetSysColor(COLOR_BTNFACE));
      return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_COMMAND:
      if (session == nullptr) return FALSE;
      if (LOWORD(wParam) == IDOK) {
        AcceptTypedPin(dialog, *session);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {  // Cancel, Escape and the close box all end up here
        ScrubPinField(dialog);
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      if (session != nullptr && session->labelFont != nullptr) {
        DeleteObject(session->labelFont);
        session->labelFont = nullptr;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// The window to stay in front of: the calling thread's active window. Without one the dialog goes on top
// of every window, since nothing else keeps it from opening behind the application.
HWND FindOwnerWindow() { return GetActiveWindow(); }

DLG_STATUS ShowPrompt(DLG_PIN_REQUEST* request, DLG_PURPOSE purpose, const char* keyName, DLG_PIN_RESULT* result) {
  if (!IsUsableRequest(request, result)) return DLG_PROMPT_FAILED;
  if (!CanShowWindows()) return DLG_UNAVAILABLE;
  purpose = ChooseShownPurpose(purpose);
  PromptSession session = {request, purpose, keyName, result, FindTextCodePage(), ChooseTriesWarning(*request),
                           nullptr};
  HWND owner = FindOwnerWindow();

  alignas(4) WORD templateWords[512];
  TemplateWriter writer = {templateWords, sizeof templateWords / sizeof templateWords[0], 0, false};
  char lengthHint[kTextCapacity];
  FormatLengthHint(request->ulMinPinLen, request->ulMaxPinLen, result->ulPinLen, lengthHint, sizeof lengthHint);
  if (!BuildPromptTemplate(purpose != DLG_PURPOSE_LOGIN, lengthHint[0] != 0, CountWarningLines(*request),
                           owner == nullptr ? WS_EX_TOPMOST : 0, writer)) {
    return DLG_PROMPT_FAILED;
  }

  INT_PTR answer =
    DialogBoxIndirectParamW(reinterpret_cast<HINSTANCE>(&__ImageBase), reinterpret_cast<LPCDLGTEMPLATEW>(templateWords),
                            owner, HandlePromptMessage, reinterpret_cast<LPARAM>(&session));
  if (answer == IDOK) return DLG_OK;
  if (answer == IDCANCEL) return DLG_CANCELLED;
  return DLG_PROMPT_FAILED;
}

DLG_STATUS CK_CALL PromptPin(DLG_PIN_REQUEST* request, DLG_PIN_RESULT* result) {
  return ShowPrompt(request, DLG_PURPOSE_LOGIN, nullptr, result);
}

// The same dialog, saying what the PIN is for: the user login, or one signature or decryption with a key.
DLG_STATUS CK_CALL PromptPinFor(DLG_PURPOSE_REQUEST* request, DLG_PIN_RESULT* result) {
  if (request == nullptr) return DLG_PROMPT_FAILED;
  return ShowPrompt(&request->pin, request->purpose, request->pKeyLabel, result);
}

void CK_CALL NotifyPinLocked(const char* label) {
  if (!CanShowWindows()) return;  // nobody to tell; the caller still gets its locked-PIN result
  wchar_t text[2 * kTextCapacity];
  text[0] = 0;
  AppendWidenedText(text, 2 * kTextCapacity, kLockedBefore, CP_ACP);
  wchar_t shownLabel[kTextCapacity];
  WidenShownLabel(label, FindTextCodePage(), shownLabel, kTextCapacity);
  int used = lstrlenW(text);
  lstrcpynW(text + used, shownLabel, 2 * kTextCapacity - used);
  AppendWidenedText(text, 2 * kTextCapacity, kLockedAfter, CP_ACP);
  wchar_t title[kTextCapacity];
  WidenText(kLockedTitle, CP_ACP, title, kTextCapacity);
  HWND owner = FindOwnerWindow();
  MessageBoxW(owner, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND | (owner == nullptr ? MB_TOPMOST : 0));
}

DLG_FUNCTION_LIST dialogFunctions = {DLG_MODULE_VERSION, PromptPin, NotifyPinLocked};
DLG_PURPOSE_FUNCTION_LIST purposeFunctions = {DLG_MODULE_VERSION, PromptPinFor};

}  // namespace

extern "C" DLG_FUNCTION_LIST* CK_CALL DLG_GetFunctionList(void) { return &dialogFunctions; }

extern "C" DLG_PURPOSE_FUNCTION_LIST* CK_CALL DLG_GetPurposeFunctionList(void) { return &purposeFunctions; }

// FreeLibrary (reserved NULL): nobody is inside any more, so the PIN region goes. At process exit other
// threads may still be.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ReleasePinRegion();
  return TRUE;
}
