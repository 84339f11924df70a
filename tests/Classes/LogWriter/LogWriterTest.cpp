#include "Classes/Log/LogWriter.h"
#include "Classes/Storage/PersistentStorage.h"
#include "support/BusProbe.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <ostream>

#include <fmt/printf.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

TDateTime At(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iMillisecond)
{
  return *EncodeDateTime({iYear, iMonth, iDay, iHour, iMinute, iSecond, iMillisecond});
}

TLogMessage Message(TDateTime iTimestamp, TLogLevel iLevel, std::string iOrigin, std::string iText,
                    IPersistentObjectPtr iData = nullptr)
{
  TLogMessage message = TLogMessage::Create(iLevel, std::move(iOrigin), std::move(iText), std::move(iData));
  message.Timestamp = iTimestamp;
  return message;
}

std::vector<std::string> Lines(const std::string& iText)
{
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = iText.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(iText.substr(start, end - start));
  EXPECT_EQ(start, iText.size()) << "text after the last CR LF";
  return lines;
}

// The exact bytes of a line for each kind of message.
TEST(LogWriterLine, GoldenLines)
{
  const TDateTime late = At(2024, 3, 31, 23, 59, 59, 999);
  IPersistentObjectPtr data = NewPersistentObject();
  data->SetString("Key", "Wert \xC3\xA4")->SetNumber("N", 1.5);
  struct TCase {
    TLogMessage Message;
    std::string Line;
    std::string TextReadBack = {};  // when reading the line back changes the text
  };
  const std::vector<TCase> cases{
      {Message(late, llInfo, "", "Application closing"),
       R"({"Timestamp":"2024-03-31T23:59:59.999","Level":"Info","Message":"Application closing","Origin":""})"
       "\r\n"},
      {Message(At(2024, 1, 2, 3, 4, 5, 6), llWarning, "ecp1", "Line 1\nSaid \"hi\"\tC:\\dir/x"),
       R"({"Timestamp":"2024-01-02T03:04:05.006","Level":"Warning","Message":"Line 1\nSaid \"hi\"\tC:\\dir\/x","Origin":"ecp1"})"
       "\r\n"},
      // Non-ASCII: a Latin letter, a letter outside the BMP (a surrogate pair), a
      // control character and a byte that is no UTF-8 at all.
      {Message(At(2024, 1, 2, 3, 4, 5, 0), llError, "K\xC3\xB6ln", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5 \x01 \xFF"),
       R"({"Timestamp":"2024-01-02T03:04:05.000","Level":"Error","Message":"\u00E9t\u00E9 \uD83C\uDFB5 \u0001 \uFFFD","Origin":"K\u00F6ln"})"
       "\r\n",
       "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xB5 \x01 \xEF\xBF\xBD"},
      {Message(At(2024, 1, 2, 3, 4, 5, 0), llDebug, "mqtt", "with data", data),
       R"({"Timestamp":"2024-01-02T03:04:05.000","Level":"Debug","Message":"with data","Origin":"mqtt","Data":{"Key":"Wert \u00E4","N":1.5}})"
       "\r\n"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(TLogWriter::LogLine(c.Message), c.Line);
    // The log archive reads the line back into the same record.
    const std::string json = c.Line.substr(0, c.Line.size() - 2);
    const TLogMessage back = TLogMessage::FromPersistentObject(ParsePersistentStorage(json)->AsObject());
    EXPECT_EQ(back.Timestamp, c.Message.Timestamp);
    EXPECT_EQ(back.Level, c.Message.Level);
    EXPECT_EQ(back.Text, c.TextReadBack.empty() ? c.Message.Text : c.TextReadBack);
    EXPECT_EQ(back.Origin, c.Message.Origin);
  }
}

class LogWriterTest : public ::testing::Test {
protected:
  std::string File(const std::string& iName) const { return fDir / iName; }
  void Drain() { ASSERT_TRUE(fProbe.WaitDrained(fWriter.Receiver())); }

  testutil::TTempDir fDir{"ordalink-log"};
  TSimpleMQBus fBus;
  TBusProbe fProbe{fBus};
  TLogWriter fWriter{fBus, fDir.Path().string()};  // no trailing "/": the writer adds it
  TSimpleMQThreadReceiver fEngine{fBus};
};

TEST_F(LogWriterTest, FileNameFollowsTheMessageDate)
{
  EXPECT_EQ(fWriter.Folder(), fDir.Path().string() + "/");
  EXPECT_EQ(fWriter.LogFileName(At(2024, 3, 31, 23, 59, 59, 999)), File("2024-03-31.log"));
  EXPECT_EQ(fWriter.LogFileName(At(2024, 4, 1, 0, 0, 0, 0)), File("2024-04-01.log"));
  EXPECT_EQ(fWriter.LogFileName(At(987, 12, 9, 12, 0, 0, 0)), File("0987-12-09.log"));
}

