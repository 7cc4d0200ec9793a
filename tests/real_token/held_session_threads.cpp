// An application with several threads over a real token module: each thread opens a session on one
// slot after another, alternately read/write and read-only, writes a session object there, reads
// its label back and closes the session. Every step must succeed on the slot and with the flags the
// thread asked for, through the wrapper as directly; a crash is the worst answer.
//
// With "closer", one more thread keeps the last slot to itself: it opens a session there (the held
// session follows it), closes all of that slot's sessions and checks that its own is gone, round after
// round, while the others work on the other slots. Their sessions must not notice.
//
// usage: held_session_threads MODULE THREADS ROUNDS [closer]
// Prints one summary line; exits 0 when every step succeeded, 1 otherwise.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "cryptoki.h"

namespace {

const CK_FLAGS kOsLockingOk = 0x00000002UL;
const unsigned kMaxSlots = 16;

CK_FUNCTION_LIST* functions = nullptr;
CK_SLOT_ID slots[kMaxSlots];
unsigned slotCount = 0;  // the slots of the opening threads
CK_SLOT_ID closerSlot = 0;
unsigned rounds = 0;

std::atomic<unsigned> steps{0};
std::atomic<unsigned> failures{0};
std::atomic<unsigned> reported{0};

void Fail(unsigned thread, unsigned round, const char* step, CK_RV rv) {
  ++failures;
  if (reported++ < 10) fprintf(stderr, "thread %u round %u: %s -> 0x%lX\n", thread, round, step, rv);
}

// One round: open, check, write, read back, close.
void RunRound(unsigned thread, unsigned round) {
  CK_SLOT_ID slot = slots[(thread + round) % slotCount];
  CK_FLAGS flags = CKF_SERIAL_SESSION | ((round / slotCount + thread) % 2 ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE session = 0;
  ++steps;
  CK_RV rv = functions->C_OpenSession(slot, flags, nullptr, nullptr, &session);
  if (rv != CKR_OK) return Fail(thread, round, "C_OpenSession", rv);
  CK_SESSION_INFO info = {};
  rv = functions->C_GetSessionInfo(session, &info);
  if (rv != CKR_OK || info.slotID != slot || info.flags != flags) {
    return Fail(thread, round, "C_GetSessionInfo (another slot or other flags?)", rv);
  }
  char label[32];
  int labelLen = snprintf(label, sizeof label, "t%u r%u s%lu", thread, round, static_cast<unsigned long>(slot));
  CK_OBJECT_CLASS objectClass = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                           {CKA_TOKEN, &no, sizeof no},
                           {CKA_PRIVATE, &no, sizeof no},
                           {CKA_LABEL, label, static_cast<CK_ULONG>(labelLen)}};
  CK_OBJECT_HANDLE handle = 0;
  rv = functions->C_CreateObject(session, object, 4, &handle);
  if (rv != CKR_OK) {
    Fail(thread, round, "C_CreateObject", rv);
  } else {
    char readBack[32] = {};
    CK_ATTRIBUTE query[] = {{CKA_LABEL, readBack, sizeof readBack}};
    rv = functions->C_GetAttributeValue(session, handle, query, 1);
    if (rv != CKR_OK || query[0].ulValueLen != static_cast<CK_ULONG>(labelLen) || memcmp(readBack, label, labelLen)) {
      Fail(thread, round, "C_GetAttributeValue (another object?)", rv);
    }
  }
  rv = functions->C_CloseSession(session);
  if (rv != CKR_OK) Fail(thread, round, "C_CloseSession", rv);
}

void* RunThread(void* parameter) {
  unsigned thread = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parameter));
  for (unsigned round = 0; round < rounds; ++round) RunRound(thread, round);
  return nullptr;
}

// One round of the closer: open, close all of the slot's sessions, find the session gone.
void RunCloserRound(unsigned thread, unsigned round) {
  CK_FLAGS flags = CKF_SERIAL_SESSION | (round % 2 ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE session = 0;
  ++steps;
  CK_RV rv = functions->C_OpenSession(closerSlot, flags, nullptr, nullptr, &session);
  if (rv != CKR_OK) return Fail(thread, round, "C_OpenSession (closer)", rv);
  rv = functions->C_CloseAllSessions(closerSlot);
  if (rv != CKR_OK) return Fail(thread, round, "C_CloseAllSessions", rv);
  CK_SESSION_INFO info;
  rv = functions->C_GetSessionInfo(session, &info);
  // Another thread may have been given the handle since, on another slot.
  if (rv != CKR_SESSION_HANDLE_INVALID && !(rv == CKR_OK && info.slotID != closerSlot)) {
    Fail(thread, round, "C_GetSessionInfo after C_CloseAllSessions (the session still open?)", rv);
  }
}

void* RunCloser(void* parameter) {
  unsigned thread = static_cast<unsigned>(reinterpret_cast<uintptr_t>(parameter));
  for (unsigned round = 0; round < rounds; ++round) RunCloserRound(thread, round);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool closer = argc == 5 && strcmp(argv[4], "closer") == 0;
  if (argc != 4 && !closer) {
    fprintf(stderr, "usage: %s MODULE THREADS ROUNDS [closer]\n", argv[0]);
    return 2;
  }
  unsigned threadCount = static_cast<unsigned>(atoi(argv[2]));
  rounds = static_cast<unsigned>(atoi(argv[3]));
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  auto getFunctionList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(module, "C_GetFunctionList"));
  if (getFunctionList == nullptr || getFunctionList(&functions) != CKR_OK) return 2;
  // The token module does its own locking, with the operating system's primitives.
  CK_C_INITIALIZE_ARGS args = {nullptr, nullptr, nullptr, nullptr, kOsLockingOk, nullptr};
  if (functions->C_Initialize(&args) != CKR_OK) return 2;
  // The initialized tokens (SoftHSM2 adds an empty slot for the next one).
  CK_SLOT_ID present[kMaxSlots];
  CK_ULONG count = kMaxSlots;
  if (functions->C_GetSlotList(CK_TRUE, present, &count) != CKR_OK) return 2;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_TOKEN_INFO token;
    if (functions->C_GetTokenInfo(present[i], &token) == CKR_OK && (token.flags & CKF_TOKEN_INITIALIZED) != 0) {
      slots[slotCount++] = present[i];
    }
  }
  if (closer) closerSlot = slots[--slotCount];
  if (slotCount == 0) return 2;

  std::vector<pthread_t> threads(threadCount + (closer ? 1 : 0));
  for (unsigned i = 0; i < threads.size(); ++i) {
    pthread_create(&threads[i], nullptr, i < threadCount ? &RunThread : &RunCloser,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(i)));
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  CK_RV finalized = functions->C_Finalize(nullptr);
  printf("threads %u%s slots %u rounds %u: %u failed steps in %u rounds; C_Finalize 0x%lX\n", threadCount,
         closer ? " and a closer" : "", slotCount, rounds, failures.load(), steps.load(), finalized);
  return failures.load() == 0 && finalized == CKR_OK ? 0 : 1;
}
