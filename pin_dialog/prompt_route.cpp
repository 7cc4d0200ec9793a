/*
 * Picks a prompt's route from the environment and file system as they are at the call, keeping no
 * state. A display alone is not enough for a window: without a program file the terminal is tried
 * next.
 */
#include "pin_dialog/prompt_route.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsNonEmpty(const char* value) { return value != nullptr && value[0] != 0; }

// A regular file (after links) that this process may execute.
bool IsExecutableFile(const char* path) {
  struct stat status;
  // A directory can pass X_OK too, hence the file type test.
  return stat(path, &status) == 0 && S_ISREG(status.st_mode) && access(path, X_OK) == 0;
}

bool CopyPath(const char* text, char* path, size_t pathSize) {
  size_t length = strlen(text);
  if (length + 1 > pathSize) return false;
  memcpy(path, text, length + 1);
  return true;
}

}  // namespace

bool HasDesktopDisplay() { return IsNonEmpty(getenv("DISPLAY")) || IsNonEmpty(getenv("WAYLAND_DISPLAY")); }

bool HasControllingTerminal() {
  // The device node exists even without a controlling terminal; only opening it tells.
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool FindPinentryProgram(const char* dialogDirectory, char* path, size_t pathSize) {
  if (pathSize == 0) return false;
  path[0] = 0;
  // Only an absolute directory: a relative one would be looked up from the working directory.
  if (dialogDirectory != nullptr && dialogDirectory[0] == '/') {
    size_t directoryLength = strlen(dialogDirectory);
    size_t nameLength = sizeof PINENTRY_FILE_NAME - 1;
    // "/opt/app" needs 8 + 1 + 8 + 1 = 18 bytes; a directory too long for path falls through to
    // the system's program.
    if (directoryLength + 1 + nameLength + 1 <= pathSize) {
      memcpy(path, dialogDirectory, directoryLength);
      path[directoryLength] = '/';
      memcpy(path + directoryLength + 1, PINENTRY_FILE_NAME, nameLength + 1);
      if (IsExecutableFile(path)) return true;
    }
  }
  if (IsExecutableFile(SYSTEM_PINENTRY_PATH) && CopyPath(SYSTEM_PINENTRY_PATH, path, pathSize)) return true;
  // path may still hold the candidate that failed the check.
  path[0] = 0;
  return false;
}

PromptRoute ChoosePromptRoute(const char* dialogDirectory, char* pinentryPath, size_t pathSize) {
  if (HasDesktopDisplay() && FindPinentryProgram(dialogDirectory, pinentryPath, pathSize)) {
    return PromptRoute::kPinentry;
  }
  // Without a display the search never ran, so path is still unwritten here.
  if (pathSize > 0) pinentryPath[0] = 0;
  return HasControllingTerminal() ? PromptRoute::kTerminal : PromptRoute::kNobody;
}
