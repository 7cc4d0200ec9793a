// Windows side of the platform layer: the DLL entry routine, safe module loading, the C runtime's
// multibyte functions, a wipe the compiler cannot drop, and the locks: slim reader-writer locks, which
// need no initializer and no call to free them.
#include <windows.h>

#include "platform/platform.h"

extern "C" {
// The C runtime's multibyte string functions (msvcrt), under the process's current code page.
int __cdecl _mbsnbcpy_s(unsigned char* destination, size_t destinationSize, const unsigned char* source, size_t count);
unsigned char* __cdecl _mbsinc(const unsigned char* position);
int __cdecl _ismbcspace(unsigned int character);
}

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this library's own module, as the linker places it

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

namespace {

const DWORD kSearchDllLoadDir = 0x00000100;      // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
const DWORD kSearchApplicationDir = 0x00000200;  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR
const DWORD kSearchSystem32 = 0x00000800;        // LOAD_LIBRARY_SEARCH_SYSTEM32
const DWORD kAlteredSearchPath = 0x00000008;     // LOAD_WITH_ALTERED_SEARCH_PATH

// The LOAD_LIBRARY_SEARCH_* flags exist where kernel32 exports AddDllDirectory.
bool HasSearchFlags() {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  return kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
}

// "<directory of this library>\<fileName>" in path; false when it does not fit.
bool ComposePathBesideThisLibrary(const char* fileName, wchar_t* path, DWORD pathSize) {
  DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path, pathSize);
  if (length == 0 || length >= pathSize) return false;
  DWORD directoryLength = length;
  while (directoryLength > 0 && path[directoryLength - 1] != L'\\' && path[directoryLength - 1] != L'/') {
    --directoryLength;
  }
  if (directoryLength == 0) return false;
  DWORD i = 0;
  for (; fileName[i] != 0; ++i) {
    if (directoryLength + i + 1 >= pathSize) return false;
    path[directoryLength + i] = static_cast<wchar_t>(static_cast<unsigned char>(fileName[i]));
  }
  path[directoryLength + i] = 0;
  return true;
}

SRWLOCK heldSessionLock = SRWLOCK_INIT;
SRWLOCK loginLocks[kLoginLockCount] = {};  // SRWLOCK_INIT is all zero

}  // namespace

ModuleHandle LoadModuleBesideThisLibrary(const char* fileName, ModuleSearch search) {
  bool searchFlags = HasSearchFlags();
  wchar_t path[4096];
  if (ComposePathBesideThisLibrary(fileName, path, sizeof path / sizeof path[0])) {
    DWORD flags = searchFlags ? (kSearchDllLoadDir | kSearchSystem32) : kAlteredSearchPath;
    HMODULE module = LoadLibraryExW(path, nullptr, flags);
    if (module != nullptr) return module;
  }
  // Never the current directory or PATH: a module planted there would run inside the application.
  if (search == ModuleSearch::kBesideOnly || !searchFlags) return nullptr;
  wchar_t bareName[64];
  int i = 0;
  for (; fileName[i] != 0 && i < 63; ++i) bareName[i] = static_cast<wchar_t>(static_cast<unsigned char>(fileName[i]));
  bareName[i] = 0;
  return LoadLibraryExW(bareName, nullptr, kSearchApplicationDir | kSearchSystem32);
}

void* FindModuleExport(ModuleHandle module, const char* exportName) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), exportName));
}

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

ProcessId CurrentProcessId() { return GetCurrentProcessId(); }

ThreadId CurrentThreadId() { return GetCurrentThreadId(); }

void AcquireHeldSessionLock(LockMode mode) {
  if (mode == LockMode::kShared) {
    AcquireSRWLockShared(&heldSessionLock);
  } else {
    AcquireSRWLockExclusive(&heldSessionLock);
  }
}

void ReleaseHeldSessionLock(LockMode mode) {
  if (mode == LockMode::kShared) {
    ReleaseSRWLockShared(&heldSessionLock);
  } else {
    ReleaseSRWLockExclusive(&heldSessionLock);
  }
}

// A login lock is an exclusive-only slim lock: a mutex that needs no initializer.
void AcquireLoginLock(unsigned index) { AcquireSRWLockExclusive(&loginLocks[index]); }

void ReleaseLoginLock(unsigned index) { ReleaseSRWLockExclusive(&loginLocks[index]); }

void PrepareForForkedChildren(void (*)()) {}

void WipeMemory(void* memory, size_t size) { SecureZeroMemory(memory, size); }

void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count) {
  _mbsnbcpy_s(reinterpret_cast<unsigned char*>(destination), destinationSize, source, count);
}

char* NextMultibyteCharacter(char* position) {
  return reinterpret_cast<char*>(_mbsinc(reinterpret_cast<unsigned char*>(position)));
}

int IsMultibyteSpace(int firstByte) { return _ismbcspace(static_cast<unsigned int>(firstByte)); }
