// The PIN region (platform/pin_memory.h), built into this program as into each module: buffers inside one
// page-aligned region that the system locks and leaves out of core dumps, apart from one another, wiped
// when they come back; a full region falls back to the stack; many threads at once; on POSIX the marks the
// kernel shows in /proc/self/smaps, a forked child that finds the region empty, and a lock the
// process's limit refuses; on Windows the lock under Wine.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/pin_memory.h"
#include "tests/support/harness.h"

#if defined(_WIN32)
#include <windows.h>

#include <psapi.h>
#else
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

PinRegionFacts RegionFacts() {
  PinRegionFacts facts = {nullptr, 0, false, false};
  EXPECT_TRUE(DescribePinRegion(&facts)) << "no region after a first use";
  return facts;
}

bool InsideRegion(const PinRegionFacts& facts, const void* memory, size_t size) {
  uintptr_t start = reinterpret_cast<uintptr_t>(facts.start);
  uintptr_t at = reinterpret_cast<uintptr_t>(memory);
  return at >= start && at + size <= start + facts.size;
}

bool IsZero(const unsigned char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Takes one-block buffers until the region has none left.
std::vector<void*> TakeEveryBlock() {
  std::vector<void*> taken;
  for (void* memory; (memory = TakePinMemory(kPinMemoryBlockSize)) != nullptr;) taken.push_back(memory);
  return taken;
}

void ReturnAll(const std::vector<void*>& taken) {
  for (void* memory : taken) ReturnPinMemory(memory, kPinMemoryBlockSize);
}

#if !defined(_WIN32)
// The sanitizers' runtimes answer mlock with success and lock nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kMlockLocks = false;
#else
const bool kMlockLocks = true;
#endif

// The VmFlags of the mapping that holds address, from /proc/self/smaps; "" when none does.
std::string MappingFlags(const void* address) {
  FILE* maps = fopen("/proc/self/smaps", "r");
  if (maps == nullptr) return "";
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  std::string flags;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    unsigned long low = 0;
    unsigned long high = 0;
    if (strncmp(line, "VmFlags:", 8) == 0) {
      if (inside) flags = line + 8;
    } else if (sscanf(line, "%lx-%lx ", &low, &high) == 2) {
      inside = at >= low && at < high;
    }
  }
  fclose(maps);
  return flags;
}

bool HasFlag(const std::string& flags, const char* flag) {
  return (flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// How many mappings carry both of the region's marks.
unsigned CountMarkedMappings() {
  FILE* maps = fopen("/proc/self/smaps", "r");
  if (maps == nullptr) return 0;
  unsigned count = 0;
  char line[512];
  while (fgets(line, sizeof line, maps) != nullptr) {
    if (strncmp(line, "VmFlags:", 8) == 0 && HasFlag(line + 8, "dd") && HasFlag(line + 8, "wf")) ++count;
  }
  fclose(maps);
  return count;
}

// Runs body in a forked child and returns its exit status (-1 when it did not exit).
template <typename Body>
int RunInChild(Body body) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
#endif

TEST(PinMemory, BuffersLieApartInsideOnePageAlignedRegionAndComeZeroed) {
  const size_t sizes[] = {1, 64, 256, 257, 516, 1048, 256};
  std::vector<unsigned char*> taken;
  for (size_t size : sizes) {
    unsigned char* memory = static_cast<unsigned char*>(TakePinMemory(size));
    ASSERT_NE(memory, nullptr) << size << " bytes";
    taken.push_back(memory);
  }
  PinRegionFacts facts = RegionFacts();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(facts.start) % 4096, 0u);
  EXPECT_EQ(facts.size, kPinMemoryRegionSize);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_TRUE(InsideRegion(facts, taken[i], sizes[i])) << sizes[i] << " bytes";
    EXPECT_NE(taken[i], facts.start) << "the region's own record handed out";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(taken[i]) % 16, 0u);
    EXPECT_TRUE(IsZero(taken[i], sizes[i])) << sizes[i] << " bytes";
    memset(taken[i], static_cast<int>(i + 1), sizes[i]);
  }
  // Each still holds what was written into it: no two overlap.
  for (size_t i = 0; i < taken.size(); ++i) {
    for (size_t at = 0; at < sizes[i]; ++at) ASSERT_EQ(taken[i][at], i + 1) << "buffer " << i << " overwritten";
  }
  for (size_t i = 0; i < taken.size(); ++i) ReturnPinMemory(taken[i], sizes[i]);
  EXPECT_EQ(TakePinMemory(0), nullptr);
  EXPECT_EQ(TakePinMemory(kPinMemoryRegionSize), nullptr) << "more than the region holds";
}

