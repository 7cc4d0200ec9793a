// The PIN region's pages on Linux: anonymous, left out of core dumps (MADV_DONTDUMP, which the kernel and
// gdb's gcore honour), emptied in a forked child (MADV_WIPEONFORK), and locked in memory when the
// process's RLIMIT_MEMLOCK allows it. A refused lock is no failure: the limit is the application's, and
// we neither raise it nor report it. The process's core-dump and dumpable settings are left alone too.
#include <string.h>
#include <sys/mman.h>

#include "platform/pin_memory.h"
#include "platform/platform.h"

void* MapPinPages(size_t size, bool* locked, bool* undumped) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  *undumped = madvise(pages, size, MADV_DONTDUMP) == 0;
  madvise(pages, size, MADV_WIPEONFORK);  // kernels before 4.14 lack it; the child then keeps zeros or less
  *locked = mlock(pages, size) == 0;
  return pages;
}

void UnmapPinPages(void* pages, size_t size) { munmap(pages, size); }

// Here, beside the pages, so that every module that holds a PIN has the one wipe.
void WipeMemory(void* memory, size_t size) { explicit_bzero(memory, size); }
