// The scripted PIN dialog double veldlkn1: answers prompts from a queue of scripted answers and
// records every prompt and lock notice as it saw them.
//
// Compile definition FAKE_DIALOG_NO_ENTRY makes the variant without the DLG_GetFunctionList export;
// FAKE_DIALOG_NULL_PROMPT and FAKE_DIALOG_NULL_NOTICE hand out a table with that entry NULL;
// FAKE_DIALOG_NO_PURPOSE_ENTRY leaves out DLG_GetPurposeFunctionList, as a module written from the plain
// interface does.
#include "tests/fakes/fake_dialog.h"

#include <stdio.h>
#include <stdlib.h>

#include "tests/fakes/fake_mutex.h"

namespace {

FakeMutex mutex;
FakeDialogControl control;
FakeDialogPrompt scratchPrompt;  // stands in for a record when the records are full
FakeDialogNotice scratchNotice;

void CK_CALL LockControl() { mutex.Lock(); }
void CK_CALL UnlockControl() { mutex.Unlock(); }

// Copies a label the caller promises to be NUL-terminated, reading no further than the copy needs.
template <size_t kCapacity>
void CopyLabel(const char* pLabel, bool* labelNull, char (&label)[kCapacity], size_t* labelLength) {
  *labelNull = pLabel == nullptr;
  size_t length = 0;
  if (pLabel != nullptr) {
    while (length < kCapacity - 1 && pLabel[length] != 0) {
      label[length] = pLabel[length];
      ++length;
    }
  }
  label[length] = 0;
  *labelLength = length;
}

// The record file's word for the purpose: "plain" through DLG_PromptPin.
const char* PurposeName(const FakeDialogPrompt& prompt) {
  if (!prompt.purposeTable) return "plain";
  if (prompt.purpose == DLG_PURPOSE_LOGIN) return "login";
  if (prompt.purpose == DLG_PURPOSE_SIGN) return "sign";
  if (prompt.purpose == DLG_PURPOSE_DECRYPT) return "decrypt";
  return "other";
}

void ApplyAnswer(const FakeDialogAnswer& answer, FakeDialogPrompt* prompt, DLG_PIN_RESULT* pResult) {
  if (pResult == nullptr) return;
  CK_ULONG offered = pResult->ulPinLen;
  CK_ULONG writable = answer.pinLen < offered ? answer.pinLen : offered;
  switch (answer.mode) {
    case kDialogLeaveResult:
      break;
    case kDialogWriteOffered:
      if (pResult->pPin != nullptr) memcpy(pResult->pPin, answer.pin, writable);
      pResult->ulPinLen = answer.pinLen;
      break;
    case kDialogOwnMemory:
      memcpy(prompt->ownPin, answer.pin, answer.pinLen);
      pResult->pPin = prompt->ownPin;
      pResult->ulPinLen = answer.pinLen;
      break;
    case kDialogRawOffered:
      if (pResult->pPin != nullptr) memcpy(pResult->pPin, answer.pin, writable);
      pResult->ulPinLen = answer.rawLength;
      break;
    case kDialogRawPointer:
      pResult->pPin = answer.rawPointer;
      pResult->ulPinLen = answer.rawLength;
      break;
  }
}

// A client in another process (pkcs11-tool) cannot reach the control record, so the environment can
// script the double at load and name a file that gets one line for every prompt and lock notice:
//   FAKE_DIALOG_SCRIPT="pin:246813,cancel,unavailable,status:1"   FAKE_DIALOG_RECORD=/path/to/record
char recordPath[1024];

void LoadScriptFromEnvironment() {
  const char* record = getenv("FAKE_DIALOG_RECORD");
  if (record != nullptr && strlen(record) < sizeof recordPath) strcpy(recordPath, record);
  const char* script = getenv("FAKE_DIALOG_SCRIPT");
  while (script != nullptr && *script != 0) {
    const char* end = strchr(script, ',');
    size_t length = end != nullptr ? static_cast<size_t>(end - script) : strlen(script);
    char item[kFakeDialogPinCapacity + 8] = {};
    if (length < sizeof item) memcpy(item, script, length);
    if (strncmp(item, "pin:", 4) == 0) {
      AnswerPin(&control, item + 4);
    } else if (strcmp(item, "cancel") == 0) {
      AnswerCancel(&control);
    } else if (strcmp(item, "unavailable") == 0) {
      AnswerStatus(&control, DLG_UNAVAILABLE);
    } else if (strncmp(item, "status:", 7) == 0) {
      AnswerStatus(&control, static_cast<DLG_STATUS>(strtoul(item + 7, nullptr, 0)));
    }
    script = end != nullptr ? end + 1 : nullptr;
  }
}

void AppendRecord(const char* line) {
  if (recordPath[0] == 0) return;
  FILE* file = fopen(recordPath, "a");
  if (file == nullptr) return;
  fputs(line, file);
  fclose(file);
}

// purposeRequest is the whole request when the prompt came through DLG_PromptPinFor.
DLG_STATUS Prompt(DLG_PIN_REQUEST* pRequest, DLG_PIN_RESULT* pResult, const DLG_PURPOSE_REQUEST* purposeRequest) {
  FakeDialogAnswer answer;
  FakeDialogPrompt* prompt;
  {
    FakeMutexGuard guard(mutex);
    prompt = control.promptCount < kFakeDialogRecordCapacity ? &control.prompts[control.promptCount++] : &scratchPrompt;
    memset(prompt, 0, sizeof *prompt);
    prompt->purposeTable = purposeRequest != nullptr;
    prompt->keyLabelNull = true;
    if (purposeRequest != nullptr) {
      prompt->purpose = purposeRequest->purpose;
      CopyLabel(purposeRequest->pKeyLabel, &prompt->keyLabelNull, prompt->keyLabel, &prompt->keyLabelLength);
    }
    prompt->requestPointer = reinterpret_cast<uintptr_t>(pRequest);
    if (pRequest != nullptr) {
      CopyLabel(pRequest->pLabel, &prompt->labelNull, prompt->label, &prompt->labelLength);
      prompt->labelPointer = reinterpret_cast<uintptr_t>(pRequest->pLabel);
      prompt->ulMinPinLen = pRequest->ulMinPinLen;
      prompt->ulMaxPinLen = pRequest->ulMaxPinLen;
      prompt->countNotLow = pRequest->countNotLow;
      prompt->finalTry = pRequest->finalTry;
      prompt->firstAttempt = pRequest->firstAttempt;
      prompt->unused = pRequest->unused;
    }
    if (pResult != nullptr) {
      prompt->offeredPin = reinterpret_cast<uintptr_t>(pResult->pPin);
      prompt->offeredLen = pResult->ulPinLen;
    }
    prompt->sequence = __atomic_add_fetch(control.sequence, 1, __ATOMIC_SEQ_CST);
    prompt->thread = CurrentThreadWord();
    prompt->scripted = control.scriptCount > 0;
    if (prompt->scripted) {
      answer = control.script[control.scriptHead];
      control.scriptHead = (control.scriptHead + 1) % kFakeDialogScriptCapacity;
      --control.scriptCount;
    } else {
      answer = MakeAnswer(DLG_CANCELLED, kDialogLeaveResult);
    }
    ApplyAnswer(answer, prompt, pResult);
    prompt->status = answer.status;
    char line[512];
    snprintf(line, sizeof line,
             "prompt label=\"%s\" min=%lu max=%lu countNotLow=%u finalTry=%u firstAttempt=%u offered=%lu purpose=%s "
             "key=\"%s\"\n",
             prompt->label, static_cast<unsigned long>(prompt->ulMinPinLen),
             static_cast<unsigned long>(prompt->ulMaxPinLen), prompt->countNotLow, prompt->finalTry,
             prompt->firstAttempt, static_cast<unsigned long>(prompt->offeredLen), PurposeName(*prompt),
             prompt->keyLabel);
    AppendRecord(line);
  }
  // A hook may block, for instance until a prompt on another thread is open: never under the lock.
  if (answer.hook == nullptr) return answer.status;
  DLG_STATUS status = answer.hook(answer.hookContext, pRequest, pResult, answer.status);
  FakeMutexGuard guard(mutex);
  prompt->status = status;
  return status;
}

DLG_STATUS CK_CALL PromptPin(DLG_PIN_REQUEST* pRequest, DLG_PIN_RESULT* pResult) {
  return Prompt(pRequest, pResult, nullptr);
}

DLG_STATUS CK_CALL PromptPinFor(DLG_PURPOSE_REQUEST* pRequest, DLG_PIN_RESULT* pResult) {
  return Prompt(pRequest != nullptr ? &pRequest->pin : nullptr, pResult, pRequest);
}

void CK_CALL NotifyPinLocked(const char* pLabel) {
  FAKE_DIALOG_NOTICE_HOOK hook;
  void* context;
  {
    FakeMutexGuard guard(mutex);
    FakeDialogNotice* notice =
      control.noticeCount < kFakeDialogRecordCapacity ? &control.notices[control.noticeCount++] : &scratchNotice;
    memset(notice, 0, sizeof *notice);
    CopyLabel(pLabel, &notice->labelNull, notice->label, &notice->labelLength);
    notice->labelPointer = reinterpret_cast<uintptr_t>(pLabel);
    notice->sequence = __atomic_add_fetch(control.sequence, 1, __ATOMIC_SEQ_CST);
    notice->thread = CurrentThreadWord();
    hook = control.noticeHook;
    context = control.noticeHookContext;
    char line[128];
    snprintf(line, sizeof line, "notice label=\"%s\"\n", notice->label);
    AppendRecord(line);
  }
  if (hook != nullptr) hook(context, pLabel);
}

// The 4 bytes before the two entries are the module's own; a recognisable value.
DLG_FUNCTION_LIST table = {0x00010002UL, &PromptPin, &NotifyPinLocked};
DLG_PURPOSE_FUNCTION_LIST purposeTable = {0x00010003UL, &PromptPinFor};

void CK_CALL ResetControl() {
  FakeMutexGuard guard(mutex);
  memset(&control, 0, sizeof control);
  control.Lock = &LockControl;
  control.Unlock = &UnlockControl;
  control.Reset = &ResetControl;
  control.table = &table;
  control.purposeTable = &purposeTable;
#if defined(FAKE_DIALOG_NULL_PROMPT)
  table.DLG_PromptPin = nullptr;
#elif defined(FAKE_DIALOG_NULL_NOTICE)
  table.DLG_NotifyPinLocked = nullptr;
#endif
  control.sequence = &control.ownSequence;
}

struct ResetAtLoad {
  ResetAtLoad() {
    ResetControl();
    LoadScriptFromEnvironment();
  }
} resetAtLoad;

}  // namespace

extern "C" FAKE_EXPORT FakeDialogControl* CK_CALL FakeDialog_Control() { return &control; }

#if !defined(FAKE_DIALOG_NO_ENTRY)
extern "C" FAKE_EXPORT DLG_FUNCTION_LIST* CK_CALL DLG_GetFunctionList() {
  FakeMutexGuard guard(mutex);
  ++control.getFunctionListCalls;
  return control.table;
}
#endif

#if !defined(FAKE_DIALOG_NO_PURPOSE_ENTRY)
extern "C" FAKE_EXPORT DLG_PURPOSE_FUNCTION_LIST* CK_CALL DLG_GetPurposeFunctionList() {
  FakeMutexGuard guard(mutex);
  ++control.getPurposeFunctionListCalls;
  return control.purposeTable;
}
#endif
