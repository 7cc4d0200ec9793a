// Memory for PINs: one page-aligned region per module, outside the heap, kept out of swap where the
// system allows it (locked pages) and out of core dumps, and, on POSIX, empty in a child made by fork().
// Every buffer of ours that holds a PIN comes from here.
//
// The region is mapped on first use, not when the module loads, and without a lock: threads that find it
// missing at once each map one, and all but the first to publish theirs unmap it again. Buffers are runs
// of blocks handed out and back with atomic operations on one word, so several logins and prompts can
// hold one at a time. When the region is full, or cannot be mapped at all, PinMemory falls back to a
// buffer on the caller's stack, wiped in the same way: the login goes on, only less sheltered.
#pragma once

#include <stddef.h>

// The unit of the region; a buffer takes a run of whole blocks, at most kPinMemoryBlockCount - 1 (the first
// block holds the region's own record: which blocks are out, what the system granted). Two pages: room for
// the wrapper's 31 logins at once, or a dialog's reading and line buffers several times over.
const size_t kPinMemoryBlockSize = 256;
const size_t kPinMemoryBlockCount = 32;
const size_t kPinMemoryRegionSize = kPinMemoryBlockSize * kPinMemoryBlockCount;

// size bytes of the region, zeroed, aligned for any type; nullptr when no run of free blocks is left or
// there is no region.
void* TakePinMemory(size_t size);

// Wipes size bytes at memory in a way the compiler must keep and, when they came from the region, gives
// their blocks back. memory may be anywhere (a fallback buffer on the stack); nullptr does nothing.
void ReturnPinMemory(void* memory, size_t size);

// What became of the region, for the tests: where it is and whether the system locked it and keeps it out
// of core dumps. False before the first use.
struct PinRegionFacts {
  const void* start;
  size_t size;
  bool locked;    // mlock, VirtualLock
  bool undumped;  // MADV_DONTDUMP (Windows: no such mark, false)
};
bool DescribePinRegion(PinRegionFacts* facts);

// Unmaps the region; for the module's unload where that is sound: at FreeLibrary on Windows, when nobody
// can be inside the module any more. POSIX does not call it: a destructor there also runs at exit() while
// other threads may still be in a login. The pages are wiped whenever a buffer comes back, so what stays
// mapped holds zeros.
void ReleasePinRegion();

// One object of type T (plain data) in the region, or on the stack when the region has no room.
template <typename T>
class PinMemory {
 public:
  PinMemory() : taken_(static_cast<T*>(TakePinMemory(sizeof(T)))) {}
  ~PinMemory() { ReturnPinMemory(taken_ != nullptr ? taken_ : &fallback_, sizeof(T)); }
  PinMemory(const PinMemory&) = delete;
  PinMemory& operator=(const PinMemory&) = delete;

  T& operator*() { return taken_ != nullptr ? *taken_ : fallback_; }
  T* operator->() { return &**this; }
  bool InRegion() const { return taken_ != nullptr; }

 private:
  T* taken_;
  T fallback_;  // untouched while the region serves
};

// The operating system's part, for pin_memory.cpp: pages of our own, readable and writable, locked and
// marked where the system lets us (*locked, *undumped); nullptr when none can be had.
void* MapPinPages(size_t size, bool* locked, bool* undumped);
void UnmapPinPages(void* pages, size_t size);
