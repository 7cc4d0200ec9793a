// Cost of a forwarded call: the same token-module function called directly and through the
// wrapper, side by side in one process. Under callgrind only RunCalls is counted
// (--toggle-collect), so two runs that differ only in the layer give the instructions per call
// that the wrapper adds; outside callgrind the program times both layers and prints the ratio.
//
// usage: forward_cost LAYER|time TOKEN_MODULE WRAPPER FUNCTION COUNT
//   LAYER: direct or wrapped; FUNCTION: status (C_GetFunctionStatus), session (C_GetSessionInfo)
//   or random (C_GenerateRandom, 32 bytes).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench/token_layer.h"
#include "cryptoki.h"

namespace {

enum class Function { kStatus, kSession, kRandom };

struct Layer {
  CK_FUNCTION_LIST_PTR functions;
  CK_SESSION_HANDLE session;
};

bool OpenLayer(const char* path, Layer* layer) {
  CK_SLOT_ID slot;
  return InitializeTokenLayer(path, nullptr, &layer->functions, &slot) &&
         layer->functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &layer->session) == CKR_OK;
}

// Kept out of line and named so that callgrind can count exactly this loop.
extern "C" __attribute__((noinline)) CK_RV RunCalls(const Layer* layer, Function function, long count) {
  CK_RV last = CKR_OK;
  CK_SESSION_INFO info;
  CK_BYTE random[32];
  for (long i = 0; i < count; ++i) {
    switch (function) {
      case Function::kStatus:
        last |= layer->functions->C_GetFunctionStatus(layer->session);
        break;
      case Function::kSession:
        last |= layer->functions->C_GetSessionInfo(layer->session, &info);
        break;
      case Function::kRandom:
        last |= layer->functions->C_GenerateRandom(layer->session, random, sizeof random);
        break;
    }
  }
  return last;
}

double SecondsFor(const Layer* layer, Function function, long count) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  RunCalls(layer, function, count);
  clock_gettime(CLOCK_MONOTONIC, &end);
  return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s direct|wrapped|time TOKEN_MODULE WRAPPER status|session|random COUNT\n", argv[0]);
    return 2;
  }
  Function function = strcmp(argv[4], "session") == 0  ? Function::kSession
                      : strcmp(argv[4], "random") == 0 ? Function::kRandom
                                                       : Function::kStatus;
  long count = atol(argv[5]);
  Layer direct{}, wrapped{};
  if (!OpenLayer(argv[2], &direct) || !OpenLayer(argv[3], &wrapped)) return 1;

  if (strcmp(argv[1], "time") != 0) {
    const Layer* layer = strcmp(argv[1], "wrapped") == 0 ? &wrapped : &direct;
    // The result is not the point here: an unsupported function costs the same on both layers.
    RunCalls(layer, function, count);
    return 0;
  }
  // Interleaved rounds, best of each, so that a busy machine hits both layers alike.
  double bestDirect = 1e9, bestWrapped = 1e9;
  for (int round = 0; round < 7; ++round) {
    double d = SecondsFor(&direct, function, count);
    double w = SecondsFor(&wrapped, function, count);
    if (d < bestDirect) bestDirect = d;
    if (w < bestWrapped) bestWrapped = w;
  }
  printf("direct %.1f ns/call, wrapped %.1f ns/call, ratio %.3f\n", bestDirect / count * 1e9, bestWrapped / count * 1e9,
         bestWrapped / bestDirect);
  return 0;
}