TEST(PinMemory, ReturnedBufferIsWipedAndTakenAgain) {
  unsigned char* memory = static_cast<unsigned char*>(TakePinMemory(300));
  ASSERT_NE(memory, nullptr);
  memcpy(memory, "5820147396", 10);
  memset(memory + 10, 0x5A, 290);
  ReturnPinMemory(memory, 300);
  EXPECT_TRUE(IsZero(memory, 2 * kPinMemoryBlockSize)) << "a PIN left in a buffer given back";
  void* again = TakePinMemory(300);
  EXPECT_EQ(again, memory) << "the blocks given back are not free again";
  ReturnPinMemory(again, 300);
}

TEST(PinMemory, FullRegionLeavesTheCallerAWipedBufferOnTheStack) {
  std::vector<void*> taken = TakeEveryBlock();
  EXPECT_EQ(taken.size(), kPinMemoryBlockCount - 1);
  {
    PinMemory<char[64]> fallback;
    EXPECT_FALSE(fallback.InRegion());
    memcpy(*fallback, "5820147396", 11);
    EXPECT_STREQ(*fallback, "5820147396");
  }
  // One block back: a buffer of one block fits again, one of two does not.
  ReturnPinMemory(taken.back(), kPinMemoryBlockSize);
  taken.pop_back();
  EXPECT_EQ(TakePinMemory(kPinMemoryBlockSize + 1), nullptr);
  {
    PinMemory<char[64]> inRegion;
    EXPECT_TRUE(inRegion.InRegion());
    EXPECT_TRUE(InsideRegion(RegionFacts(), &*inRegion, 64));
  }
  ReturnAll(taken);
  void* large = TakePinMemory((kPinMemoryBlockCount - 1) * kPinMemoryBlockSize);
  EXPECT_NE(large, nullptr) << "blocks given back are lost";
  ReturnPinMemory(large, (kPinMemoryBlockCount - 1) * kPinMemoryBlockSize);
}

// Threads take and give back buffers of every size at once; each finds its own bytes unchanged.
TEST(PinMemory, ThreadsAtOnceNeverShareABuffer) {
  const unsigned kThreads = 8;
  const unsigned kRounds = 3000;
  unsigned overwritten = 0;
  unsigned fallbacks = 0;
  RunThreads(kThreads, [&](unsigned index) {
    unsigned seed = index * 2654435761u + 1;
    for (unsigned round = 0; round < kRounds; ++round) {
      seed = seed * 1103515245u + 12345u;
      size_t size = 1 + (seed >> 8) % 512;
      unsigned char* memory = static_cast<unsigned char*>(TakePinMemory(size));
      if (memory == nullptr) {
        __atomic_add_fetch(&fallbacks, 1, __ATOMIC_RELAXED);
        continue;
      }
      unsigned char mark = static_cast<unsigned char>(index + 1);
      memset(memory, mark, size);
      for (size_t at = 0; at < size; ++at) {
        if (memory[at] != mark) {
          __atomic_add_fetch(&overwritten, 1, __ATOMIC_RELAXED);
          break;
        }
      }
      ReturnPinMemory(memory, size);
    }
  });
  EXPECT_EQ(overwritten, 0u);
  EXPECT_EQ(fallbacks, 0u) << "8 threads of at most 2 blocks each always find a run";
  std::vector<void*> taken = TakeEveryBlock();
  EXPECT_EQ(taken.size(), kPinMemoryBlockCount - 1) << "blocks lost in the race";
  ReturnAll(taken);
}

// Run in a process of its own: the region must not exist yet when the threads come.
TEST(IsolatedPinMemory, FirstUseFromManyThreadsAtOnceMapsOneRegion) {
  PinRegionFacts before;
  ASSERT_FALSE(DescribePinRegion(&before)) << "the region exists before its first use";
  const unsigned kThreads = 16;
  void* taken[kThreads] = {};
  unsigned arrived = 0;
  RunThreads(kThreads, [&](unsigned index) {
    __atomic_add_fetch(&arrived, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&arrived, __ATOMIC_SEQ_CST) < kThreads) {
    }
    taken[index] = TakePinMemory(kPinMemoryBlockSize);
  });
  PinRegionFacts facts = RegionFacts();
  for (unsigned i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(InsideRegion(facts, taken[i], kPinMemoryBlockSize)) << "thread " << i << " outside the region";
    for (unsigned j = 0; j < i; ++j) EXPECT_NE(taken[i], taken[j]) << "threads " << i << " and " << j;
  }
#if !defined(_WIN32)
  EXPECT_EQ(CountMarkedMappings(), 1u) << "a region of a thread that lost the race was left mapped";
#endif
  for (void* memory : taken) ReturnPinMemory(memory, kPinMemoryBlockSize);
}

#if defined(_WIN32)

