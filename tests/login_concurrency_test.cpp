// Several application threads set off the login step at once on sessions of the same token. One
// login serves every session of a token, so the steps of a slot take turns: the first prompts, the
// others wait behind it and go on logged in, or end as it did when it gave no login. Tokens of other
// slots prompt meanwhile. Nothing may hang, and a call that the prompt itself makes on its own thread
// must not wait for that prompt.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/fake_mutex.h"  // CurrentThreadWord, as the doubles record it
#include "tests/support/fixtures.h"
#include "tests/support/triggers.h"

namespace {

const unsigned kWaitMilliseconds = 10000;

// Waits until the token has seen calls more calls of index than it had at mark.
bool WaitForCalls(FakeTokenControl* token, unsigned index, unsigned mark, unsigned calls) {
  for (unsigned waited = 0; EnteredCalls(token, index) < mark + calls; ++waited) {
    if (waited >= kWaitMilliseconds) return false;
    SleepMilliseconds(1);
  }
  return true;
}

// Held by a hooked prompt until every thread's login step has made its first C_GetSessionInfo, so that
// all of them are at the gate, or past it, while the prompt is up.
struct AllAtTheGate {
  FakeTokenControl* token;
  unsigned mark;     // EnteredCalls(C_GetSessionInfo) before the threads started
  unsigned threads;  // the first C_GetSessionInfo of each
  std::atomic<unsigned> late{0};
};

DLG_STATUS CK_CALL WaitForAllHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  AllAtTheGate* gate = static_cast<AllAtTheGate*>(context);
  if (!WaitForCalls(gate->token, fn::C_GetSessionInfo, gate->mark, gate->threads)) ++gate->late;
  return scripted;
}

void Hook(FakeDialogAnswer* answer, AllAtTheGate* gate) {
  ASSERT_NE(answer, nullptr);
  answer->hook = &WaitForAllHook;
  answer->hookContext = gate;
}

const TriggerArgs kTriggers[] = {kLoginWithoutPin, kCreateObject, kDestroyObject, kSetAttributeValue};

// How many of the token's C_Login calls answered rv.
unsigned LoginsAnswering(FakeTokenControl* token, CK_RV rv) {
  FakeTokenLock lock(token);
  unsigned count = 0;
  for (unsigned i = 0; i < token->logCount; ++i) {
    count += token->log[i].index == fn::C_Login && token->log[i].result == rv;
  }
  return count;
}

class LoginConcurrency : public InitializedTest<> {
 protected:
  // Sessions on slot one, one per thread, with a target object each.
  void MakeSessions(unsigned count, CK_SLOT_ID slot = kSlotOne) {
    for (unsigned i = 0; i < count; ++i) {
      slots.push_back(slot);
      targets.push_back(MakeTokenObject(token, false, "shared target", slot));
      sessions.push_back(scenario().OpenSession(slot, kRwSession));
    }
  }

  // Every thread sets off its trigger at once; the results by thread.
  std::vector<CK_RV> RunTriggers(unsigned triggerShift = 0) {
    std::vector<CK_RV> results(sessions.size());
    threads.assign(sessions.size(), 0);
    RunThreads(static_cast<unsigned>(sessions.size()), [&](unsigned i) {
      threads[i] = CurrentThreadWord();
      results[i] = TriggerCall(kTriggers[(i >> triggerShift) % 4], targets[i]).Run(f, sessions[i]);
    });
    return results;
  }

  std::vector<CK_SLOT_ID> slots;
  std::vector<CK_OBJECT_HANDLE> targets;
  std::vector<CK_SESSION_HANDLE> sessions;
  std::vector<uintptr_t> threads;
};

