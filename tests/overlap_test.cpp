// Calls that overlap on many threads, against a token module that hands freed session handles out
// again and takes its time over some calls. Each row is one race, run for many rounds: the threads of
// a round start together, and between rounds, with every thread stopped, the round is checked.
//
// The application's own forwarded calls (C_CloseSession) go straight to the fake token's alternate
// table, as the wrapper's forwarder would take them there unchanged; so every C_GetSessionInfo and
// C_CloseSession through the primary table is the wrapper's own, and the fake counts those that land
// on a session an application opened. Every application open carries a tag of its own as
// pApplication, so that a session that changed hands shows.
#include <gtest/gtest.h>
#include <stdint.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/named_setters.h"
#include "tests/support/triggers.h"

namespace {

enum class Handles { kCountUp, kLowestFree, kLastFreed };

const unsigned kTagsPerThread = 1024;  // far more than a thread ever has open at once
const unsigned kMaxOwnSessions = 4;    // per thread at a time in the random mixes
const unsigned kRunDeadlineMilliseconds = 240000;
const unsigned kWaitForInsideMilliseconds = 10000;

struct OwnSession {
  CK_SESSION_HANDLE handle;
  const void* tag;
  bool mustSurvive;  // false: a C_CloseAllSessions of the same round may end it
};

class RaceRun;
// One thread's part of a round.
typedef void (*RoundBody)(RaceRun& race, unsigned thread, unsigned round);
// Runs before a round, while every thread waits.
typedef void (*RoundStart)(RaceRun& race, unsigned round);

// A row: Race("Name", body).Threads(3).Rounds(300).Handles(Handles::kLowestFree).InfoDelay(200)...
struct RaceCase : NamedSetters<RaceCase> {
  const char* name;
  RoundBody body;
  RoundStart start = nullptr;
  unsigned threads = 3;
  unsigned rounds = 100;
  Handles handles = Handles::kCountUp;
  unsigned infoDelay = 0;  // microseconds each C_GetSessionInfo takes in the token
  unsigned closeDelay = 0;
  unsigned openDelay = 0;
  unsigned loginDelay = 0;
  unsigned infoErrorEvery = 0;       // every n-th C_GetSessionInfo answers CKR_DEVICE_ERROR
  bool loginStep = false;            // the login step reads the application's sessions: that is no touch
  bool heldOnce = false;             // one held session opened for the whole run, none to be closed again
  bool heldBesideSurvivors = false;  // an application session left open on slot one has a held one beside it
  unsigned prompts = 0;              // when set: the prompts, and the token's C_Login calls, of the run

  RaceCase& Threads(unsigned n) { return Set(threads, n); }
  RaceCase& Rounds(unsigned n) { return Set(rounds, n); }
  RaceCase& Before(RoundStart hook) { return Set(start, hook); }
  RaceCase& HandlesReused(Handles policy) { return Set(handles, policy); }
  RaceCase& InfoDelay(unsigned microseconds) { return Set(infoDelay, microseconds); }
  RaceCase& CloseDelay(unsigned microseconds) { return Set(closeDelay, microseconds); }
  RaceCase& OpenDelay(unsigned microseconds) { return Set(openDelay, microseconds); }
  RaceCase& LoginDelay(unsigned microseconds) { return Set(loginDelay, microseconds); }
  RaceCase& InfoFailsEvery(unsigned n) { return Set(infoErrorEvery, n); }
  RaceCase& RunsLoginSteps() { return Set(loginStep, true); }
  RaceCase& OpensHeldSessionOnce() { return Set(heldOnce, true); }
  RaceCase& KeepsHeldSessionBesideSurvivors() { return Set(heldBesideSurvivors, true); }
  RaceCase& Prompts(unsigned n) { return Set(prompts, n); }
};

RaceCase Race(const char* name, RoundBody body) {
  RaceCase c;
  c.name = name;
  c.body = body;
  return c;
}

// What went wrong over a run: in rounds, as the figures are counted, and in single events.
struct RaceFindings {
  unsigned roundsTouching = 0;  // the wrapper called the token on an application's session
  unsigned touches = 0;
  unsigned roundsLosing = 0;  // a session that had to survive was gone, or somebody else's
  unsigned lost = 0;
  unsigned roundsLeavingSessions = 0;     // more than one session of the wrapper's own open after the round
  unsigned roundsWithoutHeldSession = 0;  // an application session survived on slot one without one beside it
  unsigned mostWrapperSessions = 0;
  std::atomic<unsigned> wrongResults{0};  // an open was told something else than its own open's result
  std::atomic<unsigned> failedCalls{0};   // another call of the round that must succeed did not
  std::atomic<bool> stalled{false};       // the threads of a round did not meet in time
};

class RaceRun {
 public:
  RaceRun(Scenario& scenario, unsigned threads)
      : scenario_(scenario),
        wrapper(scenario.functions()),
        direct(scenario.token()->alternateTable),
        token(scenario.token()),
        own_(threads + 1),
        tags_((threads + 1) * kTagsPerThread),
        nextTag_(threads + 1),
        random_(threads + 1),
        probe_(threads) {
    for (unsigned i = 0; i <= threads; ++i) random_[i] = 2654435761u * (i + 1);
  }

