// The parts of the host PIN dialog module (veldlkn1.so). host_dialog.cpp holds its table and picks the
// route of each prompt (prompt_route.h); the prompt itself is a pinentry window (pinentry_prompt.cpp) or
// the controlling terminal (terminal_prompt.cpp). Both prompt functions are called under the module's one
// lock, so that prompts from several threads take turns.
#pragma once

#include <stddef.h>

#include "pin_dialog.h"

// The base name of the program's executable, as the user knows it, with its control characters replaced.
void FindProgramName(char* name, size_t size);

// Both prompts show what the PIN is for: the request's purpose and key name (see ComposePromptText).

// The prompt on /dev/tty. DLG_UNAVAILABLE without a controlling terminal. A terminating signal that broke
// off the prompt is left in *brokenBy (0 when none came), for the caller to raise once the lock is free.
DLG_STATUS PromptOnTerminal(const DLG_PURPOSE_REQUEST& request, DLG_PIN_RESULT& result, int* brokenBy);

// The lock notice on /dev/tty; nothing without a controlling terminal.
void NotifyOnTerminal(const char* label);

enum class PinentryOutcome {
  kAnswered,  // *status is the prompt's answer: a PIN, a cancel
  kBrokeOff,  // the program could not be started, or broke off before it gave a PIN: ask elsewhere
};

// Asks for the PIN in a window of the pinentry program at programPath, over its Assuan pipes.
PinentryOutcome PromptWithPinentry(const char* programPath, const DLG_PURPOSE_REQUEST& request, DLG_PIN_RESULT& result,
                                   DLG_STATUS* status);

// Shows the lock notice through the pinentry program; kBrokeOff when it could not be shown.
PinentryOutcome NotifyWithPinentry(const char* programPath, const char* label);