// The first prompt stays up until every thread is at the gate: one prompt, one login, and every
// trigger succeeds on a logged-in session.
TEST_F(LoginConcurrency, OverlappingLoginsOnOneTokenPromptOnceAndAllEndLoggedIn) {
  const unsigned kThreads = 8;
  MakeSessions(kThreads);
  AllAtTheGate gate = {token, EnteredCalls(token, fn::C_GetSessionInfo), kThreads};
  for (unsigned i = 0; i < kThreads; ++i) Hook(AnswerPin(dialog, kUserPin), &gate);

  std::vector<CK_RV> results = RunTriggers();

  EXPECT_EQ(gate.late.load(), 0u) << "the threads did not all reach the gate while the prompt was up";
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK) << DescribeLog(token);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
  }
  ASSERT_EQ(PromptCount(dialog), 1u) << "one login, one prompt";
  EXPECT_EQ(dialog->prompts[0].firstAttempt, 1);
  EXPECT_EQ(std::string(dialog->prompts[0].label), "Fake Token One");
  EXPECT_EQ(LoginsAnswering(token, CKR_OK), 1u);
  EXPECT_EQ(CountCalls(token, fn::C_Login), 1u) << "the others tried the token's PIN counter too";
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER));
}

// A wrong PIN is asked again by the thread that typed it, with firstAttempt 0 and the token's fresh
// warning, while the others wait; then all go on logged in.
TEST_F(LoginConcurrency, AWrongPinIsAskedAgainWhileTheOthersWait) {
  const unsigned kThreads = 6;
  MakeSessions(kThreads);
  AllAtTheGate gate = {token, EnteredCalls(token, fn::C_GetSessionInfo), kThreads};
  Hook(AnswerPin(dialog, "0000"), &gate);
  for (unsigned i = 0; i < kThreads; ++i) AnswerPin(dialog, kUserPin);

  std::vector<CK_RV> results = RunTriggers();

  EXPECT_EQ(gate.late.load(), 0u);
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
  }
  ASSERT_EQ(PromptCount(dialog), 2u);
  EXPECT_EQ(dialog->prompts[0].thread, dialog->prompts[1].thread);
  EXPECT_EQ(dialog->prompts[0].firstAttempt, 1);
  EXPECT_EQ(dialog->prompts[1].firstAttempt, 0);
  EXPECT_EQ(dialog->prompts[1].countNotLow, 0);
  EXPECT_EQ(LoginsAnswering(token, CKR_PIN_INCORRECT), 1u);
  EXPECT_EQ(LoginsAnswering(token, CKR_OK), 1u);
  EXPECT_EQ(CountCalls(token, fn::C_Login), 2u);
}

// Answers each prompt with the PIN of the token its label names, once prompts for both tokens are up
// at once: the slots have gates of their own. A label that reached the wrong thread's prompt would log
// in with the wrong PIN.
struct TwoPrompts {
  Latch bothUp{2};
  std::atomic<unsigned> missed{0};
};

DLG_STATUS CK_CALL TypePinForLabelHook(void* context, const DLG_PIN_REQUEST* request, DLG_PIN_RESULT* result,
                                       DLG_STATUS) {
  TwoPrompts* prompts = static_cast<TwoPrompts*>(context);
  prompts->bothUp.CountDown();
  if (!prompts->bothUp.Wait(kWaitMilliseconds)) ++prompts->missed;
  const char* pin = std::string(request->pLabel) == "Fake Token Two" ? "5678" : kUserPin;
  memcpy(result->pPin, pin, 4);
  result->ulPinLen = 4;
  return DLG_OK;
}

