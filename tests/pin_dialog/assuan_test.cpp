// The host dialog's side of pinentry's Assuan protocol: reading replies, unescaping data, escaping our
// arguments, and reading lines off a pipe.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pin_dialog/assuan.h"

namespace {

// Table-driven tests pin down a line protocol in both directions: parsing one reply, undoing
// percent escapes in data, escaping outgoing text, and cutting lines out of a pipe. The pure
// functions are fed literals with explicit lengths, and each escaped text is also unescaped to
// show that it survives the round trip. The reader tests share a fixture that owns both ends of a
// pipe and writes before it reads on the same thread, so whatever a read needs must already be in
// the pipe or its writer closed.
struct LineCase {
  const char* line;
  AssuanLineKind kind;
  unsigned long errorCode;
  const char* rest;
};

// Comparing names instead of enumerators makes a failed check print a readable word. Without a
// default label, compilers can warn here when a new kind is added.
const char* KindName(AssuanLineKind kind) {
  switch (kind) {
    case AssuanLineKind::kOk:
      return "OK";
    case AssuanLineKind::kError:
      return "ERR";
    case AssuanLineKind::kData:
      return "D";
    case AssuanLineKind::kStatus:
      return "S";
    case AssuanLineKind::kInquire:
      return "INQUIRE";
    case AssuanLineKind::kComment:
      return "#";
    case AssuanLineKind::kMalformed:
      break;
  }
  return "malformed";
}

TEST(AssuanLineTest, RepliesAreTakenByTheirKeywordAndAnythingElseIsMalformed) {
  const LineCase cases[] = {
    {"OK", AssuanLineKind::kOk, 0, ""},
    {"OK Pleased to meet you", AssuanLineKind::kOk, 0, "Pleased to meet you"},
    {"ERR 83886179 Operation cancelled <Pinentry>", AssuanLineKind::kError, 83886179,
     "83886179 Operation cancelled <Pinentry>"},
    {"ERR 99", AssuanLineKind::kError, 99, "99"},
    {"D 1234", AssuanLineKind::kData, 0, "1234"},
    {"D ", AssuanLineKind::kData, 0, ""},
    {"D %25%0a", AssuanLineKind::kData, 0, "%25%0a"},
    {"S ERROR gtk2.isatty 83918950", AssuanLineKind::kStatus, 0, "ERROR gtk2.isatty 83918950"},
    {"INQUIRE QUALITY 1234", AssuanLineKind::kInquire, 0, "QUALITY 1234"},
    {"# a comment", AssuanLineKind::kComment, 0, " a comment"},
    {"#", AssuanLineKind::kComment, 0, ""},
    // Not the protocol's: the keyword run on, without its argument, an ERR without a number, nothing.
    {"", AssuanLineKind::kMalformed, 0, ""},
    {"OKAY", AssuanLineKind::kMalformed, 0, ""},
    {"ok", AssuanLineKind::kMalformed, 0, ""},
    {" OK", AssuanLineKind::kMalformed, 0, ""},
    {"D", AssuanLineKind::kMalformed, 0, ""},
    {"D1234", AssuanLineKind::kMalformed, 0, ""},
    {"S", AssuanLineKind::kMalformed, 0, ""},
    {"INQUIRE", AssuanLineKind::kMalformed, 0, ""},
    {"ERR", AssuanLineKind::kMalformed, 0, ""},
    {"ERR ", AssuanLineKind::kMalformed, 0, ""},
    {"ERR cancelled", AssuanLineKind::kMalformed, 0, ""},
    {"ERR 99x", AssuanLineKind::kMalformed, 0, ""},
    {"ERR 99999999999999999999999 too big", AssuanLineKind::kMalformed, 0, ""},
    {"HELLO THERE", AssuanLineKind::kMalformed, 0, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "line \"" << c.line << "\"");
    AssuanLine parsed = ParseAssuanLine(c.line, strlen(c.line));
    EXPECT_STREQ(KindName(parsed.kind), KindName(c.kind));
    EXPECT_EQ(parsed.errorCode, c.errorCode);
    // A malformed row's empty rest is only a placeholder and is not compared, but its error code
    // must still be 0, even for "ERR 99x", which starts with a number.
    if (c.kind != AssuanLineKind::kMalformed) {
      EXPECT_EQ(std::string(parsed.rest, parsed.restLength), c.rest);
    }
  }
}

TEST(AssuanLineTest, LineIsReadUpToTheGivenLengthOnly) {
  const char text[] = "OK and more";
  EXPECT_EQ(ParseAssuanLine(text, 2).kind, AssuanLineKind::kOk);
  // The literal is split because \034 would be read as one octal escape. The 7 bytes are D, blank,
  // 1, 2, NUL, 3 and 4; without the two of the keyword, 5 remain.
  EXPECT_EQ(ParseAssuanLine("D 12\0"
                            "34",
                            7)
              .restLength,
            5u);  // a NUL in a line is data like any byte
}

TEST(AssuanCancelTest, CancelCodesCountFromAnySource) {
  EXPECT_TRUE(IsAssuanCancel(99));
  EXPECT_TRUE(IsAssuanCancel(83886179));  // pinentry's source, 5 << 24 | 99
  EXPECT_TRUE(IsAssuanCancel(198));
  EXPECT_TRUE(IsAssuanCancel((5UL << 24) | 198));
  EXPECT_FALSE(IsAssuanCancel(83918950));  // ENOTTY as an error: the window could not be shown
  EXPECT_FALSE(IsAssuanCancel(0));
  // 0x8063 is 0x8000 + 99, so a comparison of the low byte alone would take it for a cancel. Bit
  // 15 has to count as part of the code, while the source in the top byte must not.
  EXPECT_FALSE(IsAssuanCancel(0x8063));  // a system error (errno 99), not the cancel code
}

struct DataCase {
  const char* text;
  bool valid;
  // A std::string, since decoded data may hold a NUL: %00 yields one, and that row passes its
  // length of 4 so the string does not end there.
  std::string data;
};

TEST(AssuanDataTest, EscapesAreUndoneAndBadOnesRefused) {
  const DataCase cases[] = {
    {"1234", true, "1234"},
    {"12%2534", true, "12%34"},
    {"%0A%0d%00x", true, std::string("\n\r\0x", 4)},
    {"%e2%9c%93", true, "\xe2\x9c\x93"},
    {"", true, ""},
    {"12%", false, ""},
    {"12%2", false, ""},
    {"12%G0", false, ""},
    {"%%25", false, ""},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "data \"" << c.text << "\"");
    char data[16];
    size_t used = 0;
    bool valid = UnescapeAssuanData(c.text, strlen(c.text), data, sizeof data, &used);
    EXPECT_EQ(valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(std::string(data, used), c.data);
    }
  }
}

