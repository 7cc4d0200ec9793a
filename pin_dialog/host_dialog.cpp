// veldlkn1.so: the PIN prompt of the automatic login on a Linux host. At every prompt it asks where one
// can appear (prompt_route.h): a pinentry window when there is a desktop, else the controlling terminal,
// else nowhere, when it answers DLG_UNAVAILABLE at once and the wrapper goes on as without a PIN dialog. A
// pinentry that cannot start or breaks off before it gives a PIN leaves the prompt to the terminal, when
// there is one.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "pin_dialog.h"
#include "pin_dialog/host_dialog.h"
#include "pin_dialog/prompt_route.h"
#include "pin_dialog/prompt_text.h"

namespace {

// One prompt at a time in the process, whichever route it takes: the terminal is one, and two windows
// asking for the same PIN at once would leave the user to guess which is which.
pthread_mutex_t promptLock = PTHREAD_MUTEX_INITIALIZER;

// The directory this module was loaded from, where the deployer may put a pinentry of their choice. Empty
// when it cannot be told, which leaves only the system's pinentry.
void FindDialogDirectory(char* directory, size_t size) {
  directory[0] = 0;
  Dl_info info;
  struct link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&FindDialogDirectory), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) ==
        0 ||
      self == nullptr) {
    return;
  }
  char origin[PATH_MAX + 1];
  if (dlinfo(self, RTLD_DI_ORIGIN, origin) != 0) return;
  size_t length = strnlen(origin, sizeof origin);
  if (length >= size) return;
  memcpy(directory, origin, length + 1);
}

PromptRoute ChooseRoute(char* pinentryPath, size_t pathSize) {
  char directory[PATH_MAX + 1];
  FindDialogDirectory(directory, sizeof directory);
  return ChoosePromptRoute(directory, pinentryPath, pathSize);
}

// Where a pinentry gave no answer: the terminal, when there is one.
PromptRoute ChooseFallbackRoute() { return HasControllingTerminal() ? PromptRoute::kTerminal : PromptRoute::kNobody; }

DLG_STATUS PromptForPurpose(const DLG_PURPOSE_REQUEST& request, DLG_PIN_RESULT* result) {
  int brokenBy = 0;
  DLG_STATUS status = DLG_UNAVAILABLE;
  pthread_mutex_lock(&promptLock);
  char pinentry[PATH_MAX + 1];
  PromptRoute route = ChooseRoute(pinentry, sizeof pinentry);
  if (route == PromptRoute::kPinentry &&
      PromptWithPinentry(pinentry, request, *result, &status) == PinentryOutcome::kBrokeOff) {
    route = ChooseFallbackRoute();
    status = DLG_UNAVAILABLE;
  }
  if (route == PromptRoute::kTerminal) status = PromptOnTerminal(request, *result, &brokenBy);
  pthread_mutex_unlock(&promptLock);
  // The signal that broke off the terminal prompt now meets the application's own disposition: by
  // default it ends the process, with the terminal as it was; a handler of the application runs and the
  // prompt counts as cancelled.
  if (brokenBy != 0) raise(brokenBy);
  return status;
}

DLG_STATUS CK_CALL PromptPin(DLG_PIN_REQUEST* request, DLG_PIN_RESULT* result) {
  if (!IsUsableRequest(request, result)) return DLG_PROMPT_FAILED;
  DLG_PURPOSE_REQUEST login = {*request, DLG_PURPOSE_LOGIN, nullptr};
  return PromptForPurpose(login, result);
}

// The same prompt, saying what the PIN is for: the user login, or one signature or decryption with a key.
DLG_STATUS CK_CALL PromptPinFor(DLG_PURPOSE_REQUEST* request, DLG_PIN_RESULT* result) {
  if (request == nullptr || !IsUsableRequest(&request->pin, result)) return DLG_PROMPT_FAILED;
  return PromptForPurpose(*request, result);
}

void CK_CALL NotifyPinLocked(const char* label) {
  pthread_mutex_lock(&promptLock);
  char pinentry[PATH_MAX + 1];
  PromptRoute route = ChooseRoute(pinentry, sizeof pinentry);
  if (route == PromptRoute::kPinentry && NotifyWithPinentry(pinentry, label) == PinentryOutcome::kBrokeOff) {
    route = ChooseFallbackRoute();
  }
  if (route == PromptRoute::kTerminal) NotifyOnTerminal(label);
  pthread_mutex_unlock(&promptLock);
}

DLG_FUNCTION_LIST dialogFunctions = {DLG_MODULE_VERSION, PromptPin, NotifyPinLocked};
DLG_PURPOSE_FUNCTION_LIST purposeFunctions = {DLG_MODULE_VERSION, PromptPinFor};

}  // namespace

extern "C" CK_EXPORT DLG_FUNCTION_LIST* CK_CALL DLG_GetFunctionList(void) { return &dialogFunctions; }

extern "C" CK_EXPORT DLG_PURPOSE_FUNCTION_LIST* CK_CALL DLG_GetPurposeFunctionList(void) { return &purposeFunctions; }