TEST_F(LoginConcurrency, OverlappingLoginsOnTwoTokensPromptOncePerTokenAtTheSameTime) {
  const unsigned kThreads = 6;
  SetUserPin(token, 1, "5678");
  MakeSessions(kThreads / 2, kSlotOne);
  MakeSessions(kThreads / 2, kSlotTwo);
  TwoPrompts prompts;
  for (unsigned i = 0; i < kThreads; ++i) {
    FakeDialogAnswer* answer = AnswerStatus(dialog, DLG_OK);
    ASSERT_NE(answer, nullptr);
    answer->hook = &TypePinForLabelHook;
    answer->hookContext = &prompts;
  }

  std::vector<CK_RV> results = RunTriggers(1);

  EXPECT_EQ(prompts.missed.load(), 0u) << "the two tokens' prompts were not up at the same time";
  ASSERT_EQ(PromptCount(dialog), 2u);
  std::map<std::string, unsigned> promptsByLabel;
  for (unsigned p = 0; p < 2; ++p) ++promptsByLabel[dialog->prompts[p].label];
  EXPECT_EQ(promptsByLabel["Fake Token One"], 1u);
  EXPECT_EQ(promptsByLabel["Fake Token Two"], 1u);
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
  }
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER));
  EXPECT_EQ(LoginState(token, 1), static_cast<int>(CKU_USER));
  EXPECT_EQ(LoginsAnswering(token, CKR_PIN_INCORRECT), 0u);
}

// A prompt that gives no PIN ends every call waiting behind it the same way, without prompts of
// their own; the next call after them prompts again. A call of another slot that shares the gate (slot
// nine: 9 % 8 == 1) and comes while the prompt is up waits too, but for a token that nobody has asked
// about yet: it prompts on its own and logs in. (With slot one's other calls still waiting as well, the
// gate's one record of the last step would then name slot nine, and those would prompt again: the row
// keeps to the prompting call alone.)
struct NoPinCase {
  const char* name;
  DLG_STATUS status;
  CK_RV rv;
  unsigned threads;               // on slot one, the first of which prompts
  CK_SLOT_ID otherSlotOfTheGate;  // 0: none; else one more thread, on this slot, comes while the prompt is up
};

void PrintTo(const NoPinCase& c, std::ostream* os) { *os << c.name; }

const NoPinCase kNoPinCases[] = {
  {"Cancelled", DLG_CANCELLED, CKR_FUNCTION_CANCELED, 6, 0},
  {"Failed", 1, CKR_FUNCTION_FAILED, 6, 0},
  {"CancelledWithAnotherSlotOfTheGateWaiting", DLG_CANCELLED, CKR_FUNCTION_CANCELED, 1, kSlotNine},
};

class LoginConcurrencyWithoutPin : public InitializedTest<testing::TestWithParam<NoPinCase>> {};

INSTANTIATE_TEST_SUITE_P(Prompts, LoginConcurrencyWithoutPin, testing::ValuesIn(kNoPinCases),
                         [](const testing::TestParamInfo<NoPinCase>& info) { return info.param.name; });

TEST_P(LoginConcurrencyWithoutPin, CallsWaitingBehindThePromptEndAsItDid) {
  const NoPinCase& c = GetParam();
  const unsigned kThreads = c.threads;
  const bool other = c.otherSlotOfTheGate != 0;
  std::vector<CK_SESSION_HANDLE> sessions;
  for (unsigned i = 0; i < kThreads; ++i) sessions.push_back(scenario().OpenSession(kSlotOne, kRwSession));
  CK_SESSION_HANDLE otherSession = other ? scenario().OpenSession(c.otherSlotOfTheGate, kRwSession) : 0;
  AllAtTheGate gate = {token, EnteredCalls(token, fn::C_GetSessionInfo), kThreads + (other ? 1u : 0u)};
  Hook(AnswerStatus(dialog, c.status), &gate);
  // What further prompts would take: the other slot's, and the one after the calls.
  for (unsigned i = 0; i < kThreads + 1; ++i) AnswerPin(dialog, kUserPin);

  std::vector<CK_RV> results(kThreads + 1);
  RunThreads(kThreads + (other ? 1 : 0), [&](unsigned i) {
    if (i < kThreads) {
      results[i] = TriggerCall(kCreateObject, 0).Run(f, sessions[i]);
      return;
    }
    // The other slot's call comes once slot one's prompt is up, so that it waits behind that one.
    for (unsigned waited = 0; PromptCount(dialog) == 0 && waited < kWaitMilliseconds; ++waited) SleepMilliseconds(1);
    results[i] = TriggerCall(kCreateObject, 0).Run(f, otherSession);
  });

  EXPECT_EQ(gate.late.load(), 0u);
  for (unsigned i = 0; i < kThreads; ++i) EXPECT_CKR(results[i], c.rv) << "thread " << i;
  unsigned ownPrompts = 0;
  if (other) {
    EXPECT_CKR(results[kThreads], CKR_OK) << "the other slot's call ended as slot one's prompt did";
    ASSERT_EQ(PromptCount(dialog), 2u);
    EXPECT_EQ(std::string(dialog->prompts[0].label), "Fake Token One");
    EXPECT_EQ(std::string(dialog->prompts[1].label), "Fake Token Nine");
    EXPECT_EQ(StateOf(token->primaryTable, otherSession), CKS_RW_USER_FUNCTIONS);
    ownPrompts = 1;
  }
  EXPECT_EQ(PromptCount(dialog), 1u + ownPrompts);
  EXPECT_EQ(CountCalls(token, fn::C_Login), ownPrompts);
  EXPECT_EQ(CountCalls(token, fn::C_CreateObject), ownPrompts);

  EXPECT_CKR(TriggerCall(kCreateObject, 0).Run(f, sessions[0]), CKR_OK);
  EXPECT_EQ(PromptCount(dialog), 2u + ownPrompts);
  EXPECT_EQ(StateOf(token->primaryTable, sessions[0]), CKS_RW_USER_FUNCTIONS);
}

