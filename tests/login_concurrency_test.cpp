// Several application threads set off the login step at once on sessions of the same token. Every
// prompt is held open until all of them are, so the steps really overlap: each must still end with
// the session logged in, each with its own attempts, and nothing may hang.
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

const unsigned kMeetTimeoutMilliseconds = 10000;

// Held by every hooked prompt: counts itself in, waits for the others, then answers as scripted.
struct Meeting {
  explicit Meeting(unsigned count) : latch(count) {}
  Latch latch;
  std::atomic<unsigned> met{0};
  std::atomic<unsigned> missed{0};
};

DLG_STATUS CK_CALL MeetHook(void* context, const DLG_PIN_REQUEST*, DLG_PIN_RESULT*, DLG_STATUS scripted) {
  Meeting* meeting = static_cast<Meeting*>(context);
  meeting->latch.CountDown();
  if (meeting->latch.Wait(kMeetTimeoutMilliseconds)) {
    ++meeting->met;
  } else {
    ++meeting->missed;
  }
  return scripted;
}

void AnswerAfterMeeting(FakeDialogControl* dialog, const char* pin, Meeting* meeting) {
  FakeDialogAnswer* answer = AnswerPin(dialog, pin);
  ASSERT_NE(answer, nullptr);
  answer->hook = &MeetHook;
  answer->hookContext = meeting;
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

class LoginConcurrency : public InitializedTest<> {};

// All prompts open at once: one login gets there first, the others find the user logged in already,
// and every trigger succeeds, each after exactly one prompt.
TEST_F(LoginConcurrency, OverlappingPromptsOnOneTokenAllEndLoggedIn) {
  const unsigned kThreads = 8;
  Meeting meeting(kThreads);
  CK_OBJECT_HANDLE targets[kThreads];
  CK_SESSION_HANDLE sessions[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    targets[i] = MakeTokenObject(token, false, "shared target", kSlotOne);
    sessions[i] = scenario().OpenSession(kSlotOne, kRwSession);
    AnswerAfterMeeting(dialog, "1234", &meeting);
  }
  CK_RV results[kThreads];
  uintptr_t threads[kThreads];

  RunThreads(kThreads, [&](unsigned i) {
    threads[i] = CurrentThreadWord();
    results[i] = TriggerCall(kTriggers[i % 4], targets[i]).Run(f, sessions[i]);
  });

  EXPECT_EQ(meeting.met.load(), kThreads) << "the prompts did not all overlap";
  EXPECT_EQ(meeting.missed.load(), 0u);
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK) << DescribeLog(token);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
  }
  ASSERT_EQ(PromptCount(dialog), kThreads);
  std::map<uintptr_t, unsigned> promptsByThread;
  for (unsigned i = 0; i < kThreads; ++i) {
    ++promptsByThread[dialog->prompts[i].thread];
    EXPECT_EQ(dialog->prompts[i].firstAttempt, 1);
    EXPECT_EQ(std::string(dialog->prompts[i].label), "Fake Token One");
  }
  for (uintptr_t thread : threads) EXPECT_EQ(promptsByThread[thread], 1u);
  EXPECT_EQ(LoginsAnswering(token, CKR_OK), 1u);
  EXPECT_EQ(LoginsAnswering(token, CKR_USER_ALREADY_LOGGED_IN), kThreads - 1);
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER));
}

