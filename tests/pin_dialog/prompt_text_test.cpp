// The rules both PIN dialog modules share: which warning a request calls for, the length hint, and which
// typed PINs go back to the caller.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "checker/report.h"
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
  CK_ULONG bufferSize;
  const char* hint;
};

// The hint names only lengths that the dialog will take: never more than the caller's buffer or our own
// reading limit, whatever the token allows.
TEST(LengthHintTest, SaysWhatTheDialogWillTake) {
  const LengthCase cases[] = {
    {4, 8, 256, "The PIN has 4 to 8 characters."},
    {6, 6, 256, "The PIN has exactly 6 characters."},
    {0, 8, 256, "The PIN has at most 8 characters."},
    {4, 255, 256, "The PIN has 4 to 255 characters."},
    {4, 255, 32, "The PIN has 4 to 32 characters."},  // the buffer is smaller than the token's maximum
    {4, 300, 256, "The PIN has 4 to 256 characters."},
    {4, 300, 4096, "The PIN has 4 to 256 characters."},  // our own reading limit
    {4, 0, 256, "The PIN has 4 to 256 characters."},     // the token names no maximum
    {4, kNoLimit, 64, "The PIN has 4 to 64 characters."},
    {0, 0, 256, "The PIN has at most 256 characters."},
    {0, kNoLimit, 16, "The PIN has at most 16 characters."},
    {8, 8, 8, "The PIN has exactly 8 characters."},
    {4, 16, 4, "The PIN has exactly 4 characters."},
    {8, 4, 256, ""},  // nonsense limits: better nothing than a wrong hint
    {8, 16, 4, ""},   // the buffer cannot hold the token's shortest PIN
    {4, 8, 0, ""},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minPinLen << ".." << c.maxPinLen << " into " << c.bufferSize);
    char text[128];
    memset(text, 'x', sizeof text);
    FormatLengthHint(c.minPinLen, c.maxPinLen, c.bufferSize, text, sizeof text);
    EXPECT_STREQ(text, c.hint);
  }
}

