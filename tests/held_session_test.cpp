// The held session: the wrapper keeps one session of its own on the slot and with the flags of the
// application's latest C_OpenSession, so that a login outlives the application's own sessions.
// The cases watch the token module's side: the calls it sees, in order, and which of its sessions
// the wrapper opened for itself.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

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

struct HeldSessionCase {
  const char* name;
  std::vector<Action> before;
  Action event;
  std::vector<ScriptedResult> scripted;  // queued just before the event
  CK_FLAGS reportedExtraFlags;           // the token reports other flags than given at open
  std::vector<unsigned> calls;           // what the token module sees for the event, in order
  CK_RV result;
  HeldState after;
  bool heldHandleKept;  // the same held session as before the event
};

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

const CK_SLOT_ID kMissingSlot = 9;

const HeldSessionCase kHeldSessionCases[] = {
  {"FirstOpenOpensHeldSessionAfterTheApplications",
   {},
   {Event::kOpen, kSlotOne, kRwSession},
   {},
   0,
   {fn::C_OpenSession, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   false},
  {"SameSlotAndFlagsKeepsIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRwSession},
   {},
   0,
   {fn::C_GetSessionInfo, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   true},
  // The old held session goes only once the new one is open, so the token's login lives on.
  {"FlagChangeOnSameSlotReplacesItAfterTheNewOneIsOpen",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRoSession},
   {},
   0,
   {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession},
   CKR_OK,
   {true, kSlotOne, kRoSession},
   false},
  {"FlagChangeWithFailingApplicationOpenStillReplacesIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRoSession},
   {{fn::C_OpenSession, CKR_SESSION_COUNT}},
   0,
   {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession},
   CKR_SESSION_COUNT,
   {true, kSlotOne, kRoSession},
   false},
  {"FlagChangeWhoseHeldOpenFailsKeepsTheOldOne",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRoSession},
   {{fn::C_OpenSession, CKR_SESSION_COUNT}, {fn::C_OpenSession, CKR_SESSION_COUNT}},
   0,
   {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession},
   CKR_SESSION_COUNT,
   {true, kSlotOne, kRwSession},
   true},
  {"AnotherSlotClosesItFirst",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotTwo, kRwSession},
   {},
   0,
   {fn::C_CloseSession, fn::C_OpenSession, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotTwo, kRwSession},
   false},
  {"SessionInfoFailingForgetsItWithoutClose",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRwSession},
   {{fn::C_GetSessionInfo, CKR_DEVICE_ERROR}},
   0,
   {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   false},
  {"ApplicationOpenFailingStillTriesHeldOpen",
   {},
   {Event::kOpen, kSlotOne, kRwSession},
   {{fn::C_OpenSession, CKR_SESSION_COUNT}},
   0,
   {fn::C_OpenSession, fn::C_OpenSession},
   CKR_SESSION_COUNT,
   {true, kSlotOne, kRwSession},
   false},
  {"ApplicationOpenFailingAfterSlotChange",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotTwo, kRoSession},
   {{fn::C_OpenSession, CKR_SESSION_COUNT}},
   0,
   {fn::C_CloseSession, fn::C_OpenSession, fn::C_OpenSession},
   CKR_SESSION_COUNT,
   {true, kSlotTwo, kRoSession},
   false},
  {"NoHandlePointerGetsTokensAnswerWhileHeldOpenSucceeds",
   {},
   {Event::kOpenWithoutHandle, kSlotOne, kRwSession},
   {},
   0,
   {fn::C_OpenSession, fn::C_OpenSession},
   CKR_ARGUMENTS_BAD,
   {true, kSlotOne, kRwSession},
   false},
  {"FailedHeldOpenIsTriedAgainNextTime",
   {{Event::kOpen, kMissingSlot, kRwSession}},
   {Event::kOpen, kSlotOne, kRwSession},
   {},
   0,
   {fn::C_OpenSession, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   false},
  {"CloseAllOnHeldSlotForgetsIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kCloseAll, kSlotOne, 0},
   {},
   0,
   {fn::C_CloseAllSessions},
   CKR_OK,
   kNoHeldSession,
   false},
  {"OpenAfterCloseAllClosesNothing",
   {{Event::kOpen, kSlotOne, kRwSession}, {Event::kCloseAll, kSlotOne, 0}},
   {Event::kOpen, kSlotTwo, kRwSession},
   {},
   0,
   {fn::C_OpenSession, fn::C_OpenSession},
   CKR_OK,
   {true, kSlotTwo, kRwSession},
   false},
  {"CloseAllOnAnotherSlotKeepsIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kCloseAll, kSlotTwo, 0},
   {},
   0,
   {fn::C_CloseAllSessions},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   true},
  {"CloseSessionAndLogoutPassWithoutTouchingIt",
   {{Event::kOpen, kSlotOne, kRwSession}, {Event::kOpen, kSlotOne, kRwSession}},
   {Event::kCloseLast, 0, 0},
   {},
   0,
   {fn::C_CloseSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   true},
  {"LogoutPassesWithoutTouchingIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kLogout, 0, 0},
   {},
   0,
   {fn::C_Logout},
   CKR_USER_NOT_LOGGED_IN,
   {true, kSlotOne, kRwSession},
   true},
  {"TokenReportingOtherFlagsReplacesItEveryTime",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kOpen, kSlotOne, kRwSession},
   {},
   0x40,
   {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession, fn::C_CloseSession},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   false},
  // A token with a session open cannot be initialized: the held session is closed first, and the
  // token's answer is the application's, also when one of its own sessions is in the way.
  {"InitTokenOnHeldSlotClosesItFirst",
   {{Event::kOpen, kSlotOne, kRwSession}, {Event::kCloseLast, 0, 0}},
   {Event::kInitToken, kSlotOne, 0},
   {},
   0,
   {fn::C_CloseSession, fn::C_InitToken},
   CKR_OK,
   kNoHeldSession,
   false},
  {"InitTokenWithApplicationSessionOpenGetsTheTokensAnswer",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kInitToken, kSlotOne, 0},
   {},
   0,
   {fn::C_CloseSession, fn::C_InitToken},
   CKR_SESSION_EXISTS,
   kNoHeldSession,
   false},
  {"InitTokenFailingIsReportedAndTheHeldSessionGoneAllTheSame",
   {{Event::kOpen, kSlotOne, kRwSession}, {Event::kCloseLast, 0, 0}},
   {Event::kInitToken, kSlotOne, 0},
   {{fn::C_InitToken, CKR_DEVICE_ERROR}},
   0,
   {fn::C_CloseSession, fn::C_InitToken},
   CKR_DEVICE_ERROR,
   kNoHeldSession,
   false},
  {"InitTokenOnAnotherSlotKeepsIt",
   {{Event::kOpen, kSlotOne, kRwSession}},
   {Event::kInitToken, kSlotTwo, 0},
   {},
   0,
   {fn::C_InitToken},
   CKR_OK,
   {true, kSlotOne, kRwSession},
   true},
  {"InitTokenWithoutHeldSessionOnlyPassesOn",
   {},
   {Event::kInitToken, kSlotOne, 0},
   {},
   0,
   {fn::C_InitToken},
   CKR_OK,
   kNoHeldSession,
   false},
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

