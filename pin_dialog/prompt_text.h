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
extern const char kPromptSignsWith[];        // in place of kPromptAsks for one signature, before the key
extern const char kPromptDecryptsWith[];     // the same for one decryption
extern const char kPromptOnToken[];          // the line under a key's name, before the token's label
extern const char kPromptEnterPinSign[];     // kPromptEnterPin for one signature
extern const char kPromptEnterPinDecrypt[];  // kPromptEnterPin for one decryption
extern const char kPromptUnnamedKey[];       // shown in place of an empty key name
extern const char kLockedTitle[];
extern const char kLockedBefore[];  // kLockedBefore + label + kLockedAfter
extern const char kLockedAfter[];

// The most bytes, NUL included, of a name not ours (program, token label, key name) that a window shows,
// so that the whole description still fits one pinentry line after escaping. The terminal has no such
// limit and takes names up to a file name's length.
#define DLG_SHOWN_NAME_SIZE 100
#define DLG_SHOWN_TERMINAL_NAME_SIZE 256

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

// Copies a name not ours as CopyShownText does and, when it had to be cut, drops the unfinished UTF-8
// character at the cut, so that the user sees whole characters.
void CopyShownName(const char* name, char* shown, size_t shownSize, ShownEncoding encoding = ShownEncoding::kUtf8);

// Drops a UTF-8 sequence that a cut left unfinished at the end of text.
void DropUnfinishedCharacter(char* text);

// The purpose a prompt shows: DLG_PURPOSE_SIGN or DLG_PURPOSE_DECRYPT as asked; any other value reads as
// the user login, which is what a caller that knows no purpose means.
DLG_PURPOSE ChooseShownPurpose(DLG_PURPOSE purpose);

// After the program's name: kPromptAsks, kPromptSignsWith or kPromptDecryptsWith.
const char* DescribeAskedUse(DLG_PURPOSE purpose);

// The terminal's line on what the PIN is for: kPromptEnterPin, kPromptEnterPinSign or kPromptEnterPinDecrypt.
const char* DescribePinUse(DLG_PURPOSE purpose);

// The key name to show: the request's, or kPromptUnnamedKey when it is missing or empty.
const char* ChooseShownKeyName(const char* keyName);

enum class PromptForm {
  kTerminal,  // every line ends in '\n', the line on what the PIN is for and the wrong-PIN warning included
  kPinentry,  // the description of a pinentry window: lines joined by '\n', the wrong PIN left to the error line
};

// Writes what a prompt says above its PIN field into text, cut to textSize - 1 bytes. The first line names
// the program and what it wants: the token ("pkcs11-tool wants to use the token "Demo token".") for the
// user login; for a key's prompt the operation and the key ("... wants to sign with the key "Signing
// key""), with the token on the line below ("on the token "Demo token"."). Then the length we take and the
// warnings. The names are not ours: control characters become '?' and each is cut at a whole character to
// the form's size. No I/O: the caller shows the text.
void ComposePromptText(const DLG_PURPOSE_REQUEST& request, const char* program, CK_ULONG bufferSize, PromptForm form,
                       char* text, size_t textSize, ShownEncoding encoding = ShownEncoding::kUtf8);

// True when the request and result can be served at all: both present and a buffer of at least one byte.
bool IsUsableRequest(const DLG_PIN_REQUEST* request, const DLG_PIN_RESULT* result);