TEST(LengthHintTest, CutsToTheGivenSizeAndWritesNoFurther) {
  char text[24];
  memset(text, 'x', sizeof text);
  FormatLengthHint(4, 8, 256, text, 12);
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

TEST(ShownProgramTest, EmptyOrMissingNameGetsAPlaceholder) {
  EXPECT_STREQ(ChooseShownProgram(nullptr), kPromptUnnamedProgram);
  EXPECT_STREQ(ChooseShownProgram(""), kPromptUnnamedProgram);
  const char* name = "pkcs11-tool";
  EXPECT_EQ(ChooseShownProgram(name), name);
}

struct ShownTextCase {
  std::string text;
  std::string shown;
  ShownEncoding encoding = ShownEncoding::kUtf8;  // how the display reads bytes from 0x80 up
};

TEST(ShownTextTest, ControlCharactersBecomeQuestionMarksAndTheRestStays) {
  const ShownTextCase cases[] = {
    {"Demo token", "Demo token"},
    {"\x1b[2JDemo", "?[2JDemo"},                   // clear the screen
    {"\x1b]0;owned\x07token", "?]0;owned?token"},  // set the title, ended by BEL
    {"a\tb\nc\rd\x7f"
     "e",
     "a?b?c?d?e"},
    {"\x01\x1f\x20\x7e", "?? ~"},
    {"Caf\xc3\xa9 \xe2\x9c\x93", "Caf\xc3\xa9 \xe2\x9c\x93"},  // UTF-8 text stays whole
    {"x\xc2\x9b"
     "2Jy",
     "x?2Jy"},                                                // CSI as UTF-8: one '?' for both bytes
    {"\xc2\x80\xc2\x9f\xc2\xa0\xc2\x7f", "??\xc2\xa0\xc2?"},  // only U+0080..U+009F go
    {"\xc2", "\xc2"},                                         // a lone lead byte at the end reads no further
    // Raw C1 bytes, which a terminal of a single-byte character set acts on (0x9B is CSI, as ESC [ is): where
    // they are no part of a valid UTF-8 character, they go; another code page's other bytes stay.
    {"\x9b\x32\x4a", "?2J"},
    {"\x9b\xa0\xff", "?\xa0\xff"},
    {"\xe9t\xe9 \x85\x80\x9f", "\xe9t\xe9 ???"},
    {"\xe2\x80\x9bq\xe2\x80\x99", "\xe2\x80\x9bq\xe2\x80\x99"},    // U+201B, U+2019: whole characters stay
    {"\xe2\x80\x9b", "\xe2??", ShownEncoding::kOther},             // the same bytes to a Latin-1 terminal
    {"\xe0\x80\x9b\xed\xa0\x80", "\xe0??\xed\xa0?"},               // an overlong form, a surrogate: not UTF-8
    {"\xf0\x9f\x98\x80\xf0\x9f\x98", "\xf0\x9f\x98\x80\xf0??"},    // a character, then one cut short
    {"\xc2\x9b\xc2\xa0", "\xc2?\xc2\xa0", ShownEncoding::kOther},  // no pairs to a single-byte terminal
    {"a\x1b\x7f\x9b", "a???", ShownEncoding::kOther},
    {"", ""},
  };
  for (const ShownTextCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    char shown[64];
    memset(shown, 'x', sizeof shown);
    CopyShownText(c.text.c_str(), shown, sizeof shown, c.encoding);
    EXPECT_EQ(std::string(shown), c.shown);
  }
}

// velpkknw-check shows a token's text fields with the same rule, from the blank-padded field.
TEST(ShownTextTest, CheckerShowsAFieldUpToItsNulWithoutTrailingBlanks) {
  const struct {
    std::string field;  // up to 32 bytes, blank-padded here
    std::string shown;
  } cases[] = {
    {"Demo token", "Demo token"},
    {std::string("ab \0cd", 6), "ab"},  // not "ab " before the NUL
    {std::string("\0label", 6), ""},
    {std::string("x\x1b[2J \x9b"
                 "2J\0\x1b",
                 11),
     "x?[2J ?2J"},
    {std::string(32, ' '), ""},
    {std::string(32, 'L'), std::string(32, 'L')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    CK_UTF8CHAR field[32];
    memset(field, ' ', sizeof field);
    memcpy(field, c.field.data(), c.field.size());
    EXPECT_EQ(PrintableField(field, sizeof field), c.shown);
  }
}

TEST(ShownTextTest, CutsToTheGivenSizeAndWritesNoFurther) {
  char shown[16];
  memset(shown, 'x', sizeof shown);
  CopyShownText(
    "\x1b"
    "abcdefghij",
    shown, 6);
  EXPECT_STREQ(shown, "?abcd");
  EXPECT_EQ(std::string(shown + 6, 10), std::string(10, 'x'));
}

TEST(ShownTextTest, WideControlCharactersBecomeQuestionMarks) {
  const struct {
    std::wstring text;
    std::wstring shown;
  } cases[] = {
    {L"Demo token", L"Demo token"},
    {L"\x1b[2J\x07\x7f\x80\x9b\x9f", L"?[2J?????"},
    {L"\xa0\x20ac\x3a9 \x1f", L"\xa0\x20ac\x3a9 ?"},
  };
  for (const auto& c : cases) {
    std::wstring text = c.text;
    ReplaceControlCharacters(&text[0]);
    EXPECT_EQ(text, c.shown);
  }
}

struct PromptTextCase {
  const char* name;
  DLG_PURPOSE purpose;
  const char* keyName;  // nullptr: none given
  const char* label;
  const char* program;
  CK_BBOOL firstAttempt;
  CK_BBOOL countNotLow;
  PromptForm form;
  std::string text;
};

// What both host prompts show: the login as it always read, and for a key's prompt the operation, the
// key and the token, with names not ours filtered and cut at whole characters.
TEST(PromptTextTest, SaysWhoAsksForWhatWithWhichKeyOnWhichToken) {
  const std::string longKey(150, 'k');
  const std::string multibyteKey = std::string(2, 'a') + [] {
    std::string e;
    for (int i = 0; i < 150; ++i) e += "\xc3\xa9";
    return e;
  }();
  const PromptTextCase cases[] = {
    {"login on the terminal", DLG_PURPOSE_LOGIN, nullptr, "Demo token", "pkcs11-tool", 1, 1, PromptForm::kTerminal,
     "pkcs11-tool wants to use the token \"Demo token\".\nEnter the user PIN to log in.\n"
     "The PIN has 4 to 8 characters.\n"},
    {"login in a window", DLG_PURPOSE_LOGIN, nullptr, "Demo token", "pkcs11-tool", 1, 1, PromptForm::kPinentry,
     "pkcs11-tool wants to use the token \"Demo token\".\nThe PIN has 4 to 8 characters."},
    {"login ignores a key name", DLG_PURPOSE_LOGIN, "Signing key", "Demo token", "p", 1, 1, PromptForm::kPinentry,
     "p wants to use the token \"Demo token\".\nThe PIN has 4 to 8 characters."},
    {"an unknown purpose reads as the login", 7, "Signing key", "Demo token", "p", 1, 1, PromptForm::kPinentry,
     "p wants to use the token \"Demo token\".\nThe PIN has 4 to 8 characters."},
    {"sign on the terminal", DLG_PURPOSE_SIGN, "Signing key", "Demo token", "java", 1, 1, PromptForm::kTerminal,
     "java wants to sign with the key \"Signing key\"\non the token \"Demo token\".\n"
     "Enter the user PIN for this one signature.\nThe PIN has 4 to 8 characters.\n"},
    {"decrypt in a window", DLG_PURPOSE_DECRYPT, "Mail key", "Demo token", "java", 1, 1, PromptForm::kPinentry,
     "java wants to decrypt with the key \"Mail key\"\non the token \"Demo token\".\nThe PIN has 4 to 8 characters."},
    {"decrypt on the terminal after a wrong PIN, few tries left", DLG_PURPOSE_DECRYPT, "Mail key", "Demo token", "java",
     0, 0, PromptForm::kTerminal,
     "java wants to decrypt with the key \"Mail key\"\non the token \"Demo token\".\n"
     "Enter the user PIN for this one decryption.\nThe PIN has 4 to 8 characters.\n"
     "The PIN was wrong. Please try again.\nWarning: only a few tries are left before the PIN locks.\n"},
    {"the window leaves the wrong PIN to its error line", DLG_PURPOSE_SIGN, "K", "T", "p", 0, 0, PromptForm::kPinentry,
     "p wants to sign with the key \"K\"\non the token \"T\".\nThe PIN has 4 to 8 characters.\n"
     "Warning: only a few tries are left before the PIN locks."},
    {"no key name, no label, no program", DLG_PURPOSE_SIGN, nullptr, "", "", 1, 1, PromptForm::kPinentry,
     "A program wants to sign with the key (key without a label)\non the token (token without a label).\n"
     "The PIN has 4 to 8 characters."},
    {"an empty key name", DLG_PURPOSE_DECRYPT, "", "T", "p", 1, 1, PromptForm::kPinentry,
     "p wants to decrypt with the key (key without a label)\non the token \"T\".\nThe PIN has 4 to 8 characters."},
    {"control characters of the key name", DLG_PURPOSE_SIGN,
     "Key\x1b[2J\x07\r\nx\xc2\x9b"
     "2J\x7f",
     "T", "p", 1, 1, PromptForm::kPinentry,
     "p wants to sign with the key \"Key?[2J???x?2J?\"\non the token \"T\".\nThe PIN has 4 to 8 characters."},
    {"a long key name in a window", DLG_PURPOSE_SIGN, longKey.c_str(), "T", "p", 1, 1, PromptForm::kPinentry,
     "p wants to sign with the key \"" + std::string(99, 'k') +
       "\"\non the token \"T\".\nThe PIN has 4 to 8 characters."},
    {"a long multibyte key name in a window, cut at a whole character", DLG_PURPOSE_SIGN, multibyteKey.c_str(), "T",
     "p", 1, 1, PromptForm::kPinentry,
     "p wants to sign with the key \"" + multibyteKey.substr(0, 2 + 2 * 48) +
       "\"\non the token \"T\".\nThe PIN has 4 to 8 characters."},
    {"the terminal takes longer names", DLG_PURPOSE_SIGN, multibyteKey.c_str(), "T", "p", 1, 1, PromptForm::kTerminal,
     "p wants to sign with the key \"" + multibyteKey.substr(0, 2 + 2 * 126) +
       "\"\non the token \"T\".\nEnter the user PIN for this one signature.\nThe PIN has 4 to 8 characters.\n"},
  };
  for (const PromptTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    DLG_PIN_REQUEST pin = {c.label, 4, 8, c.countNotLow, 0, c.firstAttempt, 0};
    DLG_PURPOSE_REQUEST request = {pin, c.purpose, c.keyName};
    char text[2048];
    memset(text, 'x', sizeof text);
    ComposePromptText(request, c.program, 32, c.form, text, sizeof text);
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST(PromptTextTest, CutsToTheGivenSizeAndWritesNoFurther) {
  DLG_PIN_REQUEST pin = {"Demo token", 4, 8, 1, 0, 1, 0};
  DLG_PURPOSE_REQUEST request = {pin, DLG_PURPOSE_SIGN, "Signing key"};
  for (size_t size : {size_t{1}, size_t{2}, size_t{20}, size_t{40}, size_t{60}}) {
    SCOPED_TRACE(size);
    char text[128];
    memset(text, 'x', sizeof text);
    ComposePromptText(request, "java", 32, PromptForm::kTerminal, text, size);
    std::string whole = "java wants to sign with the key \"Signing key\"\non the token \"Demo token\".\n";
    EXPECT_EQ(std::string(text), whole.substr(0, size - 1));
    EXPECT_EQ(std::string(text + size, sizeof text - size), std::string(sizeof text - size, 'x'));
  }
  char untouched = 'x';
  ComposePromptText(request, "java", 32, PromptForm::kTerminal, &untouched, 0);
  EXPECT_EQ(untouched, 'x');
}

TEST(ShownNameTest, CutsAtAWholeCharacter) {
  const struct {
    const char* name;
    size_t size;
    const char* shown;
  } cases[] = {
    {"ab\xc3\xa9", 4, "ab"},                 // two bytes, one left: dropped
    {"ab\xc3\xa9", 5, "ab\xc3\xa9"},         // fits
    {"a\xe2\x9c\x93z", 4, "a"},              // three bytes, two left
    {"a\xe2\x9c\x93z", 5, "a\xe2\x9c\x93"},  // a whole one, the cut after it
    {"a\xf0\x9f\x94\x91", 5, "a"},           // four bytes, three left
    {"abcdef", 4, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)) + " into " + std::to_string(c.size));
    char shown[16];
    CopyShownName(c.name, shown, c.size);
    EXPECT_STREQ(shown, c.shown);
  }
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
