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

// Waits about this long: the scheduler's sleep for whole milliseconds, then the rest by the
// performance counter, giving the processor away meanwhile.
inline void WaitMicroseconds(unsigned microseconds) {
  if (microseconds == 0) return;
  LARGE_INTEGER frequency, start, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  if (microseconds >= 2000) Sleep(microseconds / 1000 - 1);
  const LONGLONG ticks = frequency.QuadPart * microseconds / 1000000;
  do {
    SwitchToThread();
    QueryPerformanceCounter(&now);
  } while (now.QuadPart - start.QuadPart < ticks);
}
#else
#include <errno.h>
#include <pthread.h>
#include <time.h>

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

inline void WaitMicroseconds(unsigned microseconds) {
  if (microseconds == 0) return;
  timespec left = {static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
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