// The record outlives C_Finalize: the next cycle's first open tests the stale handle.
TEST(HeldSession, NextCycleForgetsStaleHandleOnSameSlotAndClosesItOnAnother) {
  struct CycleCase {
    CK_SLOT_ID slot;
    std::vector<unsigned> calls;
  };
  const CycleCase kCases[] = {
    {kSlotOne, {fn::C_GetSessionInfo, fn::C_OpenSession, fn::C_OpenSession}},
    {kSlotTwo, {fn::C_CloseSession, fn::C_OpenSession, fn::C_OpenSession}},
  };
  for (const CycleCase& c : kCases) {
    SCOPED_TRACE(c.slot);
    Scenario scenario;
    FakeTokenControl* token = scenario.token();
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    HeldSessionRun run(scenario);
    ASSERT_CKR(run.Run({Event::kOpen, kSlotOne, kRwSession}), CKR_OK);
    CK_SESSION_HANDLE stale = OpenHeldSessions(token).back().handle;
    ASSERT_CKR(scenario.Finalize(), CKR_OK);
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    unsigned mark = token->logCount;

    ASSERT_CKR(run.Run({Event::kOpen, c.slot, kRwSession}), CKR_OK);
    EXPECT_EQ(CallNames(token, mark), ExpectedNames(c.calls)) << DescribeLog(token);
    const FakeCall* first = &token->log[mark];
    EXPECT_EQ(first->arguments[0], stale) << "the old cycle's handle is what gets tested or closed";
    EXPECT_CKR(first->result, CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(OpenHeldSessions(token).size(), 1u);
    EXPECT_EQ(token->tokens[OpenHeldSessions(token).back().slotIndex].slotID, c.slot);
  }
}

// Log in, close the application's sessions one by one, reopen: the login is still there, with the
// same flags and with others (the old held session goes only once the new one is open).
TEST(HeldSession, LoginSurvivesTheApplicationsSessionsWhateverTheFlags) {
  const struct {
    const char* name;
    CK_FLAGS flags;
    CK_FLAGS reopenFlags;
    CK_STATE state;
  } kCases[] = {
    {"same flags", kRwSession, kRwSession, CKS_RW_USER_FUNCTIONS},
    {"read-only after read/write", kRwSession, kRoSession, CKS_RO_USER_FUNCTIONS},
    {"read/write after read-only", kRoSession, kRwSession, CKS_RW_USER_FUNCTIONS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Scenario scenario;
    CK_FUNCTION_LIST* f = scenario.functions();
    ASSERT_CKR(scenario.Initialize(), CKR_OK);
    CK_SESSION_HANDLE first = scenario.OpenSession(kSlotOne, c.flags);
    CK_SESSION_HANDLE second = scenario.OpenSession(kSlotOne, c.flags);
    CK_UTF8CHAR pin[] = {'1', '2', '3', '4'};
    ASSERT_CKR(f->C_Login(first, CKU_USER, pin, sizeof pin), CKR_OK);
    ASSERT_CKR(f->C_CloseSession(first), CKR_OK);
    ASSERT_CKR(f->C_CloseSession(second), CKR_OK);
    EXPECT_EQ(LoginState(scenario.token(), 0), static_cast<int>(CKU_USER));
    EXPECT_EQ(StateOf(f, scenario.OpenSession(kSlotOne, c.reopenFlags)), c.state);
  }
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
class HeldSessionDirect : public UserSessionTest<> {
 protected:
  ScenarioOptions Options() const override {
    ScenarioOptions options;
    options.route = Route::kDirect;
    return options;
  }
};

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

template <size_t kCount>
constexpr unsigned CountOf(const StressOpen (&)[kCount]) {
  return kCount;
}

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

struct StressCase {
  const char* name;
  bool reuseLowestHandle;
  const StressOpen* opens;
  unsigned openCount;
  bool closer;  // thread 0 closes and initializes slot two, the others keep to slot one
};

const StressCase kStressCases[] = {
  {"HandlesReused", true, kStressOpens, CountOf(kStressOpens), false},
  {"HandlesCountUp", false, kStressOpens, CountOf(kStressOpens), false},
  // Handles count up here: a session that the application's C_CloseAllSessions ends in the token
  // while another thread has it in hand must not come back as somebody else's. That overlap is the
  // application's own race with its own sessions as much as the wrapper's.
  {"CloseAllAndInitTokenOnTheOtherSlot", false, kSlotOneOpens, CountOf(kSlotOneOpens), true},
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
