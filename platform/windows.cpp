// Windows side of the platform layer: the DLL entry routine, safe module loading, the C runtime's
// multibyte functions, a wipe the compiler cannot drop, the debugger's output, and the locks: slim
// reader-writer locks, which need no initializer and no call to free them.
#include <windows.h>

#include "platform/pin_memory.h"
#include "platform/platform.h"
#include "platform/windows_search.h"

extern "C" {
// The C runtime's multibyte string functions (msvcrt), under the process's current code page.
int __cdecl _mbsnbcpy_s(unsigned char* destination, size_t destinationSize, const unsigned char* source, size_t count);
unsigned char* __cdecl _mbsinc(const unsigned char* position);
int __cdecl _ismbcspace(unsigned int character);
}

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this library's own module, as the linker places it

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  // FreeLibrary (reserved NULL): nobody is inside any more. At process exit other threads may still be.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ReleasePinRegion();
  return TRUE;
}

namespace {

// "<directory>\<fileName>" in path; false when it does not fit.
bool ComposePath(const wchar_t* directory, const char* fileName, wchar_t* path, size_t pathSize) {
  size_t length = 0;
  for (; directory[length] != 0; ++length) {
    if (length + 1 >= pathSize) return false;
    path[length] = directory[length];
  }
  if (length + 1 >= pathSize) return false;
  path[length++] = L'\\';
  for (size_t i = 0; fileName[i] != 0; ++i) {
    if (length + 1 >= pathSize) return false;
    path[length++] = static_cast<wchar_t>(static_cast<unsigned char>(fileName[i]));
  }
  path[length] = 0;
  return true;
}

// A path in the process's code page for the failure line, cut to fit.
void NarrowPath(const wchar_t* path, char* text, size_t textSize) {
  if (textSize == 0) return;
  int written = WideCharToMultiByte(CP_ACP, 0, path, -1, text, static_cast<int>(textSize), nullptr, nullptr);
  if (written <= 0) text[0] = 0;
  text[textSize - 1] = 0;
}

void CopyText(char* buffer, size_t size, const char* text) {
  if (size == 0) return;
  size_t length = 0;
  for (; text[length] != 0 && length + 1 < size; ++length) buffer[length] = text[length];
  buffer[length] = 0;
}

// "Windows error <code>"
void DescribeError(DWORD error, char* text, size_t size) {
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + error % 10);
    error /= 10;
  } while (error != 0);
  char line[48] = "Windows error ";
  size_t length = sizeof "Windows error " - 1;
  while (count > 0) line[length++] = digits[--count];
  line[length] = 0;
  CopyText(text, size, line);
}

bool FileIsThere(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

SRWLOCK heldSessionLock = SRWLOCK_INIT;
SRWLOCK loginLocks[kLoginLockCount] = {};  // SRWLOCK_INIT is all zero

}  // namespace

bool FindModuleDirectory(ModuleDirectory* directory) {
  DWORD capacity = static_cast<DWORD>(sizeof directory->path / sizeof directory->path[0]);
  DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), directory->path, capacity);
  if (length == 0 || length >= capacity) return false;
  while (length > 0 && directory->path[length - 1] != L'\\' && directory->path[length - 1] != L'/') --length;
  if (length <= 1) return false;
  directory->path[length - 1] = 0;
  return true;
}

ModuleHandle LoadModuleFromDirectory(const ModuleDirectory& directory, const char* fileName, ModuleSearch search,
                                     LoadReport* report) {
  bool searchFlags = HasSearchFlags();
  wchar_t path[kPlatformPathCapacity];
  bool composed = ComposePath(directory.path, fileName, path, sizeof path / sizeof path[0]);
  if (report != nullptr) {
    if (composed) {
      NarrowPath(path, report->path, sizeof report->path);
    } else {
      CopyText(report->path, sizeof report->path, fileName);
    }
    report->fileMissing = false;
    report->reason[0] = 0;
  }
  DWORD besideError = ERROR_FILE_NOT_FOUND;
  if (composed) {
    HMODULE module = LoadLibraryExW(path, nullptr, BesideThenSystem32Flags());
    if (module != nullptr) return module;
    besideError = GetLastError();
  }
  // Never the current directory or PATH: a module planted there would run inside the application.
  HMODULE module = nullptr;
  if (search == ModuleSearch::kBesideThenSystem && searchFlags) {
    wchar_t bareName[64];
    int i = 0;
    for (; fileName[i] != 0 && i < 63; ++i) bareName[i] = static_cast<wchar_t>(static_cast<unsigned char>(fileName[i]));
    bareName[i] = 0;
    module = LoadLibraryExW(bareName, nullptr, kSearchApplicationDir | kSearchSystem32);
  }
  if (module == nullptr && report != nullptr) {
    // A file beside us that would not load tells more than the fallback's "not found".
    bool beside = composed && FileIsThere(path);
    report->fileMissing = !beside;
    // The loader's words for a file that is not there only repeat the path.
    if (beside) DescribeError(besideError, report->reason, sizeof report->reason);
  }
  return module;
}

void* FindModuleExport(ModuleHandle module, const char* exportName) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), exportName));
}

void ReleaseModule(ModuleHandle module) {
  if (module != nullptr) FreeLibrary(static_cast<HMODULE>(module));
}

void DescribeModuleFile(ModuleHandle module, char* path, size_t pathSize) {
  if (pathSize == 0) return;
  wchar_t wide[kPlatformPathCapacity];
  DWORD length = GetModuleFileNameW(static_cast<HMODULE>(module), wide, sizeof wide / sizeof wide[0]);
  if (length == 0 || length >= sizeof wide / sizeof wide[0]) {
    path[0] = 0;
    return;
  }
  NarrowPath(wide, path, pathSize);
}

// What a debugger, or a tool such as DebugView, shows of this process.
void RecordFailureLine(const char* text) {
  char line[1536];
  size_t length = 0;
  const char prefix[] = "velpkknw: ";
  for (size_t i = 0; prefix[i] != 0; ++i) line[length++] = prefix[i];
  for (; *text != 0 && length + 2 < sizeof line; ++text) line[length++] = *text;
  line[length++] = '\n';
  line[length] = 0;
  OutputDebugStringA(line);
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

void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count) {
  _mbsnbcpy_s(reinterpret_cast<unsigned char*>(destination), destinationSize, source, count);
}

char* NextMultibyteCharacter(char* position) {
  return reinterpret_cast<char*>(_mbsinc(reinterpret_cast<unsigned char*>(position)));
}

int IsMultibyteSpace(int firstByte) { return _ismbcspace(static_cast<unsigned int>(firstByte)); }
