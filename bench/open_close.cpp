// Throughput of C_OpenSession plus C_CloseSession, directly on a token module and through the wrapper,
// side by side in one process, at several thread counts. Every thread opens a session on the first
// slot with a token and closes it again, as fast as it can. A round gives each layer MILLISECONDS in
// slices that take turns, so that a busy machine hits both alike; the best of three rounds counts.
//
// usage: open_close TOKEN_MODULE WRAPPER MILLISECONDS THREADS...
//   Prints one line per thread count: pairs per second on each layer and their ratio.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "bench/token_layer.h"
#include "cryptoki.h"

namespace {

const CK_FLAGS kOsLockingOk = 0x00000002UL;
const int kRounds = 3;
const unsigned kSlices = 5;  // per layer and round

struct Layer {
  CK_FUNCTION_LIST_PTR functions;
  CK_SLOT_ID slot;
};

bool OpenLayer(const char* path, Layer* layer) {
  // The application's threads: the token module locks with the operating system's primitives.
  CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, kOsLockingOk, nullptr};
  return InitializeTokenLayer(path, &args, &layer->functions, &layer->slot);
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Run {
  const Layer* layer;
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<unsigned long> pairs{0};
  std::atomic<unsigned> failures{0};
};

void* OpenAndCloseUntilStopped(void* parameter) {
  Run* run = static_cast<Run*>(parameter);
  while (!run->go.load()) {
  }
  unsigned long pairs = 0;
  while (!run->stop.load(std::memory_order_relaxed)) {
    CK_SESSION_HANDLE session = 0;
    if (run->layer->functions->C_OpenSession(run->layer->slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) !=
          CKR_OK ||
        run->layer->functions->C_CloseSession(session) != CKR_OK) {
      ++run->failures;
      break;
    }
    ++pairs;
  }
  run->pairs += pairs;
  return nullptr;
}

struct Tally {
  double pairs = 0;
  double seconds = 0;
  bool failed = false;
};

// Adds the pairs of about milliseconds to tally.
void RunSlice(const Layer* layer, unsigned threadCount, unsigned milliseconds, Tally* tally) {
  Run run;
  run.layer = layer;
  std::vector<pthread_t> threads(threadCount);
  for (pthread_t& thread : threads) pthread_create(&thread, nullptr, &OpenAndCloseUntilStopped, &run);
  double start = Now();
  run.go = true;
  timespec wait = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  nanosleep(&wait, nullptr);
  run.stop = true;
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  tally->seconds += Now() - start;
  tally->pairs += static_cast<double>(run.pairs.load());
  tally->failed = tally->failed || run.failures.load() != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s TOKEN_MODULE WRAPPER MILLISECONDS THREADS...\n", argv[0]);
    return 2;
  }
  Layer direct{}, wrapped{};
  if (!OpenLayer(argv[1], &direct) || !OpenLayer(argv[2], &wrapped)) return 1;
  unsigned milliseconds = static_cast<unsigned>(atoi(argv[3]));
  for (int i = 4; i < argc; ++i) {
    unsigned threadCount = static_cast<unsigned>(atoi(argv[i]));
    double bestDirect = 0, bestWrapped = 0;
    for (int round = 0; round < kRounds; ++round) {
      Tally d, w;
      for (unsigned slice = 0; slice < kSlices; ++slice) {
        RunSlice(&direct, threadCount, milliseconds / kSlices, &d);
        RunSlice(&wrapped, threadCount, milliseconds / kSlices, &w);
      }
      if (d.failed || w.failed) {
        fprintf(stderr, "a call failed at %u threads\n", threadCount);
        return 1;
      }
      if (d.pairs / d.seconds > bestDirect) bestDirect = d.pairs / d.seconds;
      if (w.pairs / w.seconds > bestWrapped) bestWrapped = w.pairs / w.seconds;
    }
    printf("%2u threads  direct %9.0f  wrapped %9.0f open+close/s  ratio %.2f\n", threadCount, bestDirect, bestWrapped,
           bestWrapped / bestDirect);
  }
  direct.functions->C_Finalize(nullptr);
  wrapped.functions->C_Finalize(nullptr);
  return 0;
}