  // Opens through the wrapper with a fresh tag; the open must succeed. 0 when it did not.
  CK_SESSION_HANDLE Open(unsigned thread, CK_SLOT_ID slot, CK_FLAGS flags, bool mustSurvive) {
    const void* tag = &tags_[thread * kTagsPerThread + nextTag_[thread]++ % kTagsPerThread];
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    CK_RV rv = wrapper->C_OpenSession(slot, flags, const_cast<void*>(tag), nullptr, &handle);
    if (rv != CKR_OK) {
      ++findings.wrongResults;
      return CK_INVALID_HANDLE;
    }
    own_[thread].push_back({handle, tag, mustSurvive});
    return handle;
  }

  // Closes the thread's own session at index straight on the token, if it is still the thread's.
  void Close(unsigned thread, size_t index) {
    OwnSession session = own_[thread][index];
    own_[thread].erase(own_[thread].begin() + static_cast<long>(index));
    bool stillOwn;
    {
      FakeTokenLock lock(token);  // the check and the close as one step of the token's
      stillOwn = IsOwn(session);
      if (stillOwn && direct->C_CloseSession(session.handle) != CKR_OK) ++findings.failedCalls;
    }
    if (!stillOwn && session.mustSurvive) ++lostThisRound_;
  }

  void CloseAll(CK_SLOT_ID slot) {
    if (wrapper->C_CloseAllSessions(slot) != CKR_OK) ++findings.failedCalls;
  }

  // The token's answer is the application's; with sessions open it is CKR_SESSION_EXISTS.
  void InitToken(CK_SLOT_ID slot) {
    CK_UTF8CHAR soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof label);
    wrapper->C_InitToken(slot, soPin, sizeof soPin, label);
  }

  void FinalizeAndInitialize() {
    if (wrapper->C_Finalize(nullptr) != CKR_OK || wrapper->C_Initialize(nullptr) != CKR_OK) ++findings.failedCalls;
  }

  std::vector<OwnSession>& own(unsigned thread) { return own_[thread]; }

  uint32_t Random(unsigned thread) {
    random_[thread] = random_[thread] * 1103515245u + 12345u;
    return random_[thread] >> 8;
  }

  // With every thread stopped: the held session beside the round's surviving sessions on slot one,
  // then an open on slot one tests whatever the record holds, the wrapper's own sessions are counted
  // and the application's closed.
  void EndRound() {
    {
      FakeTokenLock lock(token);
      unsigned application = 0, held = 0;
      for (const FakeSession& session : token->sessions) {
        if (!session.open || session.slotIndex != 0) continue;
        (session.application == nullptr ? held : application) += 1;
      }
      findings.roundsWithoutHeldSession += application > 0 && held == 0;
    }
    Open(probe_, kSlotOne, kRwSession, true);
    unsigned wrapperSessions = 0;
    {
      FakeTokenLock lock(token);
      for (const FakeSession& session : token->sessions)
        wrapperSessions += session.open && session.application == nullptr;
    }
    for (std::vector<OwnSession>& sessions : own_) {
      unsigned thread = static_cast<unsigned>(&sessions - &own_[0]);
      while (!sessions.empty()) Close(thread, sessions.size() - 1);
    }
    unsigned touches = TouchesSoFar() - touchesSeen_;
    touchesSeen_ += touches;
    unsigned lost = lostThisRound_.exchange(0);
    findings.touches += touches;
    findings.roundsTouching += touches > 0;
    findings.lost += lost;
    findings.roundsLosing += lost > 0;
    findings.roundsLeavingSessions += wrapperSessions > 1;
    if (wrapperSessions > findings.mostWrapperSessions) findings.mostWrapperSessions = wrapperSessions;
  }

  unsigned TouchesSoFar() {
    FakeTokenLock lock(token);
    return token->primaryCallsOnTaggedSessions;
  }

