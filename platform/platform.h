// What the system needs of the operating system. Only platform/ knows which one it runs on.
#pragma once

#include <stddef.h>

// Marks data shared between this library's files that must not be visible outside it, so that
// reaching it costs one load.
#if defined(_WIN32)
#define PLATFORM_INTERNAL
#else
#define PLATFORM_INTERNAL __attribute__((visibility("hidden")))
#endif

typedef void* ModuleHandle;  // HMODULE on Windows, a dlopen handle elsewhere; 0 when none

#if defined(_WIN32)
#define PLATFORM_MODULE_SUFFIX ".dll"
#else
#define PLATFORM_MODULE_SUFFIX ".so"
#endif

// Loads a module beside this library first, then from the safe system places; never from the
// current directory. Returns 0 on failure.
ModuleHandle LoadModuleBesideThisLibrary(const char* fileName);
void* FindModuleExport(ModuleHandle module, const char* exportName);
void ReleaseModule(ModuleHandle module);

// Clears memory in a way the compiler must keep, for PINs.
void WipeMemory(void* memory, size_t size);

// Multibyte text under the process's current code page.
void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count);
char* NextMultibyteCharacter(char* position);
int IsMultibyteSpace(int firstByte);