// Messages travel over the bus; each lands in the file of its own day, in bus
// order, also when it is written long after its day has ended.
TEST_F(LogWriterTest, MessagesOverTheBusGoToTheirDaysFiles)
{
  const TLogMessage first = Message(At(2024, 3, 31, 23, 59, 58, 0), llInfo, "", "first");
  const TLogMessage lastBeforeMidnight = Message(At(2024, 3, 31, 23, 59, 59, 999), llWarning, "dev", "stamped before midnight");
  const TLogMessage afterMidnight = Message(At(2024, 4, 1, 0, 0, 0, 0), llInfo, "dev", "next day");
  fEngine.PublishData(first);
  fEngine.PublishData(lastBeforeMidnight);
  fEngine.PublishData(afterMidnight);
  // Other payloads are not the writer's business.
  fEngine.PublishData(TConnectionStateMessage::Create("dev", csRunning));
  Drain();

  EXPECT_EQ(Lines(testutil::ReadFile(File("2024-03-31.log"))),
            (std::vector<std::string>{TLogWriter::LogLine(first).substr(0, TLogWriter::LogLine(first).size() - 2),
                                      TLogWriter::LogLine(lastBeforeMidnight)
                                          .substr(0, TLogWriter::LogLine(lastBeforeMidnight).size() - 2)}));
  EXPECT_EQ(testutil::ReadFile(File("2024-04-01.log")), TLogWriter::LogLine(afterMidnight));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fDir.Path()), {}), 2);
}

TEST_F(LogWriterTest, AppendsToExistingFileAndRecreatesDeletedOne)
{
  const std::string name = File("2023-07-14.log");
  testutil::WriteFile(name, "earlier line\r\n");
  const TLogMessage one = Message(At(2023, 7, 14, 10, 0, 0, 0), llInfo, "", "one");
  const TLogMessage two = Message(At(2023, 7, 14, 10, 0, 1, 0), llInfo, "", "two");

  fEngine.PublishData(one);
  Drain();
  EXPECT_EQ(testutil::ReadFile(name), "earlier line\r\n" + TLogWriter::LogLine(one));

  // Nothing stays open: the file may go between two messages.
  std::filesystem::remove(name);
  fEngine.PublishData(two);
  Drain();
  EXPECT_EQ(testutil::ReadFile(name), TLogWriter::LogLine(two));
}

TEST_F(LogWriterTest, MissingFolderLosesOnlyThatMessage)
{
  TLogWriter writer(fBus, (fDir.Path() / "Log").string());
  const TLogMessage lost = Message(At(2024, 5, 5, 8, 0, 0, 0), llError, "", "lost");
  const TLogMessage kept = Message(At(2024, 5, 5, 8, 0, 1, 0), llError, "", "kept");
  EXPECT_THROW(writer.WriteLogMessage(lost), std::system_error);

  // Over the bus the error is dropped and the writer goes on with the next message.
  fEngine.PublishData(lost);
  ASSERT_TRUE(fProbe.WaitDrained(writer.Receiver()));
  std::filesystem::create_directory(fDir.Path() / "Log");
  fEngine.PublishData(kept);
  ASSERT_TRUE(fProbe.WaitDrained(writer.Receiver()));
  EXPECT_EQ(testutil::ReadFile(writer.LogFileName(kept.Timestamp)), TLogWriter::LogLine(kept));
}

// Two writers on one folder, as two processes would be, each appending
// thousands of lines to the same file at the same time: every line arrives
// whole, and each writer's lines keep their order.
TEST(LogWriterShared, TwoWritersNeverInterleave)
{
  testutil::TTempDir dir("ordalink-log");
  constexpr int kLines = 3000;
  const TDateTime day = At(2024, 2, 29, 12, 0, 0, 0);
  // Long lines make a torn write likely if appends were not atomic.
  const std::string padding(900, 'x');

  auto run = [&](const std::string& iOrigin) {
    TSimpleMQBus bus;
    TBusProbe probe(bus);
    TLogWriter writer(bus, dir.Path().string() + "/");
    TSimpleMQThreadReceiver source(bus);
    for (int i = 0; i < kLines; ++i)
      source.PublishData(Message(day, llInfo, iOrigin, std::to_string(i) + " " + padding));
    EXPECT_TRUE(probe.WaitDrained(writer.Receiver(), std::chrono::seconds(60)));
  };
  std::thread a(run, "a");
  std::thread b(run, "b");
  a.join();
  b.join();

  const std::vector<std::string> lines = Lines(testutil::ReadFile(dir / "2024-02-29.log"));
  ASSERT_EQ(lines.size(), size_t(2 * kLines));
  int next[2] = {0, 0};
  for (const std::string& line : lines) {
    const TLogMessage message = TLogMessage::FromPersistentObject(ParsePersistentStorage(line)->AsObject());
    ASSERT_TRUE(message.Origin == "a" || message.Origin == "b") << line;
    int& expected = next[message.Origin == "b"];
    ASSERT_EQ(message.Text, std::to_string(expected) + " " + padding);
    ++expected;
  }
}

