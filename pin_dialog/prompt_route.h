// Where the host PIN dialog can put a prompt in this process, decided afresh at every prompt: a
// pinentry window on the desktop, the controlling terminal, or nowhere (nobody could answer). The
// dialog module acts on it, and velpkknw-check reports it, so both decide the same way.
#pragma once

#include <stddef.h>

enum class PromptRoute {
  kPinentry,  // a display and a pinentry program: a window on the desktop
  kTerminal,  // no usable pinentry, but a controlling terminal
  kNobody,    // neither: the prompt answers DLG_UNAVAILABLE at once
};

// The file name of the deployer's pinentry beside veldlkn1.so, and the system's own.
#define PINENTRY_FILE_NAME "pinentry"
#define SYSTEM_PINENTRY_PATH "/usr/bin/pinentry"

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool HasDesktopDisplay();

// True when this process has a controlling terminal that can be opened for reading and writing.
bool HasControllingTerminal();

// The pinentry program: "pinentry" in dialogDirectory when that is an executable file, else
// /usr/bin/pinentry when that is. Never a search of PATH or the working directory, and no
// environment variable names it. Writes the absolute path into path; false when neither is there or
// the path does not fit.
bool FindPinentryProgram(const char* dialogDirectory, char* path, size_t pathSize);

// The route of the next prompt, in this order: a display and a pinentry program; else a controlling
// terminal; else nobody. pinentryPath receives the program for kPinentry (empty otherwise).
PromptRoute ChoosePromptRoute(const char* dialogDirectory, char* pinentryPath, size_t pathSize);
