// What the system needs of the operating system. Only platform/ knows which one it runs on and
// includes its headers; the ABI headers of include/ still branch on _WIN32, since the Windows and the
// host conventions of the standard (packing, calling convention, CK_ULONG) are part of the interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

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

// Where a module may come from besides the directory of this library, which is fixed when this library
// is loaded and never depends on the current directory.
enum class ModuleSearch {
  kBesideOnly,
  // Windows: then the application's directory and System32. POSIX has no such safe place (the loader's
  // own search takes LD_LIBRARY_PATH elements, an empty one meaning the current directory): beside only.
  kBesideThenSystem,
};

// Room for a path, in the platform's own characters, with its terminator.
const size_t kPlatformPathCapacity = 4096;
#if defined(_WIN32)
typedef wchar_t PlatformPathChar;
#else
typedef char PlatformPathChar;
#endif

// The directory this library's companions are looked for in: the one this library was loaded from, fixed
// when it was loaded and never dependent on the current directory. On POSIX it is the directory of the
// real file, every symbolic link on the way to it resolved, so that a link to this library elsewhere
// (where clients look for modules) still finds them beside the file itself.
struct ModuleDirectory {
  PlatformPathChar path[kPlatformPathCapacity];  // absolute, terminated, no trailing separator
};

// What a load tried, for the line a failed C_Initialize leaves: the path tried beside this library (set
// whether the load succeeds or not) and, when it failed, whether a file was there at all and the
// loader's own account (a dependency it did not find, a wrong width); for a missing file no account,
// or where the link under that name leads ("velpkkn1.so is a link to X, which does not exist").
struct LoadReport {
  char path[kPlatformPathCapacity];
  bool fileMissing;
  char reason[512];
};

// Finds the directory, afresh at each call (C_Initialize); false when it cannot be told.
bool FindModuleDirectory(ModuleDirectory* directory);
// Loads a module by file name from directory, or as search allows; never from the current directory or
// PATH. Returns 0 on failure. Fills report when it is not NULL.
ModuleHandle LoadModuleFromDirectory(const ModuleDirectory& directory, const char* fileName, ModuleSearch search,
                                     LoadReport* report);
void* FindModuleExport(ModuleHandle module, const char* exportName);
void ReleaseModule(ModuleHandle module);
// The file a loaded module came from, in the process's multibyte code page; "" when unknown.
void DescribeModuleFile(ModuleHandle module, char* path, size_t pathSize);

// Leaves one line where the platform keeps such things for whoever looks into a failure: the system
// log on POSIX (LOG_USER, ident velpkknw), the debugger's output on Windows. Only for the cause of a
// failed C_Initialize, never with a PIN; the application's own logging state stays as it was.
void RecordFailureLine(const char* text);

#if !defined(_WIN32)
// An absolute path with every symbolic link in it resolved, and "." and ".." taken out, written to
// resolved; false when a part of it does not exist, the links loop or it does not fit. No heap.
bool ResolvePathLinks(const char* path, char* resolved, size_t resolvedSize);
#endif

typedef unsigned long ProcessId;
// This process's id: after a fork the child's differs from what its parent recorded.
ProcessId CurrentProcessId();

// Clears memory in a way the compiler must keep, for PINs (defined beside the PIN region, pin_memory_*.cpp).
void WipeMemory(void* memory, size_t size);

// Multibyte text under the process's current code page.
void CopyMultibyteText(char* destination, size_t destinationSize, const unsigned char* source, size_t count);
char* NextMultibyteCharacter(char* position);
int IsMultibyteSpace(int firstByte);

// The current thread's id; never 0.
typedef uintptr_t ThreadId;
ThreadId CurrentThreadId();

// Process-wide locks of the operating system, ready from load without an initializer: one
// reader-writer lock over the held session (writers go first, so that a waiting exclusive hold is not
// starved by shared ones), and one mutex per login gate. None of them is ever taken twice on one
// thread, so a lock is held by one thread or, shared, by readers only.
enum class LockMode { kShared, kExclusive };
void AcquireHeldSessionLock(LockMode mode);
void ReleaseHeldSessionLock(LockMode mode);

const unsigned kLoginLockCount = 8;
void AcquireLoginLock(unsigned index);
void ReleaseLoginLock(unsigned index);

// A child made by fork() has only the thread that forked, but its copies of the locks are as the
// parent's other threads held them. Once per load of this library, arranges that such a child
// starts with every lock free and then runs forgetInChild, before fork() returns there. Nothing on
// Windows, which has no fork.
void PrepareForForkedChildren(void (*forgetInChild)());