// Every first PIN is wrong, typed while all prompts are open: each thread is asked again with its
// own firstAttempt 0 and the token's fresh warning, and all end logged in. The second prompts meet
// too, so that every wrong PIN reaches the token before the right one.
TEST_F(LoginConcurrency, WrongPinsOnOverlappingPromptsAreEachAskedAgain) {
  const unsigned kThreads = 6;
  {
    FakeTokenLock lock(token);
    token->tokens[0].maxTries = token->tokens[0].triesLeft = 100;
  }
  Meeting meeting(kThreads), secondMeeting(kThreads);
  CK_OBJECT_HANDLE targets[kThreads];
  CK_SESSION_HANDLE sessions[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    targets[i] = MakeTokenObject(token, false, "shared target", kSlotOne);
    sessions[i] = scenario().OpenSession(kSlotOne, kRwSession);
    AnswerAfterMeeting(dialog, "0000", &meeting);
  }
  for (unsigned i = 0; i < kThreads; ++i) AnswerAfterMeeting(dialog, "1234", &secondMeeting);
  CK_RV results[kThreads];
  uintptr_t threads[kThreads];

  RunThreads(kThreads, [&](unsigned i) {
    threads[i] = CurrentThreadWord();
    results[i] = TriggerCall(kTriggers[i % 4], targets[i]).Run(f, sessions[i]);
  });

  EXPECT_EQ(meeting.met.load(), kThreads);
  EXPECT_EQ(secondMeeting.met.load(), kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
  }
  ASSERT_EQ(PromptCount(dialog), 2 * kThreads);
  for (uintptr_t thread : threads) {
    std::vector<const FakeDialogPrompt*> own;
    for (unsigned i = 0; i < 2 * kThreads; ++i) {
      if (dialog->prompts[i].thread == thread) own.push_back(&dialog->prompts[i]);
    }
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0]->firstAttempt, 1);
    EXPECT_EQ(own[1]->firstAttempt, 0);
    EXPECT_EQ(own[1]->countNotLow, 0);
    EXPECT_NE(own[0]->offeredPin, 0u);
  }
  EXPECT_EQ(LoginsAnswering(token, CKR_PIN_INCORRECT), kThreads);
  EXPECT_EQ(LoginsAnswering(token, CKR_OK), 1u);
  EXPECT_EQ(LoginsAnswering(token, CKR_USER_ALREADY_LOGGED_IN), kThreads - 1);
}

// Answers each prompt with the PIN of the token its label names, once all prompts are open: a label
// that reached the wrong thread's prompt would log in with the wrong PIN.
DLG_STATUS CK_CALL TypePinForLabelHook(void* context, const DLG_PIN_REQUEST* request, DLG_PIN_RESULT* result,
                                       DLG_STATUS scripted) {
  MeetHook(context, request, result, scripted);
  const char* pin = std::string(request->pLabel) == "Fake Token Two" ? "5678" : "1234";
  memcpy(result->pPin, pin, 4);
  result->ulPinLen = 4;
  return DLG_OK;
}

TEST_F(LoginConcurrency, OverlappingPromptsOnTwoTokensEachShowTheirOwnToken) {
  const unsigned kThreads = 6;
  SetUserPin(token, 1, "5678");
  Meeting meeting(kThreads);
  CK_OBJECT_HANDLE targets[kThreads];
  CK_SESSION_HANDLE sessions[kThreads];
  CK_SLOT_ID slots[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    slots[i] = i % 2 ? kSlotTwo : kSlotOne;
    targets[i] = MakeTokenObject(token, false, "shared target", slots[i]);
    sessions[i] = scenario().OpenSession(slots[i], kRwSession);
    FakeDialogAnswer* answer = AnswerStatus(dialog, DLG_OK);
    ASSERT_NE(answer, nullptr);
    answer->hook = &TypePinForLabelHook;
    answer->hookContext = &meeting;
  }
  CK_RV results[kThreads];
  uintptr_t threads[kThreads];

  RunThreads(kThreads, [&](unsigned i) {
    threads[i] = CurrentThreadWord();
    results[i] = TriggerCall(kTriggers[(i / 2) % 4], targets[i]).Run(f, sessions[i]);
  });

  EXPECT_EQ(meeting.met.load(), kThreads);
  ASSERT_EQ(PromptCount(dialog), kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_CKR(results[i], CKR_OK);
    EXPECT_EQ(StateOf(token->primaryTable, sessions[i]), CKS_RW_USER_FUNCTIONS);
    const char* label = slots[i] == kSlotTwo ? "Fake Token Two" : "Fake Token One";
    unsigned seen = 0;
    for (unsigned p = 0; p < kThreads; ++p) {
      if (dialog->prompts[p].thread != threads[i]) continue;
      ++seen;
      EXPECT_EQ(std::string(dialog->prompts[p].label), label);
    }
    EXPECT_EQ(seen, 1u);
  }
  EXPECT_EQ(LoginState(token, 0), static_cast<int>(CKU_USER));
  EXPECT_EQ(LoginState(token, 1), static_cast<int>(CKU_USER));
  EXPECT_EQ(LoginsAnswering(token, CKR_PIN_INCORRECT), 0u);
}

}  // namespace
