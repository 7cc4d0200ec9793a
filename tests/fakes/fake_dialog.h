// The scripted PIN dialog double (veldlkn1) and the tests share this record. FakeDialog_Control()
// hands out the address of the loaded copy's own instance. Plain data of fixed size, as in
// fake_token.h; the inline helpers take the double's lock.
#pragma once

#include <stdint.h>
#include <string.h>

#include "pin_dialog.h"
#include "tests/fakes/fake_token.h"  // FAKE_EXPORT

#define FAKE_DIALOG_CONTROL_ENTRY "FakeDialog_Control"

const unsigned kFakeDialogScriptCapacity = 64;
const unsigned kFakeDialogRecordCapacity = 256;
const unsigned kFakeDialogPinCapacity = 256;  // the longest PIN the login step takes
const unsigned kFakeDialogLabelCapacity = 64;
const unsigned kFakeDialogKeyLabelCapacity = 128;  // beyond the longest key name the wrapper gives

// What an answer does with the DLG_PIN_RESULT it is offered.
enum FakeDialogMode : unsigned {
  kDialogLeaveResult = 0,   // touch nothing (the default for a bare status)
  kDialogWriteOffered = 1,  // write the PIN into the offered buffer (at most its size), ulPinLen = PIN length
  kDialogOwnMemory = 2,     // point pPin at the double's own copy of the PIN, ulPinLen = PIN length
  kDialogRawOffered = 3,    // keep pPin, write the PIN bytes (at most the offered size), ulPinLen = rawLength
  kDialogRawPointer = 4,    // pPin = rawPointer, ulPinLen = rawLength; nothing written
};

struct FakeDialogPrompt;

// Runs after the scripted answer has been applied, outside the double's lock, on the prompting
// thread; its result is the status that DLG_PromptPin returns.
typedef DLG_STATUS(CK_CALL* FAKE_DIALOG_HOOK)(void* context, const DLG_PIN_REQUEST* request, DLG_PIN_RESULT* result,
                                              DLG_STATUS scripted);
typedef void(CK_CALL* FAKE_DIALOG_NOTICE_HOOK)(void* context, const char* pLabel);

struct FakeDialogAnswer {
  DLG_STATUS status;
  FakeDialogMode mode;
  CK_BYTE pin[kFakeDialogPinCapacity];
  CK_ULONG pinLen;
  CK_BYTE_PTR rawPointer;
  CK_ULONG rawLength;
  FAKE_DIALOG_HOOK hook;  // optional
  void* hookContext;
};

// A prompt as DLG_PromptPin or DLG_PromptPinFor saw it when called (before the answer was applied).
struct FakeDialogPrompt {
  bool purposeTable;    // asked through DLG_PromptPinFor
  DLG_PURPOSE purpose;  // its request's purpose; 0 through DLG_PromptPin
  bool keyLabelNull;    // its request's pKeyLabel was NULL (true through DLG_PromptPin)
  char keyLabel[kFakeDialogKeyLabelCapacity];
  size_t keyLabelLength;
  bool labelNull;
  char label[kFakeDialogLabelCapacity];  // copied up to its NUL, at most kFakeDialogLabelCapacity - 1 bytes
  size_t labelLength;
  uintptr_t labelPointer;
  uintptr_t requestPointer;
  CK_ULONG ulMinPinLen;
  CK_ULONG ulMaxPinLen;
  CK_BYTE countNotLow;
  CK_BYTE finalTry;
  CK_BYTE firstAttempt;
  CK_BYTE unused;
  uintptr_t offeredPin;    // pResult->pPin as offered
  CK_ULONG offeredLen;     // pResult->ulPinLen as offered
  DLG_STATUS status;       // what was returned
  bool scripted;           // false: the script was empty and DLG_CANCELLED answered
  unsigned long sequence;  // shared with the fake token's log when linked
  uintptr_t thread;
  CK_BYTE ownPin[kFakeDialogPinCapacity];  // kDialogOwnMemory points here; stays valid until reset
};

struct FakeDialogNotice {
  bool labelNull;
  char label[kFakeDialogLabelCapacity];
  size_t labelLength;
  uintptr_t labelPointer;
  unsigned long sequence;
  uintptr_t thread;
};

struct FakeDialogControl {
  void(CK_CALL* Lock)();
  void(CK_CALL* Unlock)();
  void(CK_CALL* Reset)();  // script, records, hooks and counters as after load

  DLG_FUNCTION_LIST* table;  // what DLG_GetFunctionList returns
  unsigned getFunctionListCalls;
  DLG_PURPOSE_FUNCTION_LIST* purposeTable;  // what DLG_GetPurposeFunctionList returns
  unsigned getPurposeFunctionListCalls;

