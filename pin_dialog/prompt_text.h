// What both PIN dialog modules (the Windows dialog and the terminal prompt) say to the user, and how they
// judge a typed PIN before handing it back. Texts are plain ASCII so that they read the same under any
// code page or terminal encoding; only the token label arrives in the process's multibyte encoding.
#pragma once

#include <stddef.h>

#include "pin_dialog.h"

// Status for every failure of the prompt itself (no terminal, no window, bad arguments). Any non-zero
// value other than DLG_CANCELLED means "the prompt failed" to the caller; this one is ours.
#define DLG_PROMPT_FAILED 0x80003002U

// The version word of our DLG_FUNCTION_LIST: 1.0, major in the high half.
#define DLG_MODULE_VERSION 0x00010000UL

// Longest PIN, in bytes, that either module reads from the user. Anything longer is refused, whatever the
// caller's buffer could hold.
#define DLG_TYPED_PIN_LIMIT 256

extern const char kPromptTitle[];           // window title
extern const char kPromptAsks[];            // after the program's name, before the label
extern const char kPromptUnnamedProgram[];  // in place of a program name that cannot be found
extern const char kPromptEnterPin[];        // the terminal's line after the one naming program and token
extern const char kPromptUnnamedToken[];    // shown in place of an empty label
extern const char kPromptPinCaption[];      // beside the PIN field
extern const char kPromptPinTerminal[];     // the terminal's PIN line
extern const char kPromptPreviousWrong[];   // firstAttempt == 0
extern const char kPromptFewTriesLeft[];    // countNotLow == 0
extern const char kPromptFinalTry[];        // finalTry == 1, wins over kPromptFewTriesLeft
extern const char kPromptEmptyPin[];        // OK with an empty field (Windows wording)
extern const char kPromptEmptyPinTerminal[];
extern const char kPromptUnrepresentable[];  // characters the code page cannot carry
extern const char kLockedTitle[];
extern const char kLockedBefore[];  // kLockedBefore + label + kLockedAfter
extern const char kLockedAfter[];

enum class TriesWarning { kNone, kFewTriesLeft, kFinalTry };

enum class TypedPinVerdict { kAccepted, kEmpty, kTooLong };

// Which warning about the remaining tries the request calls for; the final try outranks "few left".
TriesWarning ChooseTriesWarning(const DLG_PIN_REQUEST& request);

// The warning's text, or nullptr for kNone.
const char* DescribeTriesWarning(TriesWarning warning);

// Writes the hint on the PIN length we will take ("The PIN has 4 to 8 characters.") into text: from the
// token's minimum to the smallest of the token's maximum, the caller's buffer and our own reading limit,
// so that the hint never names a length that would be refused. A maximum of 0 or all bits set means the
// token names no upper bound. Empty when the limits say nothing useful (a maximum below the minimum).
void FormatLengthHint(CK_ULONG minPinLen, CK_ULONG maxPinLen, CK_ULONG bufferSize, char* text, size_t textSize);

// Writes the refusal of a PIN that does not fit the caller's buffer of bufferSize bytes (or our own limit).
void FormatTooLongRefusal(CK_ULONG bufferSize, char* text, size_t textSize);

// Decides whether a typed PIN of byteCount bytes may go back to the caller. A PIN that does not fit the
// caller's buffer is refused rather than cut: a shortened PIN is a wrong PIN and would cost the user one of
// the token's tries. An empty PIN is refused unless the token allows one (minimum length 0).
TypedPinVerdict JudgeTypedPin(size_t byteCount, CK_ULONG bufferSize, CK_ULONG minPinLen);

// The label to show: the request's label, or kPromptUnnamedToken when it is missing or empty.
const char* ChooseShownLabel(const char* label);

// The program to name: the given name, or kPromptUnnamedProgram when it is empty.
const char* ChooseShownProgram(const char* name);

// How the place a text is shown in reads bytes from 0x80 up: as UTF-8, or as another character set,
// where each such byte is a character of its own.
enum class ShownEncoding { kUtf8, kOther };

// Copies a NUL-terminated text that is not ours (a token label, a program name) for showing, with every
// control character replaced by '?': the bytes below 0x20 and 0x7F, the C1 controls U+0080..U+009F as
// UTF-8 encodes them (0xC2 0x80..0x9F, two bytes to one '?'), and the raw bytes 0x80..0x9F, which a
// terminal of a single-byte character set reads as C1 controls (0x9B opens a command, as ESC [ does):
// for a UTF-8 display those that are not part of a valid UTF-8 character, for another display all. A
// terminal acts on them (clears the screen, sets its title, rings) instead of showing them. Cut, whole
// characters or not, to shownSize - 1.
void CopyShownText(const char* text, char* shown, size_t shownSize, ShownEncoding encoding = ShownEncoding::kUtf8);

// The same in place for a wide text (U+0000..U+001F and U+007F..U+009F), as a window shows it.
void ReplaceControlCharacters(wchar_t* text);

// True when the request and result can be served at all: both present and a buffer of at least one byte.
bool IsUsableRequest(const DLG_PIN_REQUEST* request, const DLG_PIN_RESULT* result);