// Under Wine as on Windows: VirtualLock answered for the region, and where the system tells the working set
// page by page (QueryWorkingSetEx, KERNEL32's K32 form), the page is resident there, and on Windows locked.
TEST(PinMemory, RegionIsLockedIntoTheWorkingSet) {
  void* memory = TakePinMemory(16);
  ASSERT_NE(memory, nullptr);
  PinRegionFacts facts = RegionFacts();
  EXPECT_TRUE(facts.locked) << "VirtualLock refused the region";
  EXPECT_FALSE(facts.undumped);
  typedef BOOL(WINAPI * QueryWorkingSetExFunction)(HANDLE, PVOID, DWORD);
  QueryWorkingSetExFunction query = reinterpret_cast<QueryWorkingSetExFunction>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32QueryWorkingSetEx")));
  if (query != nullptr) {
    PSAPI_WORKING_SET_EX_INFORMATION page;
    memset(&page, 0, sizeof page);
    page.VirtualAddress = const_cast<void*>(facts.start);
    if (query(GetCurrentProcess(), &page, sizeof page)) {
      EXPECT_TRUE(page.VirtualAttributes.Valid) << "the region's first page is not in the working set";
      RecordProperty("working_set_locked", page.VirtualAttributes.Locked ? "1" : "0");
      // Wine answers the query but keeps no record of locks (Locked stays 0); Windows does.
      bool underWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
      if (!underWine) {
        EXPECT_TRUE(page.VirtualAttributes.Locked) << "the region's first page is not locked";
      }
    } else {
      RecordProperty("working_set_error", static_cast<int>(GetLastError()));
    }
  } else {
    RecordProperty("working_set_query", "absent");
  }
  ReturnPinMemory(memory, 16);
}

#else

TEST(PinMemory, RegionIsLeftOutOfDumpsWipedOnForkAndLockedWhereAllowed) {
  unsigned char* memory = static_cast<unsigned char*>(TakePinMemory(64));
  ASSERT_NE(memory, nullptr);
  PinRegionFacts facts = RegionFacts();
  std::string flags = MappingFlags(facts.start);
  EXPECT_TRUE(HasFlag(flags, "dd")) << flags;
  EXPECT_TRUE(HasFlag(flags, "wf")) << flags;
  EXPECT_TRUE(facts.undumped);
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (geteuid() == 0 || limit.rlim_cur >= 2 * kPinMemoryRegionSize) {
    EXPECT_TRUE(facts.locked);
    if (kMlockLocks) {
      EXPECT_TRUE(HasFlag(flags, "lo")) << flags;
    }
  }
  if (kMlockLocks) {
    EXPECT_EQ(facts.locked, HasFlag(flags, "lo")) << flags;
  }

  // A child finds the region empty, the PIN in it gone, and every block free for its own use.
  memcpy(memory, "5820147396", 10);
  int child = RunInChild([&]() {
    if (!IsZero(memory, 64)) return 1;
    std::vector<void*> taken = TakeEveryBlock();
    return taken.size() == kPinMemoryBlockCount - 1 ? 0 : 2;
  });
  EXPECT_EQ(child, 0) << "1: the PIN reached the child; 2: the parent's blocks are taken in the child";
  EXPECT_EQ(memcmp(memory, "5820147396", 10), 0) << "the parent's buffer changed";
  ReturnPinMemory(memory, 64);
}

// A process whose RLIMIT_MEMLOCK allows no locked page (and which may not exceed it) still gets its
// region, unlocked, marked all the same. In a process of its own, before any first use. Not where the
// sanitizer's mlock refuses nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(IsolatedPinMemory, LockRefusedByTheLimitGoesOnUnlocked) {
  int child = RunInChild([]() {
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 10;
    // root may lock past any limit; an ordinary user may not
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 11;
    void* memory = TakePinMemory(64);
    if (memory == nullptr) return 1;
    PinRegionFacts facts = {nullptr, 0, false, false};
    if (!DescribePinRegion(&facts)) return 2;
    if (facts.locked || HasFlag(MappingFlags(facts.start), "lo")) return 3;
    if (!facts.undumped || !HasFlag(MappingFlags(facts.start), "dd")) return 4;
    memcpy(memory, "5820147396", 10);
    ReturnPinMemory(memory, 64);
    struct rlimit after;
    if (getrlimit(RLIMIT_MEMLOCK, &after) != 0 || after.rlim_cur != 0 || after.rlim_max != 0) return 5;
    return 0;
  });
  EXPECT_EQ(child, 0) << "1: no buffer; 2: no region; 3: locked; 4: not marked; 5: the limit changed; 10, 11: "
                         "the child could not lower its limit or give up root";
}
#endif

#endif

}  // namespace
