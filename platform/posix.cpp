// POSIX side of the platform layer: dlopen, explicit_bzero and a single-byte code page.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Builds "<directory of this library>/<fileName>" in path; false when it does not fit or is unknown.
// The directory is the loader's own record of where it found this library, made absolute when it
// was loaded, so a relative path given to dlopen and a later chdir change nothing.
bool ComposePathBesideThisLibrary(const char* fileName, char* path, size_t pathSize) {
  Dl_info info;
  struct link_map* self = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&CurrentProcessId), &info, reinterpret_cast<void**>(&self), RTLD_DL_LINKMAP) ==
        0 ||
      self == nullptr) {
    return false;
  }
  char directory[PATH_MAX + 1];
  if (dlinfo(self, RTLD_DI_ORIGIN, directory) != 0 || directory[0] != '/') return false;
  size_t directoryLength = strnlen(directory, sizeof directory);
  size_t nameLength = strlen(fileName);
  if (directoryLength + 1 + nameLength + 1 > pathSize) return false;
  memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  memcpy(path + directoryLength + 1, fileName, nameLength + 1);
  return true;
}

}  // namespace

ModuleHandle LoadModuleBesideThisLibrary(const char* fileName, ModuleSearch) {
  char path[PATH_MAX + 1];
  if (!ComposePathBesideThisLibrary(fileName, path, sizeof path)) return nullptr;
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void* FindModuleExport(ModuleHandle module, const char* exportName) { return dlsym(module, exportName); }

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(getpid()); }

void WipeMemory(void* memory, size_t size) { explicit_bzero(memory, size); }

// The host has no multibyte code page of its own in this sense: every byte is one character, as under
// a single-byte Windows code page.
void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count) {
  if (destinationSize == 0) return;
  size_t limit = count < destinationSize - 1 ? count : destinationSize - 1;
  size_t i = 0;
  for (; i < limit && source[i] != 0; ++i) destination[i] = static_cast<char>(source[i]);
  destination[i] = 0;
}

char* NextMultibyteCharacter(char* position) { return position + 1; }

int IsMultibyteSpace(int firstByte) { return firstByte == ' ' || (firstByte >= 0x09 && firstByte <= 0x0D); }
