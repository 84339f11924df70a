/*
 * Tests for the log record type: reading and writing its JSON form, building one stamped with the
 * current time, formatting it as a text line, and the level's keys and captions. The JSON tests go
 * through ParsePersistentStorage, then FromPersistentObject to get a record, then
 * ToPersistentObject and AsJSon to write it back. Written output is compared byte for byte with
 * the input. The At helper gives exact timestamps to compare against. ReadLines loads the golden
 * file that the round-trip test replays.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <string>
#include <vector>

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Storage/PersistentStorage.h"

namespace {

// Unwraps the result of EncodeDateTime with value() without checking it, so callers pass only
// valid date parts.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms}).value();
}

// Opens the file in binary mode, so a CRLF file keeps its '\r' and the loop strips it by hand.
// Empty lines are dropped, so a trailing newline does not add to the count of four lines that the
// test below expects.
std::vector<std::string> ReadLines(const std::string& iPath) {
  std::ifstream in(iPath, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Each golden line goes from text to record and back to text, and the result must match the input
// exactly. Any change to key order, escaping or number formatting in the writer makes this test
// fail.
TEST(LogMessageJson, GoldenLinesRoundTripByteForByte) {
  const auto lines = ReadLines(std::string(ORDALINK_TEST_DATA_DIR) + "/Classes/Records/data/golden-log.log");
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines) {
    const TLogMessage m = TLogMessage::FromPersistentObject(ParsePersistentStorage(line)->AsObject());
    EXPECT_EQ(m.ToPersistentObject()->AsJSon(false, true), line);
  }
  // A line without Origin or Data reads as an empty origin and a null Data pointer.
  const TLogMessage first = TLogMessage::FromPersistentObject(ParsePersistentStorage(lines[0])->AsObject());
  EXPECT_EQ(first.Timestamp, At(2024, 3, 5, 7, 8, 9, 12));
  EXPECT_EQ(first.Level, llInfo);
  EXPECT_EQ(first.Text, "Engine started");
  EXPECT_EQ(first.Origin, "");
  EXPECT_EQ(first.Data, nullptr);
  const TLogMessage third = TLogMessage::FromPersistentObject(ParsePersistentStorage(lines[2])->AsObject());
  EXPECT_EQ(third.Level, llError);
  // The decoded text keeps escaped quotes, CR, LF and tab, and keeps the multi-byte UTF-8
  // characters unchanged.
  EXPECT_EQ(third.Text, "Fader \xC3\x84 \"main\"\r\n\tline \xF0\x9F\x98\x80");
  const TLogMessage fourth = TLogMessage::FromPersistentObject(ParsePersistentStorage(lines[3])->AsObject());
  ASSERT_NE(fourth.Data, nullptr);
  EXPECT_EQ(fourth.Data->FindNumber("n", 0), 1.5);
}

// The keys are written in a fixed order, and Origin is written even when it is empty. Milliseconds
// are padded to three digits, so 12 ms is written as ".012". Data is added as a fifth, last key
// only when it is set.
TEST(LogMessageJson, KeysInOrderAndOriginAlwaysPresent) {
  TLogMessage m{At(2024, 3, 5, 7, 8, 9, 12), llWarning, "", "lost", nullptr};
  const IPersistentObjectPtr o = m.ToPersistentObject();
  std::vector<std::string> names;
  o->GetNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Timestamp", "Level", "Message", "Origin"}));
  EXPECT_EQ(o->AsJSon(false, true),
            R"({"Timestamp":"2024-03-05T07:08:09.012","Level":"Warning","Message":"lost","Origin":""})");

  m.Data = NewPersistentObject();
  m.Data->SetNumber("a", 1);
  const IPersistentObjectPtr withData = m.ToPersistentObject();
  withData->GetNames(names);
  EXPECT_EQ(names.back(), "Data");
  EXPECT_EQ(names.size(), 5u);
  // The line holds a copy: changing the record's data afterwards leaves it alone.
  m.Data->SetNumber("a", 2);
  EXPECT_EQ(withData->AsJSon(false, true).find("\"a\":2"), std::string::npos);
}

// Missing Message and Origin read as empty strings, and a timestamp without milliseconds reads as
// 0 ms. A zone suffix, an impossible date such as Feb 30, a number, or a missing timestamp all
// give the default TDateTime. A Data value that is not an object reads as null.
TEST(LogMessageJson, ReadingIsLenientExceptForTheLevel) {
  const auto read = [](const char* iJson) { return TLogMessage::FromPersistentObject(ParsePersistentStorage(iJson)->AsObject()); };

  const TLogMessage noMillis = read(R"({"Timestamp":"2024-03-05T07:08:09","Level":"Debug"})");
  EXPECT_EQ(noMillis.Timestamp, At(2024, 3, 5, 7, 8, 9, 0));
  EXPECT_EQ(noMillis.Level, llDebug);
  EXPECT_EQ(noMillis.Text, "");
  EXPECT_EQ(noMillis.Origin, "");

  for (const char* badTime : {R"({"Timestamp":"2024-03-05T07:08:09Z","Level":"Info"})", R"({"Timestamp":"2024-02-30T07:08:09","Level":"Info"})",
                              R"({"Timestamp":12,"Level":"Info"})", R"({"Level":"Info"})"})
    EXPECT_EQ(read(badTime).Timestamp, TDateTime{}) << badTime;

  EXPECT_EQ(read(R"({"Level":"Info","Data":[1]})").Data, nullptr);
  EXPECT_EQ(read(R"({"Level":"Info","Data":"x"})").Data, nullptr);

  // Level must exactly match one of the keys. Wrong case, the caption "Information", or a missing
  // level each throw EEnumError.
  for (const char* badLevel : {R"({"Level":"info"})", R"({"Level":"Information"})", R"({})"}) {
    try {
      read(badLevel);
      ADD_FAILURE() << "no exception for " << badLevel;
    } catch (const EEnumError& e) {
      EXPECT_STREQ(e.what(), "Invalid Key");
    }
  }
}

// Reading NowLocal before and after the call brackets the stamp, so the test does not depend on
// exact timing.
TEST(LogMessage, CreateStampsTheCurrentTime) {
  const TDateTime before = NowLocal();
  const TLogMessage m = TLogMessage::Create(llError, "dhd1", "boom");
  const TDateTime after = NowLocal();
  EXPECT_LE(before, m.Timestamp);
  EXPECT_LE(m.Timestamp, after);
  EXPECT_EQ(m.Level, llError);
  EXPECT_EQ(m.Origin, "dhd1");
  EXPECT_EQ(m.Text, "boom");
  EXPECT_EQ(m.Data, nullptr);
}

TEST(LogMessage, ClipboardLine) {
  const std::string saved = std::setlocale(LC_TIME, nullptr);
  std::setlocale(LC_TIME, "C");
  TLogMessage m{At(2024, 3, 5, 7, 8, 9, 12), llInfo, "dhd1", "fader \"1\"", nullptr};
  EXPECT_EQ(m.ToString(), "03/05/24 07:08:09.012\tdhd1\tInformation\tfader \"1\"");
  m.Data = NewPersistentObject();
  m.Data->SetString("p", "a/\xC3\xA4");
  EXPECT_EQ(m.ToString(), "03/05/24 07:08:09.012\tdhd1\tInformation\tfader \"1\"\t{\"p\":\"a\\/\\u00E4\"}");
  std::setlocale(LC_TIME, saved.c_str());
}

// Keys are what the JSON form stores, and captions are what ToString shows. Both lists are in the
// same order.
TEST(LogLevel, KeysAndCaptions) {
  EXPECT_EQ(TEnum<TLogLevel>::GetKeys(), (std::vector<std::string>{"Info", "Warning", "Error", "Debug"}));
  EXPECT_EQ(TEnum<TLogLevel>::GetCaptions(), (std::vector<std::string>{"Information", "Warning", "Error", "Debug"}));
}

}  // namespace
