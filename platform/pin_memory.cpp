// The PIN region's blocks, handed out and back with atomic operations on the record at its start. The
// record lives in the region itself, so a child made by fork() (where the system empties the region)
// starts with every block free: the threads that held them are not there.
#include "platform/pin_memory.h"
#include "platform/platform.h"

#include <stdint.h>

namespace {

struct RegionRecord {
  uint32_t taken;  // bit i: block i is out; bit 0, the record's own block, is never handed out
  uint32_t facts;  // kLockedFact, kUndumpedFact
};

const uint32_t kLockedFact = 1;
const uint32_t kUndumpedFact = 2;

static_assert(kPinMemoryBlockCount == 32, "one bit of RegionRecord::taken a block");
static_assert(sizeof(RegionRecord) <= kPinMemoryBlockSize, "the record fits its block");

unsigned char* pinRegion = nullptr;  // published once, with its record filled in
bool regionUnavailable = false;      // the system gave no pages: ask no more

RegionRecord* RecordOf(unsigned char* region) { return reinterpret_cast<RegionRecord*>(region); }

// The region, mapped by the first caller. Racing first callers each map pages; the one whose pages are
// published first wins and the others unmap theirs, so no lock is held across the system's calls.
unsigned char* FindRegion() {
  unsigned char* region = __atomic_load_n(&pinRegion, __ATOMIC_ACQUIRE);
  if (region != nullptr || __atomic_load_n(&regionUnavailable, __ATOMIC_RELAXED)) return region;
  bool locked = false;
  bool undumped = false;
  unsigned char* mine = static_cast<unsigned char*>(MapPinPages(kPinMemoryRegionSize, &locked, &undumped));
  if (mine == nullptr) {
    __atomic_store_n(&regionUnavailable, true, __ATOMIC_RELAXED);
    return nullptr;
  }
  RecordOf(mine)->facts = (locked ? kLockedFact : 0) | (undumped ? kUndumpedFact : 0);
  unsigned char* expected = nullptr;
  if (__atomic_compare_exchange_n(&pinRegion, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return mine;
  UnmapPinPages(mine, kPinMemoryRegionSize);
  return expected;
}

uint32_t RunMask(size_t blocks, size_t first) { return ((blocks >= 32 ? 0 : (uint32_t(1) << blocks)) - 1) << first; }

}  // namespace

void* TakePinMemory(size_t size) {
  if (size == 0 || size > (kPinMemoryBlockCount - 1) * kPinMemoryBlockSize) return nullptr;
  unsigned char* region = FindRegion();
  if (region == nullptr) return nullptr;
  size_t blocks = (size + kPinMemoryBlockSize - 1) / kPinMemoryBlockSize;
  uint32_t* taken = &RecordOf(region)->taken;
  uint32_t seen = __atomic_load_n(taken, __ATOMIC_ACQUIRE);
  for (;;) {
    size_t first = 1;
    while (first + blocks <= kPinMemoryBlockCount && (seen & RunMask(blocks, first)) != 0) ++first;
    if (first + blocks > kPinMemoryBlockCount) return nullptr;  // full: the caller falls back
    if (__atomic_compare_exchange_n(taken, &seen, seen | RunMask(blocks, first), true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      // Given back wiped, and zero when new or in a forked child.
      return region + first * kPinMemoryBlockSize;
    }
  }
}

void ReturnPinMemory(void* memory, size_t size) {
  if (memory == nullptr) return;
  WipeMemory(memory, size);
  unsigned char* region = __atomic_load_n(&pinRegion, __ATOMIC_ACQUIRE);
  unsigned char* at = static_cast<unsigned char*>(memory);
  if (region == nullptr || at < region + kPinMemoryBlockSize || at >= region + kPinMemoryRegionSize) return;
  size_t first = static_cast<size_t>(at - region) / kPinMemoryBlockSize;
  size_t blocks = (size + kPinMemoryBlockSize - 1) / kPinMemoryBlockSize;
  __atomic_and_fetch(&RecordOf(region)->taken, ~RunMask(blocks, first), __ATOMIC_RELEASE);
}

bool DescribePinRegion(PinRegionFacts* facts) {
  unsigned char* region = __atomic_load_n(&pinRegion, __ATOMIC_ACQUIRE);
  if (region == nullptr) return false;
  uint32_t granted = RecordOf(region)->facts;
  facts->start = region;
  facts->size = kPinMemoryRegionSize;
  facts->locked = (granted & kLockedFact) != 0;
  facts->undumped = (granted & kUndumpedFact) != 0;
  return true;
}

void ReleasePinRegion() {
  unsigned char* region = __atomic_exchange_n(&pinRegion, static_cast<unsigned char*>(nullptr), __ATOMIC_ACQ_REL);
  if (region != nullptr) UnmapPinPages(region, kPinMemoryRegionSize);
}