  Scenario& scenario() { return scenario_; }

 private:
  bool IsOwn(const OwnSession& session) {
    for (const FakeSession& open : token->sessions) {
      if (open.open && open.handle == session.handle) return open.application == session.tag;
    }
    return false;
  }

  Scenario& scenario_;

 public:
  CK_FUNCTION_LIST* const wrapper;
  CK_FUNCTION_LIST* const direct;  // the application's own forwarded calls
  FakeTokenControl* const token;
  RaceFindings findings;

 private:
  std::vector<std::vector<OwnSession>> own_;  // per thread; the last one is the probe's
  std::vector<char> tags_;
  std::vector<unsigned> nextTag_;
  std::vector<uint32_t> random_;
  const unsigned probe_;
  std::atomic<unsigned> lostThisRound_{0};
  unsigned touchesSeen_ = 0;
};

// ---- The rounds ----

// Thread 0 closes all of slot one's sessions and then opens one there, which must survive; the others
// open there meanwhile, with flags of their own, and may lose theirs to the close-all.
void CloseAllAgainstOpens(RaceRun& race, unsigned thread, unsigned) {
  if (thread == 0) {
    race.CloseAll(kSlotOne);
    race.Open(0, kSlotOne, kRwSession, true);
  } else {
    race.Open(thread, kSlotOne, thread % 2 ? kRoSession : kRwSession, false);
  }
}

// One open on slot one against a close-all there: when the open's session survives (the slow open came
// after the close-all), the held session must be there beside it, as after any open.
void OpenAgainstCloseAll(RaceRun& race, unsigned thread, unsigned) {
  if (thread == 0) {
    race.CloseAll(kSlotOne);
  } else {
    race.Open(thread, kSlotOne, kRwSession, false);
  }
}

// The same close-all, with an open on the other slot (whose session must survive) beside it.
void OtherSlotOpenAgainstCloseAll(RaceRun& race, unsigned thread, unsigned) {
  if (thread == 0) {
    race.CloseAll(kSlotOne);
    race.Open(0, kSlotOne, kRwSession, true);
  } else if (thread == 1) {
    race.Open(1, kSlotTwo, kRwSession, true);
  } else {
    race.Open(thread, kSlotOne, kRoSession, false);
  }
}

// The same close-all, with an initialization of that token beside it.
void InitTokenAgainstCloseAll(RaceRun& race, unsigned thread, unsigned) {
  if (thread == 0) {
    race.CloseAll(kSlotOne);
    race.Open(0, kSlotOne, kRwSession, true);
  } else if (thread == 1) {
    race.InitToken(kSlotOne);
  } else {
    race.Open(thread, kSlotOne, kRoSession, false);
  }
}

// A new C_Initialize cycle before every round; its first opens, on both slots.
void NewCycle(RaceRun& race, unsigned) { race.FinalizeAndInitialize(); }

void FirstOpensOfACycle(RaceRun& race, unsigned thread, unsigned) {
  race.Open(thread, thread == 0 ? kSlotTwo : kSlotOne, thread == 2 ? kRoSession : kRwSession, true);
}

// Opens with mixed flags, closes and close-alls, in a random order per thread; with two slots also
// initializations. Sessions may go to another thread's close-all.
void RandomMix(RaceRun& race, unsigned thread, bool twoSlots) {
  for (unsigned op = 0; op < 200; ++op) {
    uint32_t pick = race.Random(thread) % 100;
    CK_SLOT_ID slot = twoSlots && race.Random(thread) % 2 ? kSlotTwo : kSlotOne;
    std::vector<OwnSession>& own = race.own(thread);
    if (pick < 45 && own.size() < kMaxOwnSessions) {
      race.Open(thread, slot, race.Random(thread) % 2 ? kRwSession : kRoSession, false);
    } else if (pick < 88 && !own.empty()) {
      race.Close(thread, race.Random(thread) % own.size());
    } else if (pick < 95) {
      race.CloseAll(slot);
    } else if (twoSlots) {
      race.InitToken(slot);
    }
  }
}

void RandomMixOneSlot(RaceRun& race, unsigned thread, unsigned) { RandomMix(race, thread, false); }
void RandomMixTwoSlots(RaceRun& race, unsigned thread, unsigned) { RandomMix(race, thread, true); }

