// The held session: the wrapper keeps one session of its own on the slot and with the flags of the
// application's latest C_OpenSession, so that a login outlives the application's own sessions.
// The cases watch the token module's side: the calls it sees, in order, and which of its sessions
// the wrapper opened for itself.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/named_setters.h"

namespace {

// Every application open passes this as pApplication; the wrapper's own open passes NULL.
int applicationMarker;

enum class Event { kOpen, kOpenWithoutHandle, kCloseAll, kCloseLast, kLogout, kInitToken };

struct Action {
  Event event;
  CK_SLOT_ID slot;
  CK_FLAGS flags;
};

struct ScriptedResult {
  unsigned function;
  CK_RV rv;
};

struct HeldState {
  bool held;
  CK_SLOT_ID slot;
  CK_FLAGS flags;
};

const HeldState kNoHeldSession = {false, 0, 0};

Action Open(CK_SLOT_ID slot, CK_FLAGS flags) { return {Event::kOpen, slot, flags}; }
Action OpenWithoutHandle(CK_SLOT_ID slot, CK_FLAGS flags) { return {Event::kOpenWithoutHandle, slot, flags}; }
Action CloseAll(CK_SLOT_ID slot) { return {Event::kCloseAll, slot, 0}; }
Action CloseLast() { return {Event::kCloseLast, 0, 0}; }  // the application's latest session
Action Logout() { return {Event::kLogout, 0, 0}; }        // on the application's latest session
Action InitToken(CK_SLOT_ID slot) { return {Event::kInitToken, slot, 0}; }

// A row, written with named setters: Held("Name").After({...}).On(Open(...)).Sees({...}).Holds(...).
// Unset columns: nothing before the event, nothing scripted, the flags reported as opened, CKR_OK, no
// held session afterwards, and the held session (if any) a new one.
struct HeldSessionCase : NamedSetters<HeldSessionCase> {
  const char* name;
  std::vector<Action> before;
  Action event = {Event::kOpen, 0, 0};
  std::vector<ScriptedResult> scripted;  // queued just before the event
  CK_FLAGS reportedExtraFlags = 0;       // the token reports other flags than given at open
  std::vector<unsigned> calls;           // what the token module sees for the event, in order
  CK_RV result = CKR_OK;
  HeldState after = kNoHeldSession;
  bool heldHandleKept = false;  // the same held session as before the event

  HeldSessionCase& After(std::vector<Action> actions) { return Set(before, std::move(actions)); }
  HeldSessionCase& On(const Action& action) { return Set(event, action); }
  HeldSessionCase& Scripted(std::vector<ScriptedResult> queued) { return Set(scripted, std::move(queued)); }
  HeldSessionCase& ReportsExtraFlags(CK_FLAGS flags) { return Set(reportedExtraFlags, flags); }
  HeldSessionCase& Sees(std::vector<unsigned> seen) { return Set(calls, std::move(seen)); }
  HeldSessionCase& Ends(CK_RV rv) { return Set(result, rv); }
  HeldSessionCase& Holds(CK_SLOT_ID slot, CK_FLAGS flags) { return Set(after, HeldState{true, slot, flags}); }
  HeldSessionCase& SameHeldSession() { return Set(heldHandleKept, true); }
};

HeldSessionCase Held(const char* name) {
  HeldSessionCase c;
  c.name = name;
  return c;
}

// The sessions that the wrapper opened for itself and the token module still has open, latest last.
std::vector<FakeSession> OpenHeldSessions(FakeTokenControl* token) {
  std::vector<FakeSession> held;
  FakeTokenLock lock(token);
  for (unsigned i = 0; i < token->logCount; ++i) {
    const FakeCall& call = token->log[i];
    if (call.index != fn::C_OpenSession || call.arguments[2] != 0 || call.sessionWritten == 0) continue;
    for (const FakeSession& session : token->sessions) {
      if (session.open && session.handle == call.sessionWritten) held.push_back(session);
    }
  }
  return held;
}

// The names of the calls logged from position from on.
std::string CallNames(FakeTokenControl* token, unsigned from = 0) {
  std::string names;
  FakeTokenLock lock(token);
  for (unsigned i = from; i < token->logCount; ++i)
    names += std::string(CryptokiFunctionName(token->log[i].index)) + " ";
  return names;
}

std::string ExpectedNames(const std::vector<unsigned>& calls) {
  std::string names;
  for (unsigned index : calls) names += std::string(CryptokiFunctionName(index)) + " ";
  return names;
}

class HeldSessionRun {
 public:
  explicit HeldSessionRun(Scenario& scenario) : scenario_(scenario) {}

