// The rules both PIN dialog modules share: which warning a request calls for, the length hint, and which
// typed PINs go back to the caller.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "pin_dialog/prompt_text.h"

namespace {

const CK_ULONG kNoLimit = static_cast<CK_ULONG>(-1);

DLG_PIN_REQUEST MakeRequest(CK_BBOOL countNotLow, CK_BBOOL finalTry) {
  DLG_PIN_REQUEST request = {"Token", 4, 8, countNotLow, finalTry, 1, 0};
  return request;
}

struct WarningCase {
  CK_BBOOL countNotLow;
  CK_BBOOL finalTry;
  TriesWarning warning;
  const char* text;
};

TEST(TriesWarningTest, FinalTryOutranksFewTriesLeft) {
  const WarningCase cases[] = {
    {1, 0, TriesWarning::kNone, nullptr},
    {0, 0, TriesWarning::kFewTriesLeft, kPromptFewTriesLeft},
    {1, 1, TriesWarning::kFinalTry, kPromptFinalTry},
    {0, 1, TriesWarning::kFinalTry, kPromptFinalTry},
  };
  for (const WarningCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "countNotLow " << int(c.countNotLow) << " finalTry " << int(c.finalTry));
    TriesWarning warning = ChooseTriesWarning(MakeRequest(c.countNotLow, c.finalTry));
    EXPECT_EQ(warning, c.warning);
    EXPECT_EQ(DescribeTriesWarning(warning), c.text);
  }
}

struct LengthCase {
  CK_ULONG minPinLen;
  CK_ULONG maxPinLen;
  const char* hint;
};

TEST(LengthHintTest, SaysWhatTheLimitsAllow) {
  const LengthCase cases[] = {
    {4, 8, "The PIN has 4 to 8 characters."},
    {6, 6, "The PIN has exactly 6 characters."},
    {0, 8, "The PIN has at most 8 characters."},
    {4, 0, "The PIN has at least 4 characters."},
    {4, kNoLimit, "The PIN has at least 4 characters."},
    {4, 255, "The PIN has 4 to 255 characters."},
    {0, 0, ""},
    {0, kNoLimit, ""},
    {8, 4, ""},  // nonsense limits: better nothing than a wrong hint
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minPinLen << ".." << c.maxPinLen);
    char text[128];
    memset(text, 'x', sizeof text);
    FormatLengthHint(c.minPinLen, c.maxPinLen, text, sizeof text);
    EXPECT_STREQ(text, c.hint);
  }
}

TEST(LengthHintTest, CutsToTheGivenSizeAndWritesNoFurther) {
  char text[24];
  memset(text, 'x', sizeof text);
  FormatLengthHint(4, 8, text, 12);
  EXPECT_STREQ(text, "The PIN has");
  EXPECT_EQ(std::string(text + 12, 12), std::string(12, 'x'));
}

TEST(TooLongRefusalTest, NamesTheLimitThatApplies) {
  char text[128];
  FormatTooLongRefusal(8, text, sizeof text);
  EXPECT_STREQ(text, "This PIN is too long: at most 8 characters can be passed on.");
  FormatTooLongRefusal(4096, text, sizeof text);  // a larger buffer than we ever read
  EXPECT_STREQ(text, "This PIN is too long: at most 256 characters can be passed on.");
}

struct JudgeCase {
  size_t byteCount;
  CK_ULONG bufferSize;
  CK_ULONG minPinLen;
  TypedPinVerdict verdict;
};

TEST(JudgeTypedPinTest, RefusesWhatDoesNotFitInsteadOfCutting) {
  const JudgeCase cases[] = {
    {4, 32, 4, TypedPinVerdict::kAccepted},    {32, 32, 4, TypedPinVerdict::kAccepted},  // exactly the buffer
    {33, 32, 4, TypedPinVerdict::kTooLong},    {1, 1, 0, TypedPinVerdict::kAccepted},
    {2, 1, 0, TypedPinVerdict::kTooLong},      {256, 4096, 4, TypedPinVerdict::kAccepted},
    {257, 4096, 4, TypedPinVerdict::kTooLong},  // our own reading limit holds whatever the buffer
    {0, 32, 4, TypedPinVerdict::kEmpty},       {0, 32, 1, TypedPinVerdict::kEmpty},
    {0, 32, 0, TypedPinVerdict::kAccepted},  // the token allows an empty PIN
    {3, 32, 4, TypedPinVerdict::kAccepted},  // shorter than the minimum: the token judges that
  };
  for (const JudgeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.byteCount << " bytes into " << c.bufferSize << ", minimum " << c.minPinLen);
    EXPECT_EQ(JudgeTypedPin(c.byteCount, c.bufferSize, c.minPinLen), c.verdict);
  }
}

TEST(ShownLabelTest, EmptyOrMissingLabelGetsAPlaceholder) {
  EXPECT_STREQ(ChooseShownLabel(nullptr), kPromptUnnamedToken);
  EXPECT_STREQ(ChooseShownLabel(""), kPromptUnnamedToken);
  const char* label = " Demo  token";
  EXPECT_EQ(ChooseShownLabel(label), label);
}

TEST(UsableRequestTest, NeedsBothRecordsAndABuffer) {
  DLG_PIN_REQUEST request = MakeRequest(1, 0);
  CK_BYTE pin[32];
  DLG_PIN_RESULT result = {pin, sizeof pin};
  DLG_PIN_RESULT noBuffer = {nullptr, sizeof pin};
  DLG_PIN_RESULT emptyBuffer = {pin, 0};
  EXPECT_TRUE(IsUsableRequest(&request, &result));
  EXPECT_FALSE(IsUsableRequest(nullptr, &result));
  EXPECT_FALSE(IsUsableRequest(&request, nullptr));
  EXPECT_FALSE(IsUsableRequest(&request, &noBuffer));
  EXPECT_FALSE(IsUsableRequest(&request, &emptyBuffer));
}

}  // namespace
