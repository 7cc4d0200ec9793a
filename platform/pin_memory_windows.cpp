// The PIN region's pages on Windows: committed by VirtualAlloc, outside every heap, and locked into the
// working set by VirtualLock, so they are not written to the paging file. A lock the working set's quota
// refuses is no failure: the quota is the application's to set, not ours. Only KERNEL32 functions.
#include <windows.h>

#include "platform/pin_memory.h"
#include "platform/platform.h"

void* MapPinPages(size_t size, bool* locked, bool* undumped) {
  void* pages = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (pages == nullptr) return nullptr;
  *locked = VirtualLock(pages, size) != FALSE;
  *undumped = false;
  return pages;
}

void UnmapPinPages(void* pages, size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

// Here, beside the pages, so that every module that holds a PIN has the one wipe.
void WipeMemory(void* memory, size_t size) { SecureZeroMemory(memory, size); }