// A log that stops working: the line being written when the disk fills up
// is cut off again (never a fragment glued to the next line), the failure is
// reported once however many lines are lost, and once more when lines can be
// written again.
struct TFailureCase {
  const char* Name;
  // Writes part of the data for real, or nothing, then fails.
  ssize_t (*Write)(int iFd, const void* iData, size_t iSize, int& ioCalls);
  bool MissingFolder;  // the folder cannot be opened at all (a read-only data folder alike)
  const char* FailureContains;
};

ssize_t HalfThenDiskFull(int iFd, const void* iData, size_t iSize, int& ioCalls)
{
  if (ioCalls++ % 2 == 0)
    return ::write(iFd, iData, iSize / 2);
  errno = ENOSPC;
  return -1;
}

ssize_t NothingWritten(int, const void*, size_t, int&) { return 0; }

ssize_t InterruptedThenWhole(int iFd, const void* iData, size_t iSize, int& ioCalls)
{
  if (ioCalls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  return ::write(iFd, iData, iSize);
}

class LogWriterFailures : public ::testing::TestWithParam<TFailureCase> {};

TEST_P(LogWriterFailures, LinesWholeOrNotAtAllAndReportedOnce)
{
  const TFailureCase& c = GetParam();
  testutil::TTempDir dir("ordalink-log");
  const std::filesystem::path folder = dir.Path() / "Log";
  std::filesystem::create_directory(folder);
  const TDateTime day = At(2024, 6, 1, 9, 0, 0, 0);
  const std::string fileName = (folder / "2024-06-01.log").string();
  const std::string earlier = TLogWriter::LogLine(Message(day, llInfo, "", "earlier"));
  testutil::WriteFile(fileName, earlier);

  std::atomic<bool> failing{true};
  int calls = 0;
  std::vector<std::string> reports;
  TSimpleMQBus bus;
  TBusProbe probe(bus);
  TSimpleMQThreadReceiver source(bus);
  std::vector<std::string> onTheBus;
  std::mutex onTheBusLock;
  source.SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    std::lock_guard lock(onTheBusLock);
    onTheBus.push_back(iMessage.Text);
  });
  TLogWriter writer(
      bus, (c.MissingFolder ? dir.Path() / "Missing" : folder).string(),
      [&](int iFd, const void* iData, size_t iSize) {
        return failing ? c.Write(iFd, iData, iSize, calls) : ::write(iFd, iData, iSize);
      },
      [&](const std::string& iText) { reports.push_back(iText); });

  for (int i = 0; i < 3; ++i) {
    source.PublishData(Message(day, llInfo, "", "lost " + std::to_string(i) + std::string(200, 'x')));
    ASSERT_TRUE(probe.WaitDrained(writer.Receiver()));
    ASSERT_TRUE(probe.WaitDrained(source));
  }
  if (c.FailureContains == nullptr) {
    // A write that only needed another try loses nothing and reports nothing.
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(Lines(testutil::ReadFile(fileName)).size(), 4u);
    return;
  }
  EXPECT_EQ(testutil::ReadFile(fileName), earlier);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find(c.FailureContains), std::string::npos) << reports[0];
  EXPECT_NE(reports[0].find("log lines are lost until the log can be written again"), std::string::npos);

  failing = false;
  const TLogMessage kept = Message(day, llInfo, "", "kept");
  if (c.MissingFolder)
    std::filesystem::rename(folder, dir.Path() / "Missing");
  source.PublishData(kept);
  ASSERT_TRUE(probe.WaitDrained(writer.Receiver()));
  ASSERT_TRUE(probe.WaitDrained(source));
  // Three lines and the failure report itself were lost.
  const std::string recovered = fmt::sprintf("The log file \"%s\" can be written again; 4 log lines were lost",
                                             writer.LogFileName(day));
  EXPECT_EQ(reports, (std::vector<std::string>{reports[0], recovered}));
  EXPECT_EQ(testutil::ReadFile(writer.LogFileName(day)), earlier + TLogWriter::LogLine(kept));
  std::lock_guard lock(onTheBusLock);
  EXPECT_EQ(std::count(onTheBus.begin(), onTheBus.end(), reports[0]), 1);
  EXPECT_EQ(std::count(onTheBus.begin(), onTheBus.end(), recovered), 1);
}

void PrintTo(const TFailureCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriterFailures,
    ::testing::Values(TFailureCase{"DiskFullMidLine", &HalfThenDiskFull, false, "No space left on device"},
                      TFailureCase{"NothingWritten", &NothingWritten, false, "No space left on device"},
                      TFailureCase{"FolderCannotBeOpened", &NothingWritten, true, "Cannot open log file"},
                      TFailureCase{"InterruptedWriteIsRetried", &InterruptedThenWhole, false, nullptr}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

}  // namespace
