// POSIX side of the platform layer: dlopen, explicit_bzero and a single-byte code page.
#include <dlfcn.h>
#include <string.h>

#include "platform/platform.h"

namespace {

// Builds "<directory of this library>/<fileName>" in path; false when it does not fit or is unknown.
bool ComposePathBesideThisLibrary(const char* fileName, char* path, size_t pathSize) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&LoadModuleBesideThisLibrary), &info) == 0 || info.dli_fname == nullptr) {
    return false;
  }
  const char* slash = strrchr(info.dli_fname, '/');
  if (slash == nullptr) return false;
  size_t directoryLength = static_cast<size_t>(slash - info.dli_fname) + 1;
  size_t nameLength = strlen(fileName);
  if (directoryLength + nameLength + 1 > pathSize) return false;
  memcpy(path, info.dli_fname, directoryLength);
  memcpy(path + directoryLength, fileName, nameLength + 1);
  return true;
}

}  // namespace

ModuleHandle LoadModuleBesideThisLibrary(const char* fileName) {
  char path[4096];
  if (ComposePathBesideThisLibrary(fileName, path, sizeof path)) {
    ModuleHandle module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) return module;
  }
  // A bare name never searches the current directory on POSIX: only the loader's configured places.
  return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* FindModuleExport(ModuleHandle module, const char* exportName) { return dlsym(module, exportName); }

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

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