// Open and close on slot one with the same flags, again and again.
void OpenAndClose(RaceRun& race, unsigned thread, unsigned) {
  for (unsigned i = 0; i < 25; ++i) {
    if (race.Open(thread, kSlotOne, kRwSession, true) != CK_INVALID_HANDLE) race.Close(thread, 0);
  }
}

// Every thread writes a private object on a session of its own, which needs the user logged in.
void TokenLoggedOutAndPinsReady(RaceRun& race, unsigned) {
  FakeTokenControl* token = race.token;
  {
    FakeTokenLock lock(token);
    token->tokens[0].loggedIn = -1;
  }
  for (unsigned i = 0; i < 8; ++i) AnswerPin(race.scenario().dialog(), kUserPin);
}

void WritePrivateObject(RaceRun& race, unsigned thread, unsigned) {
  CK_SESSION_HANDLE session = race.Open(thread, kSlotOne, kRwSession, true);
  if (session == CK_INVALID_HANDLE) return;
  DataObjectTemplate object(false, true, "written while logging in");
  CK_OBJECT_HANDLE handle = 0;
  if (race.wrapper->C_CreateObject(session, object.attributes(), object.count(), &handle) != CKR_OK) {
    ++race.findings.failedCalls;
  }
}

const RaceCase kRaceCases[] = {
  Race("CloseAllAgainstOpensLowestFree", &CloseAllAgainstOpens)
    .Rounds(300)
    .HandlesReused(Handles::kLowestFree)
    .InfoDelay(200),
  Race("CloseAllAgainstOpensLastFreed", &CloseAllAgainstOpens)
    .Rounds(60)
    .HandlesReused(Handles::kLastFreed)
    .InfoDelay(200),
  Race("CloseAllAgainstOpensNoDelay", &CloseAllAgainstOpens).Rounds(1000).HandlesReused(Handles::kLowestFree),
  Race("OpenAgainstCloseAllKeepsAHeldSession", &OpenAgainstCloseAll)
    .Threads(2)
    .Rounds(150)
    .HandlesReused(Handles::kLowestFree)
    .InfoDelay(200)
    .OpenDelay(200)
    .KeepsHeldSessionBesideSurvivors(),
  Race("OtherSlotOpenAgainstCloseAll", &OtherSlotOpenAgainstCloseAll)
    .Rounds(240)
    .HandlesReused(Handles::kLowestFree)
    .InfoDelay(200)
    .CloseDelay(200),
  Race("InitTokenAgainstCloseAll", &InitTokenAgainstCloseAll)
    .Rounds(240)
    .HandlesReused(Handles::kLowestFree)
    .InfoDelay(200)
    .CloseDelay(200),
  Race("FirstOpensAfterFinalize", &FirstOpensOfACycle)
    .Before(&NewCycle)
    .Threads(3)
    .Rounds(60)
    .HandlesReused(Handles::kLastFreed)
    .InfoDelay(200)
    .CloseDelay(200),
  Race("RandomMixOneSlot", &RandomMixOneSlot).Threads(6).Rounds(6).HandlesReused(Handles::kLowestFree),
  Race("RandomMixTwoSlotsAndInitToken", &RandomMixTwoSlots).Threads(6).Rounds(6).HandlesReused(Handles::kLowestFree),
  Race("SessionInfoFailingNowAndThen", &OpenAndClose).Threads(4).Rounds(10).InfoFailsEvery(7),
  Race("SameSlotAndFlagsShareOneHeldSession", &OpenAndClose).Threads(8).Rounds(10).OpensHeldSessionOnce(),
  Race("SlowLoginPromptsOnce", &WritePrivateObject)
    .Before(&TokenLoggedOutAndPinsReady)
    .Threads(8)
    .Rounds(2)
    .LoginDelay(150000)
    .RunsLoginSteps()
    .Prompts(2),
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class Overlap : public InitializedTest<testing::TestWithParam<RaceCase>> {
 protected:
  void BeforeInitialize() override {
    const RaceCase& c = GetParam();
    token->reuseLowestHandle = c.handles == Handles::kLowestFree;
    token->reuseLastFreedHandle = c.handles == Handles::kLastFreed;
    token->delayMicroseconds[fn::C_GetSessionInfo] = c.infoDelay;
    token->delayMicroseconds[fn::C_CloseSession] = c.closeDelay;
    token->delayMicroseconds[fn::C_OpenSession] = c.openDelay;
    token->delayMicroseconds[fn::C_Login] = c.loginDelay;
    if (c.infoErrorEvery != 0) SetEveryNth(token, fn::C_GetSessionInfo, c.infoErrorEvery, CKR_DEVICE_ERROR);
  }
};

INSTANTIATE_TEST_SUITE_P(Races, Overlap, testing::ValuesIn(kRaceCases),
                         [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

// Each round: the threads run their part at once; then the record is probed by an open on slot one,
// the wrapper's own sessions counted and the application's closed. Over the run the wrapper never
// calls the token on an application's session, no session that must survive is lost, at most one
// session of the wrapper's own is open after each round, and every open and call gets its own answer.
TEST_P(Overlap, NoApplicationSessionTouchedOrLostAndAtMostOneHeldSession) {
  const RaceCase& c = GetParam();
  RaceRun race(scenario(), c.threads);
  Barrier start(c.threads + 1), end(c.threads + 1);
  const unsigned coordinator = c.threads;

  RunWithinOrExit(kRunDeadlineMilliseconds, c.name, [&]() {
    RunThreads(c.threads + 1, [&](unsigned thread) {
      for (unsigned round = 0; round < c.rounds && !race.findings.stalled; ++round) {
        if (thread == coordinator && c.start != nullptr) c.start(race, round);
        if (!start.ArriveAndWait()) race.findings.stalled = true;
        if (race.findings.stalled) break;
        if (thread != coordinator) c.body(race, thread, round);
        if (!end.ArriveAndWait()) race.findings.stalled = true;
        if (race.findings.stalled) break;
        if (thread == coordinator) race.EndRound();
      }
    });
  });

  const RaceFindings& found = race.findings;
  std::string of = " of " + std::to_string(c.rounds) + " rounds";
  EXPECT_FALSE(found.stalled) << "the threads of a round did not meet";
  if (!c.loginStep) {
    EXPECT_EQ(found.touches, 0u) << "the wrapper called the token on an application's session in "
                                 << found.roundsTouching << of << " (" << found.touches << " calls)";
  }
  EXPECT_EQ(found.lost, 0u) << "application sessions lost in " << found.roundsLosing << of << " (" << found.lost
                            << " sessions)";
  EXPECT_EQ(found.roundsLeavingSessions, 0u)
    << "more than one session of the wrapper's own open after " << found.roundsLeavingSessions << of << " (at most "
    << found.mostWrapperSessions << ")";
  if (c.heldBesideSurvivors) {
    EXPECT_EQ(found.roundsWithoutHeldSession, 0u)
      << "no held session beside the application's after " << found.roundsWithoutHeldSession << of;
  }
  EXPECT_EQ(found.wrongResults.load(), 0u) << "opens that failed";
  EXPECT_EQ(found.failedCalls.load(), 0u) << "calls that failed";
  if (c.heldOnce) {
    FakeTokenLock lock(token);
    EXPECT_EQ(token->untaggedOpens, 1u) << "held sessions opened";
  }
  if (c.prompts != 0) {
    EXPECT_EQ(PromptCount(dialog), c.prompts) << "prompts";
    EXPECT_EQ(EnteredCalls(token, fn::C_Login), c.prompts) << "logins tried on the token";
  }
}

#if !defined(_WIN32)
// A child made by fork() while other threads of its parent are inside the wrapper: one in the token's
// C_CloseAllSessions (the held-session lock held exclusively), one in a prompt (its slot's login gate
// held). The child has only the forking thread, and starts with every lock free and no held session:
// it initializes, opens, is asked for the PIN and writes. The parent keeps all it had: its next open
// finds the held session it recorded and opens no other.
struct HeldPrompt {
  Latch up{1};
  Latch released{1};
};

DLG_STATUS CK_CALL HoldPromptHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  HeldPrompt* prompt = static_cast<HeldPrompt*>(context);
  prompt->up.CountDown();
  prompt->released.Wait(60000);
  return scripted;
}

// What the child checks, as bits of its exit status.
int RunForkedChild(Scenario& scenario) {
  alarm(30);  // a lock the parent's threads held would make the child wait for ever
  FakeTokenControl* token = scenario.token();
  CK_FUNCTION_LIST* f = scenario.functions();
  token->initialized = false;  // a token module that starts afresh in the child
  int failures = 0;
  failures |= scenario.Initialize() != CKR_OK ? 1 : 0;
  unsigned mark = token->logCount;
  CK_SESSION_HANDLE session = 0;
  failures |= f->C_OpenSession(kSlotOne, kRwSession, nullptr, nullptr, &session) != CKR_OK ? 2 : 0;
  // No test of the parent's held session: nothing is recorded in the child.
  for (unsigned i = mark; i < token->logCount; ++i) failures |= token->log[i].index != fn::C_OpenSession ? 4 : 0;
  failures |= TriggerCall(kCreateObject, 0).Run(f, session) != CKR_OK ? 8 : 0;
  failures |= LoginState(token, 0) != static_cast<int>(CKU_USER) ? 16 : 0;
  failures |= scenario.Finalize() != CKR_OK ? 32 : 0;
  return failures;
}

class ForkedChild : public InitializedTest<> {};

unsigned UntaggedOpens(FakeTokenControl* token) {
  FakeTokenLock lock(token);
  return token->untaggedOpens;
}

// The fork handler is the child's alone. A parent that ran it would forget its held session, and open a
// second one at its next open, and make afresh the locks its other threads hold.
TEST_F(ForkedChild, ParentKeepsItsHeldSessionAcrossAFork) {
  CK_SESSION_HANDLE first = scenario().OpenSession(kSlotOne, kRwSession);  // and the held session beside it
  unsigned heldOpens = UntaggedOpens(token);
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  int application = 0;
  CK_SESSION_HANDLE again = 0;
  ASSERT_CKR(f->C_OpenSession(kSlotOne, kRwSession, &application, nullptr, &again), CKR_OK);
  EXPECT_EQ(UntaggedOpens(token), heldOpens) << "the parent forgot its held session at the fork";
  AnswerPin(dialog, kUserPin);
  EXPECT_CKR(TriggerCall(kCreateObject, 0).Run(f, again), CKR_OK);
  EXPECT_EQ(PromptCount(dialog), 1u);
  EXPECT_EQ(StateOf(token->primaryTable, first), CKS_RW_USER_FUNCTIONS);
}

TEST_F(ForkedChild, StartsWithFreeLocksAndNoHeldSessionWhateverTheParentsThreadsHeld) {
  Scenario& scenario = this->scenario();
  CK_SESSION_HANDLE writer = scenario.OpenSession(kSlotOne, kRwSession);  // the held session is on slot one
  HeldPrompt prompt;
  FakeDialogAnswer* answer = AnswerPin(dialog, kUserPin);
  ASSERT_NE(answer, nullptr);
  answer->hook = &HoldPromptHook;
  answer->hookContext = &prompt;
  AnswerPin(dialog, kUserPin);  // the child's prompt
  unsigned closeAllMark = EnteredCalls(token, fn::C_CloseAllSessions);
  HoldCalls(token, fn::C_CloseAllSessions, true);
  CK_RV closeAll = CKR_GENERAL_ERROR, write = CKR_GENERAL_ERROR;
  int status = -1;
  bool forked = false;

  RunThreads(3, [&](unsigned thread) {
    if (thread == 0) {
      closeAll = f->C_CloseAllSessions(kSlotTwo);
    } else if (thread == 1) {
      write = TriggerCall(kCreateObject, 0).Run(f, writer);
    } else {
      bool inside = prompt.up.Wait(kWaitForInsideMilliseconds);
      for (unsigned waited = 0; inside && EnteredCalls(token, fn::C_CloseAllSessions) == closeAllMark; ++waited) {
        inside = waited < kWaitForInsideMilliseconds;
        SleepMilliseconds(1);
      }
      if (inside) {
        fflush(nullptr);
        pid_t child = fork();
        if (child == 0) _exit(RunForkedChild(scenario));
        forked = child > 0 && waitpid(child, &status, 0) == child;
      }
      HoldCalls(token, fn::C_CloseAllSessions, false);
      prompt.released.CountDown();
    }
  });

  ASSERT_TRUE(forked) << "the parent's threads were not both inside the wrapper";
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failure bits of the child (1 initialize, 2 open, 4 the parent's held session "
                                       "tested, 8 write with a prompt, 16 logged in, 32 finalize)";
  EXPECT_CKR(closeAll, CKR_OK);
  EXPECT_CKR(write, CKR_OK);

  unsigned heldOpens = UntaggedOpens(token);
  // A lock made afresh in the parent while its thread held it hangs the next taker.
  int application = 0;
  CK_SESSION_HANDLE again = 0;
  CK_RV open = CKR_GENERAL_ERROR;
  RunWithinOrExit(30000, "the parent's open after the fork",
                  [&]() { open = f->C_OpenSession(kSlotOne, kRwSession, &application, nullptr, &again); });
  EXPECT_CKR(open, CKR_OK);
  EXPECT_EQ(UntaggedOpens(token), heldOpens) << "the parent forgot its held session at the fork";
}
#endif

}  // namespace