  CK_RV Run(const Action& action) {
    CK_FUNCTION_LIST* f = scenario_.functions();
    switch (action.event) {
      case Event::kOpen: {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = f->C_OpenSession(action.slot, action.flags, &applicationMarker, nullptr, &session);
        if (rv == CKR_OK) applicationSessions_.push_back(session);
        return rv;
      }
      case Event::kOpenWithoutHandle:
        return f->C_OpenSession(action.slot, action.flags, &applicationMarker, nullptr, nullptr);
      case Event::kCloseAll:
        return f->C_CloseAllSessions(action.slot);
      case Event::kCloseLast: {
        CK_SESSION_HANDLE last = applicationSessions_.back();
        applicationSessions_.pop_back();
        return f->C_CloseSession(last);
      }
      case Event::kLogout:
        return f->C_Logout(applicationSessions_.back());
      case Event::kInitToken: {
        CK_UTF8CHAR soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
        CK_UTF8CHAR label[32];
        memset(label, ' ', sizeof label);
        return f->C_InitToken(action.slot, soPin, sizeof soPin, label);
      }
    }
    return CKR_GENERAL_ERROR;
  }

  const std::vector<CK_SESSION_HANDLE>& applicationSessions() const { return applicationSessions_; }

 private:
  Scenario& scenario_;
  std::vector<CK_SESSION_HANDLE> applicationSessions_;
};

const CK_SLOT_ID kMissingSlot = 17;  // no token of the fake has it (slot 9 is its third)

const HeldSessionCase kHeldSessionCases[] = {
  Held("FirstOpenOpensHeldSessionAfterTheApplications")
    .On(Open(kSlotOne, kRwSession))
    .Sees({fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  Held("SameSlotAndFlagsKeepsIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  // The old held session goes only once the new one is open, so the token's login lives on.
  Held("FlagChangeOnSameSlotReplacesItAfterTheNewOneIsOpen")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRoSession))
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession})
    .Holds(kSlotOne, kRoSession),
  Held("FlagChangeWithFailingApplicationOpenStillReplacesIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRoSession))
    .Scripted({{fn::C_OpenSession, CKR_SESSION_COUNT}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession})
    .Ends(CKR_SESSION_COUNT)
    .Holds(kSlotOne, kRoSession),
  Held("FlagChangeWhoseHeldOpenFailsKeepsTheOldOne")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRoSession))
    .Scripted({{fn::C_OpenSession, CKR_SESSION_COUNT}, {fn::C_OpenSession, CKR_SESSION_COUNT}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Ends(CKR_SESSION_COUNT)
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("AnotherSlotClosesItFirst")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotTwo, kRwSession))
    .Sees({fn::C_CloseSession, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotTwo, kRwSession),
  // Only these answers of the test mean the token no longer has the held session: it is forgotten
  // without a close.
  Held("SessionInfoHandleInvalidForgetsItWithoutClose")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_SESSION_HANDLE_INVALID}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  Held("SessionInfoSessionClosedForgetsItWithoutClose")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_SESSION_CLOSED}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  Held("SessionInfoTokenNotPresentForgetsItWithoutClose")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_TOKEN_NOT_PRESENT}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  Held("SessionInfoDeviceRemovedForgetsItWithoutClose")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_DEVICE_REMOVED}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  // After any other answer the held session is still the wrapper's: replaced as on a change of flags,
  // the new one first, so that nothing is left open and the login lives on.
  Held("SessionInfoDeviceErrorReplacesIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_DEVICE_ERROR}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession})
    .Holds(kSlotOne, kRwSession),
  Held("SessionInfoGeneralErrorReplacesIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRoSession))
    .Scripted({{fn::C_GetSessionInfo, CKR_GENERAL_ERROR}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession})
    .Holds(kSlotOne, kRoSession),
  Held("SessionInfoErrorWhoseHeldOpenFailsKeepsTheOldOne")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Scripted(
      {{fn::C_GetSessionInfo, CKR_DEVICE_ERROR}, {fn::C_OpenSession, CKR_OK}, {fn::C_OpenSession, CKR_SESSION_COUNT}})
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("ApplicationOpenFailingStillTriesHeldOpen")
    .On(Open(kSlotOne, kRwSession))
    .Scripted({{fn::C_OpenSession, CKR_SESSION_COUNT}})
    .Sees({fn::C_OpenSession, fn::C_OpenSession})
    .Ends(CKR_SESSION_COUNT)
    .Holds(kSlotOne, kRwSession),
  Held("ApplicationOpenFailingAfterSlotChange")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotTwo, kRoSession))
    .Scripted({{fn::C_OpenSession, CKR_SESSION_COUNT}})
    .Sees({fn::C_CloseSession, fn::C_OpenSession, fn::C_OpenSession})
    .Ends(CKR_SESSION_COUNT)
    .Holds(kSlotTwo, kRoSession),
  Held("NoHandlePointerGetsTokensAnswerWhileHeldOpenSucceeds")
    .On(OpenWithoutHandle(kSlotOne, kRwSession))
    .Sees({fn::C_OpenSession, fn::C_OpenSession})
    .Ends(CKR_ARGUMENTS_BAD)
    .Holds(kSlotOne, kRwSession),
  Held("FailedHeldOpenIsTriedAgainNextTime")
    .After({Open(kMissingSlot, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .Sees({fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotOne, kRwSession),
  Held("CloseAllOnHeldSlotForgetsIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(CloseAll(kSlotOne))
    .Sees({fn::C_CloseAllSessions}),
  Held("OpenAfterCloseAllClosesNothing")
    .After({Open(kSlotOne, kRwSession), CloseAll(kSlotOne)})
    .On(Open(kSlotTwo, kRwSession))
    .Sees({fn::C_OpenSession, fn::C_OpenSession})
    .Holds(kSlotTwo, kRwSession),
  Held("CloseAllOnAnotherSlotKeepsIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(CloseAll(kSlotTwo))
    .Sees({fn::C_CloseAllSessions})
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("CloseSessionAndLogoutPassWithoutTouchingIt")
    .After({Open(kSlotOne, kRwSession), Open(kSlotOne, kRwSession)})
    .On(CloseLast())
    .Sees({fn::C_CloseSession})
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("LogoutPassesWithoutTouchingIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(Logout())
    .Sees({fn::C_Logout})
    .Ends(CKR_USER_NOT_LOGGED_IN)
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("TokenReportingOtherFlagsReplacesItEveryTime")
    .After({Open(kSlotOne, kRwSession)})
    .On(Open(kSlotOne, kRwSession))
    .ReportsExtraFlags(0x40)
    .Sees({fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession})
    .Holds(kSlotOne, kRwSession),
  // A token with a session open cannot be initialized: the held session is closed first, and the
  // token's answer is the application's, also when one of its own sessions is in the way.
  Held("InitTokenOnHeldSlotClosesItFirst")
    .After({Open(kSlotOne, kRwSession), CloseLast()})
    .On(InitToken(kSlotOne))
    .Sees({fn::C_CloseSession, fn::C_InitToken}),
  Held("InitTokenWithApplicationSessionOpenGetsTheTokensAnswer")
    .After({Open(kSlotOne, kRwSession)})
    .On(InitToken(kSlotOne))
    .Sees({fn::C_CloseSession, fn::C_InitToken})
    .Ends(CKR_SESSION_EXISTS),
  Held("InitTokenFailingIsReportedAndTheHeldSessionGoneAllTheSame")
    .After({Open(kSlotOne, kRwSession), CloseLast()})
    .On(InitToken(kSlotOne))
    .Scripted({{fn::C_InitToken, CKR_DEVICE_ERROR}})
    .Sees({fn::C_CloseSession, fn::C_InitToken})
    .Ends(CKR_DEVICE_ERROR),
  Held("InitTokenOnAnotherSlotKeepsIt")
    .After({Open(kSlotOne, kRwSession)})
    .On(InitToken(kSlotTwo))
    .Sees({fn::C_InitToken})
    .Holds(kSlotOne, kRwSession)
    .SameHeldSession(),
  Held("InitTokenWithoutHeldSessionOnlyPassesOn").On(InitToken(kSlotOne)).Sees({fn::C_InitToken}),
};

void PrintTo(const HeldSessionCase& c, std::ostream* os) { *os << c.name; }

class HeldSessionTable : public InitializedTest<testing::TestWithParam<HeldSessionCase>> {};

INSTANTIATE_TEST_SUITE_P(Events, HeldSessionTable, testing::ValuesIn(kHeldSessionCases),
                         [](const testing::TestParamInfo<HeldSessionCase>& info) { return info.param.name; });

TEST_P(HeldSessionTable, TokenSeesTheCallsInOrderAndTheRecordFollows) {
  const HeldSessionCase& c = GetParam();
  HeldSessionRun run(scenario());
  for (const Action& action : c.before) run.Run(action);
  std::vector<FakeSession> heldBefore = OpenHeldSessions(token);
  token->sessionInfoExtraFlags = c.reportedExtraFlags;
  for (const ScriptedResult& scripted : c.scripted) PushResult(token, scripted.function, scripted.rv);
  unsigned mark = token->logCount;  // the log stays whole: it tells which sessions are the wrapper's

  EXPECT_CKR(run.Run(c.event), c.result);

  EXPECT_EQ(CallNames(token, mark), ExpectedNames(c.calls)) << DescribeLog(token);
  std::vector<FakeSession> heldAfter = OpenHeldSessions(token);

  // The record itself shows in the next open: a recorded held session on that slot and with those
  // flags is only tested; without one a new held session is opened.
  if (c.after.held) {
    unsigned probe = token->logCount;
    ASSERT_CKR(run.Run({Event::kOpen, c.after.slot, c.after.flags}), CKR_OK);
    // A token that misreports the flags makes every open replace the held session again.
    std::vector<unsigned> expected =
      c.reportedExtraFlags ? c.calls : std::vector<unsigned>{fn::C_GetSessionInfo, fn::C_OpenSession};
    EXPECT_EQ(CallNames(token, probe), ExpectedNames(expected)) << "the wrapper no longer records its held session\n"
                                                                << DescribeLog(token);
  } else {
    EXPECT_TRUE(heldAfter.empty()) << "held session still open";
    unsigned probe = token->logCount;
    ASSERT_CKR(run.Run({Event::kOpen, c.event.slot, kRwSession}), CKR_OK);
    EXPECT_EQ(CallNames(token, probe), ExpectedNames({fn::C_OpenSession, fn::C_OpenSession})) << DescribeLog(token);
    return;
  }
  ASSERT_FALSE(heldAfter.empty()) << "no held session";
  const FakeSession& held = heldAfter.back();
  EXPECT_EQ(token->tokens[held.slotIndex].slotID, c.after.slot);
  EXPECT_EQ(held.flags, c.after.flags);
  if (c.heldHandleKept) {
    ASSERT_FALSE(heldBefore.empty());
    EXPECT_EQ(held.handle, heldBefore.back().handle);
  }
  for (CK_SESSION_HANDLE application : run.applicationSessions()) {
    EXPECT_NE(application, held.handle) << "the held session reached the application";
  }
}

// A failing C_CloseAllSessions is reported, and the record is cleared all the same: the next open
// tests nothing and closes nothing.
class HeldSessionRecord : public InitializedTest<> {};

TEST_F(HeldSessionRecord, FailingCloseAllIsReportedAndTheRecordClearedAllTheSame) {
  scenario().OpenSession(kSlotOne, kRwSession);
  PushResult(token, fn::C_CloseAllSessions, CKR_DEVICE_ERROR);
  EXPECT_CKR(f->C_CloseAllSessions(kSlotOne), CKR_DEVICE_ERROR);
  unsigned mark = token->logCount;
  scenario().OpenSession(kSlotOne, kRwSession);
  EXPECT_EQ(CallNames(token, mark), ExpectedNames({fn::C_OpenSession, fn::C_OpenSession})) << DescribeLog(token);
}

// The wrapper's own open: the application's slot and flags, no callback, the handle into its record.
TEST_F(HeldSessionRecord, HeldOpenUsesApplicationsSlotAndFlagsAndNoCallback) {
  token->ClearLog();
  CK_SESSION_HANDLE session = 0;
  auto notify = [](CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  ASSERT_CKR(f->C_OpenSession(kSlotTwo, kRoSession, &applicationMarker, notify, &session), CKR_OK);
  const FakeCall* application = FindCall(token, fn::C_OpenSession, 0);
  const FakeCall* held = FindCall(token, fn::C_OpenSession, 1);
  ASSERT_NE(application, nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(application->arguments[2], reinterpret_cast<uintptr_t>(&applicationMarker));
  EXPECT_EQ(application->arguments[4], reinterpret_cast<uintptr_t>(&session));
  EXPECT_EQ(application->sessionWritten, session);
  EXPECT_EQ(held->arguments[0], kSlotTwo);
  EXPECT_EQ(held->arguments[1], kRoSession);
  EXPECT_EQ(held->arguments[2], 0u);
  EXPECT_EQ(held->arguments[3], 0u);
  EXPECT_NE(held->arguments[4], reinterpret_cast<uintptr_t>(&session));
  EXPECT_NE(held->sessionWritten, session);
}

// C_Finalize clears the record: the token module has ended every session, and one that hands its
// handles out again may give the old held session's handle to an application's session of the next
// cycle (the races of overlap_test.cpp). The next cycle's first open, on the same slot as on another,
// makes no call on the old handle: it opens a new held session as when none was ever recorded.
struct CycleCase {
  const char* name;
  CK_SLOT_ID slot;
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

const CycleCase kCycleCases[] = {{"SameSlot", kSlotOne}, {"AnotherSlot", kSlotTwo}};

class HeldSessionNextCycle : public InitializedTest<testing::TestWithParam<CycleCase>> {};

INSTANTIATE_TEST_SUITE_P(Slots, HeldSessionNextCycle, testing::ValuesIn(kCycleCases),
                         [](const testing::TestParamInfo<CycleCase>& info) { return info.param.name; });

TEST_P(HeldSessionNextCycle, FirstOpenMakesNoCallOnTheLastCyclesHeldSession) {
  const CycleCase& c = GetParam();
  HeldSessionRun run(scenario());
  ASSERT_CKR(run.Run(Open(kSlotOne, kRwSession)), CKR_OK);
  ASSERT_CKR(scenario().Finalize(), CKR_OK);
  ASSERT_CKR(scenario().Initialize(), CKR_OK);
  unsigned mark = token->logCount;

  ASSERT_CKR(run.Run(Open(c.slot, kRwSession)), CKR_OK);
  EXPECT_EQ(CallNames(token, mark), ExpectedNames({fn::C_OpenSession, fn::C_OpenSession})) << DescribeLog(token);
  ASSERT_EQ(OpenHeldSessions(token).size(), 1u);
  EXPECT_EQ(token->tokens[OpenHeldSessions(token).back().slotIndex].slotID, c.slot);
}

// The token ends the held session by itself (here: closed past the wrapper) after the wrapper tested
// it, and gives its handle, freed last, to the application's open. The wrapper sees its own handle come
// back as the application's: it forgets the held session without a call and opens a new one.
class HeldSessionEndedByTheToken : public InitializedTest<> {
 protected:
  void BeforeInitialize() override { token->reuseLastFreedHandle = true; }
};

TEST_F(HeldSessionEndedByTheToken, ItsHandleComingBackToTheApplicationIsForgottenWithoutACall) {
  HeldSessionRun run(scenario());
  ASSERT_CKR(run.Run(Open(kSlotOne, kRwSession)), CKR_OK);
  CK_SESSION_HANDLE held = OpenHeldSessions(token).back().handle;
  unsigned opens = EnteredCalls(token, fn::C_OpenSession);
  HoldCalls(token, fn::C_OpenSession, true);
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = CKR_GENERAL_ERROR;

  RunThreads(2, [&](unsigned thread) {
    if (thread == 0) {
      rv = f->C_OpenSession(kSlotOne, kRwSession, &applicationMarker, nullptr, &session);
      return;
    }
    for (unsigned waited = 0; EnteredCalls(token, fn::C_OpenSession) == opens && waited < 10000; ++waited) {
      SleepMilliseconds(1);
    }
    token->alternateTable->C_CloseSession(held);
    HoldCalls(token, fn::C_OpenSession, false);
  });

  ASSERT_CKR(rv, CKR_OK);
  ASSERT_EQ(session, held) << "the token did not hand the held session's handle out again: the case shows nothing";
  EXPECT_EQ(token->primaryCallsOnTaggedSessions, 0u) << "the wrapper called the token on the application's session";
  unsigned wrapperSessions = 0;
  {
    FakeTokenLock lock(token);
    for (const FakeSession& open : token->sessions) wrapperSessions += open.open && open.application == nullptr;
  }
  EXPECT_EQ(wrapperSessions, 1u) << "a new held session, and only that";
  // The record holds the new one: the next open tests it, not the application's session.
  CK_SESSION_HANDLE next = scenario().OpenSession(kSlotOne, kRwSession);
  EXPECT_EQ(token->primaryCallsOnTaggedSessions, 0u) << "the record still held the application's session";
  EXPECT_EQ(StateOf(f, session), CKS_RW_PUBLIC_SESSION);
  EXPECT_CKR(f->C_CloseSession(next), CKR_OK);
}

// Log in, close the application's sessions one by one, reopen: the login is still there, with the
// same flags and with others (the old held session goes only once the new one is open).
struct SurvivalCase {
  const char* name;
  CK_FLAGS flags;
  CK_FLAGS reopenFlags;
  CK_STATE state;
};

void PrintTo(const SurvivalCase& c, std::ostream* os) { *os << c.name; }

const SurvivalCase kSurvivalCases[] = {
  {"SameFlags", kRwSession, kRwSession, CKS_RW_USER_FUNCTIONS},
  {"ReadOnlyAfterReadWrite", kRwSession, kRoSession, CKS_RO_USER_FUNCTIONS},
  {"ReadWriteAfterReadOnly", kRoSession, kRwSession, CKS_RW_USER_FUNCTIONS},
};

class HeldSessionLogin : public SessionTest<testing::TestWithParam<SurvivalCase>> {
 protected:
  CK_FLAGS SessionFlags() const override { return GetParam().flags; }
};

INSTANTIATE_TEST_SUITE_P(Flags, HeldSessionLogin, testing::ValuesIn(kSurvivalCases),
                         [](const testing::TestParamInfo<SurvivalCase>& info) { return info.param.name; });

TEST_P(HeldSessionLogin, SurvivesTheApplicationsSessionsWhateverTheFlags) {
  const SurvivalCase& c = GetParam();
  CK_SESSION_HANDLE second = scenario().OpenSession(kSlotOne, c.flags);
  ASSERT_CKR(LogIn(f, session), CKR_OK);
  ASSERT_CKR(f->C_CloseSession(session), CKR_OK);
  ASSERT_CKR(f->C_CloseSession(second), CKR_OK);
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER));
  EXPECT_EQ(StateOf(f, scenario().OpenSession(kSlotOne, c.reopenFlags)), c.state);
}

// Other flags, with the token one session short of full: the application's open takes the last
// session, the new held open fails, and the old held session stays (and with it the login).
class HeldSessionLoggedIn : public UserSessionTest<> {};

TEST_F(HeldSessionLoggedIn, FlagChangeWhoseHeldOpenFailsKeepsTheOldHeldSessionAndTheLogin) {
  CK_SESSION_HANDLE first = session;
  // Straight on the token, so that the held session stays where it is.
  while (LiveSessionCount(token) < kFakeSessionCapacity) {
    CK_SESSION_HANDLE filler = 0;
    ASSERT_CKR(token->primaryTable->C_OpenSession(kSlotTwo, kRwSession, &applicationMarker, nullptr, &filler), CKR_OK);
  }
  CK_SESSION_HANDLE held = OpenHeldSessions(token).back().handle;
  ASSERT_CKR(f->C_CloseSession(first), CKR_OK);
  unsigned mark = token->logCount;

  CK_SESSION_HANDLE reopened = 0;
  ASSERT_CKR(f->C_OpenSession(kSlotOne, kRoSession, &applicationMarker, nullptr, &reopened), CKR_OK);

  EXPECT_EQ(Conversation(token, mark, nullptr), "SessionInfo OpenSession OpenSession:B1");
  EXPECT_EQ(StateOf(f, reopened), CKS_RO_USER_FUNCTIONS);
  ASSERT_EQ(OpenHeldSessions(token).size(), 1u);
  EXPECT_EQ(OpenHeldSessions(token).back().handle, held);
}

// A token that breaks the standard answers the held open with CKR_OK and handle 0: nothing is recorded,
// and on a change of flags the old held session stays, with the login that lives in it alone.
TEST_F(HeldSessionLoggedIn, HeldOpenAnsweringOkWithHandleZeroKeepsTheOldHeldSessionAndTheLogin) {
  CK_SESSION_HANDLE held = OpenHeldSessions(token).back().handle;
  ASSERT_CKR(f->C_CloseSession(session), CKR_OK);
  token->zeroHandleForUntaggedOpens = true;
  unsigned mark = token->logCount;

  CK_SESSION_HANDLE readOnly = 0;
  ASSERT_CKR(f->C_OpenSession(kSlotOne, kRoSession, &applicationMarker, nullptr, &readOnly), CKR_OK);
  EXPECT_EQ(Conversation(token, mark, nullptr), "SessionInfo OpenSession OpenSession");
  EXPECT_EQ(StateOf(f, readOnly), CKS_RO_USER_FUNCTIONS);
  ASSERT_CKR(f->C_CloseSession(readOnly), CKR_OK);
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER)) << "the old held session was closed";

  // The record still holds the old held session: an open with its flags only tests it.
  token->zeroHandleForUntaggedOpens = false;
  mark = token->logCount;
  CK_SESSION_HANDLE readWrite = scenario().OpenSession(kSlotOne, kRwSession);
  EXPECT_EQ(CallNames(token, mark), ExpectedNames({fn::C_GetSessionInfo, fn::C_OpenSession})) << DescribeLog(token);
  EXPECT_EQ(token->log[mark].arguments[0], held);
  EXPECT_EQ(StateOf(f, readWrite), CKS_RW_USER_FUNCTIONS);
}

class HeldSessionOnRoute : public RouteOptions<UserSessionTest<testing::TestWithParam<Route>>> {};

INSTANTIATE_TEST_SUITE_P(Routes, HeldSessionOnRoute, testing::Values(Route::kDirect, Route::kWrapper),
                         [](const testing::TestParamInfo<Route>& info) { return RouteName(info.param); });

// An application that closes its sessions can initialize the token, through the wrapper as directly.
TEST_P(HeldSessionOnRoute, InitTokenAfterTheApplicationsSessionsAreClosedSucceedsAsDirectly) {
  ASSERT_CKR(f->C_CloseSession(session), CKR_OK);
  CK_UTF8CHAR soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof label);
  memcpy(label, "Fresh", 5);
  EXPECT_CKR(f->C_InitToken(kSlotOne, soPin, sizeof soPin, label), CKR_OK);
  EXPECT_EQ(OpenSessionCount(token, 0), 0u);
  EXPECT_EQ(memcmp(token->tokens[0].label, label, sizeof label), 0);
}

// Directly on the token the same application loses its login with its last session.
class HeldSessionDirect : public DirectRoute<UserSessionTest<>> {};

TEST_F(HeldSessionDirect, WithoutTheWrapperTheLoginEndsWithTheLastSession) {
  ASSERT_CKR(f->C_CloseSession(session), CKR_OK);
  EXPECT_EQ(StateOf(f, scenario().OpenSession(kSlotOne, kRwSession)), CKS_RW_PUBLIC_SESSION);
}

// ---- Overlapping calls ----

// One application open of the stress and what the application must be told.
struct StressOpen {
  CK_SLOT_ID slot;
  CK_FLAGS flags;
  CK_RV expected;
};

// Each thread walks this list from a place of its own: both slots, both kinds of session, and opens
// the token refuses, so that the held session changes slot and flags all the time on every thread.
const StressOpen kStressOpens[] = {
  {kSlotOne, kRwSession, CKR_OK},
  {kSlotTwo, kRwSession, CKR_OK},
  {kSlotOne, kRoSession, CKR_OK},
  {kSlotOne, kRwSession, CKR_OK},
  {kSlotTwo, kRoSession, CKR_OK},
  {kMissingSlot, kRwSession, CKR_SLOT_ID_INVALID},
  {kSlotTwo, kRwSession, CKR_OK},
  {kSlotTwo, kRoSession, CKR_OK},
  {kSlotOne, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
  {kSlotOne, kRoSession, CKR_OK},
};

// Slot one only, for the threads that share the token with one closing and initializing slot two.
const StressOpen kSlotOneOpens[] = {
  {kSlotOne, kRwSession, CKR_OK},
  {kSlotOne, kRoSession, CKR_OK},
  {kMissingSlot, kRoSession, CKR_SLOT_ID_INVALID},
  {kSlotOne, kRwSession, CKR_OK},
  {kSlotOne, CKF_RW_SESSION, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
  {kSlotOne, kRoSession, CKR_OK},
};

// What went wrong over a stress run, summed over its threads.
struct StressFindings {
  std::atomic<unsigned> opens{0};
  std::atomic<unsigned> wrongResults{0};    // the application was told something else than its open's result
  std::atomic<unsigned> lostSessions{0};    // its session was gone, or another's, or on another slot or flags
  std::atomic<unsigned> failedCloses{0};    // its own C_CloseSession of a session it still had failed
  std::atomic<unsigned> closerFailures{0};  // a close-all or initialization that did not do its job
};

// Whether handle names an open session of the token that this tag's open made, with that slot and
// flags, both in the token's own record and as C_GetSessionInfo reports it through the wrapper.
bool StillOwnSession(Scenario& scenario, CK_SESSION_HANDLE handle, const void* tag, const StressOpen& open) {
  FakeTokenControl* token = scenario.token();
  {
    FakeTokenLock lock(token);
    bool found = false;
    for (const FakeSession& session : token->sessions) {
      if (!session.open || session.handle != handle) continue;
      found = session.application == tag && token->tokens[session.slotIndex].slotID == open.slot &&
              session.flags == open.flags;
    }
    if (!found) return false;
  }
  CK_SESSION_INFO info = {};
  return scenario.functions()->C_GetSessionInfo(handle, &info) == CKR_OK && info.slotID == open.slot &&
         info.flags == open.flags;
}

// One thread's rounds: two sessions open at a time, each checked after every step of the other.
void RunStressThread(Scenario& scenario, const StressOpen* list, unsigned listCount, unsigned thread, unsigned rounds,
                     StressFindings& findings) {
  int tags[2];
  for (unsigned round = 0; round < rounds; ++round) {
    const StressOpen* opens[2] = {&list[(thread + round) % listCount], &list[(3 * thread + 2 * round + 1) % listCount]};
    CK_SESSION_HANDLE handles[2] = {0, 0};
    for (unsigned i = 0; i < 2; ++i) {
      ++findings.opens;
      CK_RV rv = scenario.functions()->C_OpenSession(opens[i]->slot, opens[i]->flags, &tags[i], nullptr, &handles[i]);
      if (rv != opens[i]->expected) ++findings.wrongResults;
      if (rv != CKR_OK) {
        handles[i] = 0;
      } else if (!StillOwnSession(scenario, handles[i], &tags[i], *opens[i])) {
        ++findings.lostSessions;
        handles[i] = 0;
      }
    }
    for (unsigned i = 0; i < 2; ++i) {
      if (handles[i] == 0) continue;
      if (!StillOwnSession(scenario, handles[i], &tags[i], *opens[i])) {
        ++findings.lostSessions;  // closing it now could close somebody else's
        continue;
      }
      if (scenario.functions()->C_CloseSession(handles[i]) != CKR_OK) ++findings.failedCloses;
    }
  }
}

// The sessions open in the token that the wrapper opened for itself (no pApplication).
std::vector<FakeSession> WrapperSessions(FakeTokenControl* token) {
  std::vector<FakeSession> sessions;
  FakeTokenLock lock(token);
  for (const FakeSession& session : token->sessions) {
    if (session.open && session.application == nullptr) sessions.push_back(session);
  }
  return sessions;
}

// The one thread that works on slot two alone: it opens a session there (the held session follows
// it), closes all of the slot's sessions and initializes the token. Its close-all must end every
// session there, the held one too, so the initialization must succeed.
void RunCloserThread(Scenario& scenario, unsigned rounds, StressFindings& findings) {
  CK_FUNCTION_LIST* f = scenario.functions();
  CK_UTF8CHAR soPin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
  CK_UTF8CHAR label[32];
  memset(label, ' ', sizeof label);
  int tag;
  for (unsigned round = 0; round < rounds; ++round) {
    const StressOpen open = {kSlotTwo, round % 2 ? kRoSession : kRwSession, CKR_OK};
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(open.slot, open.flags, &tag, nullptr, &session) != CKR_OK ||
        !StillOwnSession(scenario, session, &tag, open)) {
      ++findings.closerFailures;
    }
    if (f->C_CloseAllSessions(kSlotTwo) != CKR_OK || OpenSessionCount(scenario.token(), 1) != 0) {
      ++findings.closerFailures;
    }
    if (f->C_InitToken(kSlotTwo, soPin, sizeof soPin, label) != CKR_OK) ++findings.closerFailures;
  }
}

// A row: Stress("Name", opens), with .ReusingLowestHandles() for a token that hands out its lowest free
// handle again and .WithCloser() for a thread 0 that closes and initializes slot two.
struct StressCase {
  const char* name;
  bool reuseLowestHandle;
  const StressOpen* opens;
  unsigned openCount;
  bool closer;  // thread 0 closes and initializes slot two, the others keep to slot one

  StressCase& ReusingLowestHandles() {
    reuseLowestHandle = true;
    return *this;
  }
  StressCase& WithCloser() {
    closer = true;
    return *this;
  }
};

template <size_t kCount>
StressCase Stress(const char* name, const StressOpen (&opens)[kCount]) {
  return {name, false, opens, static_cast<unsigned>(kCount), false};
}

const StressCase kStressCases[] = {
  Stress("HandlesReused", kStressOpens).ReusingLowestHandles(),
  Stress("HandlesCountUp", kStressOpens),
  // Handles count up here: a session that the application's C_CloseAllSessions ends in the token
  // while another thread has it in hand must not come back as somebody else's. That overlap is the
  // application's own race with its own sessions as much as the wrapper's.
  Stress("CloseAllAndInitTokenOnTheOtherSlot", kSlotOneOpens).WithCloser(),
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class HeldSessionStress : public InitializedTest<testing::TestWithParam<StressCase>> {
 protected:
  void BeforeInitialize() override { token->reuseLowestHandle = GetParam().reuseLowestHandle; }
};

INSTANTIATE_TEST_SUITE_P(Tokens, HeldSessionStress, testing::ValuesIn(kStressCases),
                         [](const testing::TestParamInfo<StressCase>& info) { return info.param.name; });

// Threads open and close sessions on both slots at once. No application session is ever closed,
// swapped or moved by the wrapper, every application gets its own open's result, and once all calls
// have returned the token holds the application's sessions (none) and at most one of the wrapper's,
// which is the recorded one.
TEST_P(HeldSessionStress, OverlappingOpensLeaveApplicationsTheirOwnSessionsAndAtMostOneHeld) {
  const StressCase& c = GetParam();
  const unsigned kThreads = 8;
  const unsigned kRounds = 1000;
  Scenario& scenario = this->scenario();
  StressFindings findings;
  Latch start(kThreads);

  RunThreads(kThreads, [&](unsigned thread) {
    start.CountDown();
    start.Wait();
    if (c.closer && thread == 0) {
      RunCloserThread(scenario, kRounds, findings);
    } else {
      RunStressThread(scenario, c.opens, c.openCount, thread, kRounds, findings);
    }
  });

  unsigned openers = c.closer ? kThreads - 1 : kThreads;
  EXPECT_EQ(findings.opens.load(), 2 * openers * kRounds);
  EXPECT_EQ(findings.closerFailures.load(), 0u);
  EXPECT_EQ(findings.wrongResults.load(), 0u);
  EXPECT_EQ(findings.lostSessions.load(), 0u) << "application sessions killed or swapped";
  EXPECT_EQ(findings.failedCloses.load(), 0u);
  std::vector<FakeSession> held = WrapperSessions(token);
  EXPECT_EQ(LiveSessionCount(token), held.size()) << "application sessions left open";
  ASSERT_LE(held.size(), 1u) << "held sessions left open";
  if (held.size() == 1) {
    // The one left is the recorded one: an open with its slot and flags only tests it.
    CK_SLOT_ID slot = token->tokens[held[0].slotIndex].slotID;
    token->ClearLog();  // the run has long filled it
    CK_SESSION_HANDLE session = scenario.OpenSession(slot, held[0].flags);
    EXPECT_EQ(CallNames(token), ExpectedNames({fn::C_GetSessionInfo, fn::C_OpenSession}));
    EXPECT_CKR(scenario.functions()->C_CloseSession(session), CKR_OK);
  }
  ASSERT_CKR(scenario.functions()->C_CloseAllSessions(kSlotOne), CKR_OK);
  ASSERT_CKR(scenario.functions()->C_CloseAllSessions(kSlotTwo), CKR_OK);
  EXPECT_EQ(LiveSessionCount(token), 0u);
}

}  // namespace
