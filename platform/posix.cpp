// POSIX side of the platform layer: dlopen, explicit_bzero, a single-byte code page, and the locks:
// glibc's pthread locks with their static initializers, made afresh in a forked child.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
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

pthread_rwlock_t heldSessionLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_mutex_t loginLocks[kLoginLockCount] = {
  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
  PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
static_assert(sizeof loginLocks / sizeof loginLocks[0] == kLoginLockCount, "one initializer per login lock");

pthread_once_t forkHandlerOnce = PTHREAD_ONCE_INIT;
void (*forgetInForkedChild)() = nullptr;

// In the child every lock is free again, whatever the parent's other threads held at the fork.
void MakeLocksAfresh() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&heldSessionLock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  for (pthread_mutex_t& lock : loginLocks) pthread_mutex_init(&lock, nullptr);
}

void StartForkedChild() {
  MakeLocksAfresh();
  if (forgetInForkedChild != nullptr) forgetInForkedChild();
}

// The handler goes with this library: glibc drops it when the library is unloaded.
void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, &StartForkedChild); }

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

ThreadId CurrentThreadId() { return static_cast<ThreadId>(pthread_self()); }

void AcquireHeldSessionLock(LockMode mode) {
  if (mode == LockMode::kShared) {
    pthread_rwlock_rdlock(&heldSessionLock);
  } else {
    pthread_rwlock_wrlock(&heldSessionLock);
  }
}

void ReleaseHeldSessionLock(LockMode) { pthread_rwlock_unlock(&heldSessionLock); }

void AcquireLoginLock(unsigned index) { pthread_mutex_lock(&loginLocks[index]); }

void ReleaseLoginLock(unsigned index) { pthread_mutex_unlock(&loginLocks[index]); }

void PrepareForForkedChildren(void (*forgetInChild)()) {
  forgetInForkedChild = forgetInChild;
  pthread_once(&forkHandlerOnce, &RegisterForkHandler);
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