  FakeDialogAnswer script[kFakeDialogScriptCapacity];
  unsigned scriptHead;
  unsigned scriptCount;

  FakeDialogPrompt prompts[kFakeDialogRecordCapacity];
  unsigned promptCount;
  FakeDialogNotice notices[kFakeDialogRecordCapacity];
  unsigned noticeCount;

  FAKE_DIALOG_NOTICE_HOOK noticeHook;  // optional, runs outside the lock
  void* noticeHookContext;

  unsigned long ownSequence;
  unsigned long* sequence;  // &ownSequence unless linked to the fake token's counter
};

typedef FakeDialogControl*(CK_CALL* FAKE_DIALOG_CONTROL_FN)();

class FakeDialogLock {
 public:
  explicit FakeDialogLock(FakeDialogControl* control) : control_(control) { control_->Lock(); }
  ~FakeDialogLock() { control_->Unlock(); }
  FakeDialogLock(const FakeDialogLock&) = delete;
  FakeDialogLock& operator=(const FakeDialogLock&) = delete;

 private:
  FakeDialogControl* control_;
};

// Appends an answer to the script; returns it so that a test can adjust it (hook, mode) in place.
inline FakeDialogAnswer* AddAnswer(FakeDialogControl* control, const FakeDialogAnswer& answer) {
  FakeDialogLock lock(control);
  if (control->scriptCount == kFakeDialogScriptCapacity) return nullptr;
  FakeDialogAnswer* slot = &control->script[(control->scriptHead + control->scriptCount++) % kFakeDialogScriptCapacity];
  *slot = answer;
  return slot;
}

inline FakeDialogAnswer MakeAnswer(DLG_STATUS status, FakeDialogMode mode, const void* pin = nullptr,
                                   size_t pinLen = 0) {
  FakeDialogAnswer answer;
  memset(&answer, 0, sizeof answer);
  answer.status = status;
  answer.mode = mode;
  if (pinLen > kFakeDialogPinCapacity) pinLen = kFakeDialogPinCapacity;
  if (pin != nullptr) memcpy(answer.pin, pin, pinLen);
  answer.pinLen = static_cast<CK_ULONG>(pinLen);
  return answer;
}

// The user types pin: status 0, the PIN written into the offered buffer.
inline FakeDialogAnswer* AnswerPin(FakeDialogControl* control, const char* pin) {
  return AddAnswer(control, MakeAnswer(DLG_OK, kDialogWriteOffered, pin, strlen(pin)));
}

// Status 0 with the PIN in the double's own memory.
inline FakeDialogAnswer* AnswerPinInOwnMemory(FakeDialogControl* control, const char* pin) {
  return AddAnswer(control, MakeAnswer(DLG_OK, kDialogOwnMemory, pin, strlen(pin)));
}

// A bare status (DLG_CANCELLED, a failure code, or 0 with the result untouched).
inline FakeDialogAnswer* AnswerStatus(FakeDialogControl* control, DLG_STATUS status) {
  return AddAnswer(control, MakeAnswer(status, kDialogLeaveResult));
}

inline FakeDialogAnswer* AnswerCancel(FakeDialogControl* control) { return AnswerStatus(control, DLG_CANCELLED); }

// Status 0 leaving pPin = pointer and ulPinLen = length exactly.
inline FakeDialogAnswer* AnswerRawPointer(FakeDialogControl* control, CK_BYTE_PTR pointer, CK_ULONG length) {
  FakeDialogAnswer answer = MakeAnswer(DLG_OK, kDialogRawPointer);
  answer.rawPointer = pointer;
  answer.rawLength = length;
  return AddAnswer(control, answer);
}

// Status 0 keeping the offered buffer, pin written into it, ulPinLen = length (may exceed the buffer).
inline FakeDialogAnswer* AnswerRawOffered(FakeDialogControl* control, const char* pin, CK_ULONG length) {
  FakeDialogAnswer answer = MakeAnswer(DLG_OK, kDialogRawOffered, pin, strlen(pin));
  answer.rawLength = length;
  return AddAnswer(control, answer);
}

inline unsigned PromptCount(FakeDialogControl* control) {
  FakeDialogLock lock(control);
  return control->promptCount;
}

inline unsigned NoticeCount(FakeDialogControl* control) {
  FakeDialogLock lock(control);
  return control->noticeCount;
}

// How many scripted answers are still unused.
inline unsigned AnswersLeft(FakeDialogControl* control) {
  FakeDialogLock lock(control);
  return control->scriptCount;
}