TEST(AssuanDataTest, DataOfSeveralLinesIsJoinedAndWhatDoesNotFitIsCountedNotStored) {
  char data[8];
  // The filler shows which bytes were left alone: the array has 8, but the calls below are told of
  // only 6.
  memset(data, 'x', sizeof data);
  size_t used = 0;
  ASSERT_TRUE(UnescapeAssuanData("1234", 4, data, 6, &used));
  // Continues at used = 4. %36 is the character 6, so 5 and 6 fill the last two places and 7 is
  // only counted. The call still succeeds, so a caller must compare used with the capacity to
  // notice lost data.
  ASSERT_TRUE(UnescapeAssuanData("5%367", 5, data, 6, &used));
  EXPECT_EQ(used, 7u);
  EXPECT_EQ(std::string(data, 8), "123456xx");  // nothing past the capacity of 6
}

struct EscapeCase {
  const char* text;
  const char* line;
};

// Escapes use upper-case hex. DEL (0x7F) and UTF-8 bytes pass unchanged, and a literal "%0A"
// becomes "%250A" so that the peer does not turn it into a line break.
TEST(AssuanEscapeTest, PercentLineBreaksAndControlsAreEscapedTheRestStays) {
  const EscapeCase cases[] = {
    {"The PIN has 4 to 8 characters.", "The PIN has 4 to 8 characters."},
    {"50%", "50%25"},
    {"one\ntwo\r\n", "one%0Atwo%0D%0A"},
    {"\x1b[2J\x07\x7f", "%1B[2J%07\x7f"},
    {"Caf\xc3\xa9 \xe2\x9c\x93", "Caf\xc3\xa9 \xe2\x9c\x93"},
    {"%0A", "%250A"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
    char line[64];
    size_t used = 0;
    ASSERT_TRUE(AppendAssuanEscaped(line, sizeof line, &used, c.text));
    EXPECT_EQ(std::string(line, used), c.line);
    // And back: the peer reads the same bytes.
    char data[64];
    size_t length = 0;
    ASSERT_TRUE(UnescapeAssuanData(line, used, data, sizeof data, &length));
    EXPECT_EQ(std::string(data, length), c.text);
  }
}

TEST(AssuanEscapeTest, TextThatDoesNotFitStopsAtAWholeEscape) {
  char line[8];
  // Appending starts at used, behind the two bytes already there, so 6 of the 8 remain: a, b, the
  // three of %25, and c.
  size_t used = 2;
  memcpy(line, "X ", 2);
  EXPECT_FALSE(AppendAssuanEscaped(line, sizeof line, &used, "ab%cd"));  // "X ab%25c" and no room for d
  EXPECT_EQ(std::string(line, used), "X ab%25c");
  used = 0;
  // After the a, 2 of the 3 bytes are left and %0A needs 3. Nothing of it is written, and used
  // still gives the length of a valid line.
  EXPECT_FALSE(AppendAssuanEscaped(line, 3, &used, "a\n"));
  EXPECT_EQ(std::string(line, used), "a");  // %0A would not fit whole
}

// A pipe with text written into its far end, read by an AssuanReader.
class AssuanReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(ends_, O_CLOEXEC), 0);
    StartAssuanReader(reader_, ends_[0]);
  }
  void TearDown() override {
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }
  // Nobody reads during the write, so the text must fit into the pipe's own buffer or the test
  // would block here.
  void Write(const std::string& text) {
    ASSERT_EQ(write(ends_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The reader sees the end of input only once the write end is closed. The -1 keeps TearDown from
  // closing the same descriptor twice.
  void CloseWriter() {
    close(ends_[1]);
    ends_[1] = -1;
  }
  AssuanRead Read(std::string* line) {
    const char* text = nullptr;
    size_t length = 0;
    AssuanRead read = ReadAssuanLine(reader_, &text, &length);
    // Copied at once, because the reader drops a line when the next one is read. For any other
    // result the caller's string keeps its old value.
    if (read == AssuanRead::kLine) *line = std::string(text, length);
    return read;
  }

  int ends_[2] = {-1, -1};
  AssuanReader reader_;
};

TEST_F(AssuanReaderTest, LinesComeOneByOneWhateverTheChunksAndTheEndIsTold) {
  Write("OK Pleased to meet you\nD 12");
  std::string line;
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  EXPECT_EQ(line, "OK Pleased to meet you");
  // Completes the "D 12" left over from the first write and brings a whole second line in the same
  // chunk, which the next read must return.
  Write("34\nOK\n");
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  EXPECT_EQ(line, "D 1234");
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  EXPECT_EQ(line, "OK");
  Write("ERR 99 half a line");
  CloseWriter();
  // Input that ends without a line break is not handed out as a line, so a cut-off reply cannot
  // pass for a whole one.
  EXPECT_EQ(Read(&line), AssuanRead::kClosed);
}

TEST_F(AssuanReaderTest, LineOfTheLimitIsTakenAndOneByteMoreIsTooLong) {
  // The limit counts the "D " but not the line break, hence the 2 taken off.
  std::string longest = "D " + std::string(ASSUAN_LINE_LIMIT - 2, '7');
  Write(longest + "\n");
  std::string line;
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  EXPECT_EQ(line, longest);
  Write(longest + "7\nOK\n");
  EXPECT_EQ(Read(&line), AssuanRead::kTooLong);
}

TEST_F(AssuanReaderTest, OverlongLineWithoutItsEndIsTooLongWithoutWaitingForMore) {
  Write("D " + std::string(ASSUAN_LINE_LIMIT + 5, '7'));  // the writer stays open: a wait would hang
  std::string line;
  EXPECT_EQ(Read(&line), AssuanRead::kTooLong);
}

TEST_F(AssuanReaderTest, WhatWasReadIsWipedOnceDroppedAndAtTheEnd) {
  Write("D 2718\nOK\n");
  std::string line;
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  // This second read is what drops the data line; until then its bytes may still be in the buffer.
  ASSERT_EQ(Read(&line), AssuanRead::kLine);
  EXPECT_EQ(line, "OK");
  // The data line was dropped for the OK: only "OK\n" is left in the buffer, nothing of the PIN.
  EXPECT_EQ(memmem(reader_.buffer, sizeof reader_.buffer, "2718", 4), nullptr);
  WipeAssuanReader(reader_);
  // Checks the whole buffer, not just the part in use, and stops at the first byte left over.
  for (char byte : reader_.buffer) ASSERT_EQ(byte, 0);
}

}  // namespace
