// A recursive mutex and a thread id for the test doubles. The win32 thread model of the Windows
// toolchain has no std::mutex, so each platform's own primitive is used.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>

class FakeMutex {
 public:
  FakeMutex() { InitializeCriticalSection(&section_); }
  ~FakeMutex() { DeleteCriticalSection(&section_); }
  void Lock() { EnterCriticalSection(&section_); }
  void Unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

inline uintptr_t CurrentThreadWord() { return static_cast<uintptr_t>(GetCurrentThreadId()); }
#else
#include <pthread.h>

class FakeMutex {
 public:
  FakeMutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~FakeMutex() { pthread_mutex_destroy(&mutex_); }
  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

inline uintptr_t CurrentThreadWord() { return static_cast<uintptr_t>(pthread_self()); }
#endif

class FakeMutexGuard {
 public:
  explicit FakeMutexGuard(FakeMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~FakeMutexGuard() { mutex_.Unlock(); }
  FakeMutexGuard(const FakeMutexGuard&) = delete;
  FakeMutexGuard& operator=(const FakeMutexGuard&) = delete;

 private:
  FakeMutex& mutex_;
};