// The prompt's own thread calls in while the prompt is up, as a window procedure of the application run
// by the dialog's message loop would: those calls go on as when nobody can be asked (the token gives
// its verdict) instead of waiting for the prompt they run inside. In a process of its own: a wrapper
// that waits here waits for ever.
struct CallsFromThePrompt {
  CK_FUNCTION_LIST* f;
  CK_SESSION_HANDLE other;
  CK_RV write = CKR_GENERAL_ERROR;
  CK_RV login = CKR_GENERAL_ERROR;
};

DLG_STATUS CK_CALL CallInFromThePromptHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*,
                                           DLG_STATUS scripted) {
  CallsFromThePrompt* calls = static_cast<CallsFromThePrompt*>(context);
  calls->write = TriggerCall(kCreateObject, 0).Run(calls->f, calls->other);
  calls->login = TriggerCall(kLoginWithoutPin, 0).Run(calls->f, calls->other);
  return scripted;
}

class IsolatedLoginReentry : public InitializedTest<> {};

TEST_F(IsolatedLoginReentry, CallsOnThePromptingThreadGoOnAsWhenNobodyCanBeAsked) {
  CK_SESSION_HANDLE session = scenario().OpenSession(kSlotOne, kRwSession);
  CallsFromThePrompt calls;
  calls.f = f;
  calls.other = scenario().OpenSession(kSlotOne, kRwSession);
  FakeDialogAnswer* answer = AnswerPin(dialog, kUserPin);
  ASSERT_NE(answer, nullptr);
  answer->hook = &CallInFromThePromptHook;
  answer->hookContext = &calls;
  AnswerPin(dialog, kUserPin);  // what a prompt of the inner calls would take
  CK_RV outer = CKR_GENERAL_ERROR;

  RunWithinOrExit(kWaitMilliseconds, "a call from inside the prompt",
                  [&]() { outer = TriggerCall(kCreateObject, 0).Run(f, session); });

  EXPECT_CKR(calls.write, CKR_USER_NOT_LOGGED_IN) << "the token's own verdict on a private object";
  EXPECT_CKR(calls.login, CKR_ARGUMENTS_BAD) << "the application's own C_Login, NULL PIN and all";
  EXPECT_CKR(outer, CKR_OK);
  EXPECT_EQ(PromptCount(dialog), 1u);
  EXPECT_EQ(StateOf(token->primaryTable, calls.other), CKS_RW_USER_FUNCTIONS);
}

}  // namespace
