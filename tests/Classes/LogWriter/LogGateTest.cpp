// The one rule against log floods: texts cut at a bound, consecutive repeats
// of one message from one origin folded into one line and a count, nothing
// held back or reordered; and the burst limiter for lines a peer causes at
// will.

#include "Classes/Values/DateTime.h"
#include "Classes/Log/LogGate.h"
#include "Classes/Log/LogWriter.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "support/BusRecorder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct TFakeClock {
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
  TLogGate::TClock Function()
  {
    return [this] { return Now; };
  }
};

std::vector<std::string> Texts(const std::vector<TLogMessage>& iMessages)
{
  std::vector<std::string> texts;
  for (const TLogMessage& message : iMessages) texts.push_back(message.Origin + ": " + message.Text);
  return texts;
}

TEST(LogGate, CutsLongTextsOnACharacterBoundary)
{
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    const char* What;
    std::string Text;
    std::string Expected;
  } cCases[] = {
      {"short", "abc", "abc"},
      {"exactly the bound", std::string(16, 'a'), std::string(16, 'a')},
      {"one byte more", std::string(17, 'a'), std::string(16, 'a') + " ... (17 bytes)"},
      {"a character across the bound", std::string(15, 'a') + euro + "b", std::string(15, 'a') + " ... (19 bytes)"},
      {"a character ending on the bound", std::string(13, 'a') + euro + "bb", std::string(13, 'a') + euro + " ... (18 bytes)"},
  };
  for (const auto& c : cCases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(TLogGate::CutText(c.Text, 16), c.Expected);
  }

  TLogGate gate;  // the program's bound: 4 KiB
  std::vector<TLogMessage> out;
  gate.Pass(TLogMessage::Create(llError, "dhd1", std::string(100000, 'x')), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, std::string(4096, 'x') + " ... (100000 bytes)");
}

TEST(LogGate, FoldsOnlyConsecutiveRepeatsOfOneOrigin)
{
  TFakeClock clock;
  TLogGate gate({.RepeatWindow = 10s}, clock.Function());
  std::vector<TLogMessage> out;
  for (int i = 0; i < 1000; ++i) gate.Pass(TLogMessage::Create(llError, "c1", "Read error"), out);
  // Another origin does not end c1's repeats; another level or text of c1
  // does, and its count comes right before it.
  gate.Pass(TLogMessage::Create(llError, "c2", "Read error"), out);
  gate.Pass(TLogMessage::Create(llError, "c1", "Read error"), out);
  gate.Pass(TLogMessage::Create(llWarning, "c1", "Read error"), out);
  gate.Pass(TLogMessage::Create(llWarning, "c1", "Read error"), out);
  gate.Pass(TLogMessage::Create(llError, "c1", "Read error"), out);
  gate.Pass(TLogMessage::Create(llError, "c2", "Bad frame"), out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: Read error", "c2: Read error", "c1: Read error (repeated 1,000 times)",
                                                   "c1: Read error", "c1: Read error (repeated 1 time)", "c1: Read error",
                                                   "c2: Bad frame"}));
  EXPECT_EQ(out[2].Level, llError);
  EXPECT_EQ(out[4].Level, llWarning);

  // A text that comes back after another is written again: only consecutive
  // repeats fold.
  out.clear();
  for (const char* text : {"a", "b", "a", "b"}) gate.Pass(TLogMessage::Create(llInfo, "c3", text), out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c3: a", "c3: b", "c3: a", "c3: b"}));

  // Lines saying a link came up or went down are never folded.
  out.clear();
  for (int i = 0; i < 2; ++i)
    for (const char* text : {"Connection lost", "Connection to 10.0.0.5:93 established", "Disconnected"})
      gate.Pass(TLogMessage::Create(llInfo, "c4", text), out);
  EXPECT_EQ(out.size(), 6u);

  // A zero window lets everything through.
  TLogGate open({.RepeatWindow = 0ms});
  out.clear();
  for (int i = 0; i < 3; ++i) open.Pass(TLogMessage::Create(llInfo, "", "same"), out);
  EXPECT_EQ(out.size(), 3u);
}

// The window runs from the first line: then the count is said (by the timer,
// or before the next line of any origin), and a repeat after it is written
// again as the first of a new window.
TEST(LogGate, TheWindowEndsTheCount)
{
  TFakeClock clock;
  TLogGate gate({.RepeatWindow = 10s}, clock.Function());
  std::vector<TLogMessage> out;
  gate.Pass(TLogMessage::Create(llInfo, "c1", "tick"), out);
  gate.Pass(TLogMessage::Create(llInfo, "c1", "tick"), out);
  gate.Pass(TLogMessage::Create(llInfo, "c2", "tock"), out);
  clock.Now += 9s;
  gate.Pass(TLogMessage::Create(llInfo, "c1", "tick"), out);
  gate.Flush(out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: tick", "c2: tock"}));
  clock.Now += 1s;
  out.clear();
  const TLogMessage next = TLogMessage::Create(llInfo, "c3", "other");
  gate.Pass(next, out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: tick (repeated 2 times)", "c3: other"}));
  EXPECT_EQ(out[0].Timestamp, next.Timestamp);  // stamped with the line it goes out before
  out.clear();
  gate.Pass(TLogMessage::Create(llInfo, "c1", "tick"), out);
  gate.Pass(TLogMessage::Create(llInfo, "c1", "tick"), out);
  clock.Now += 10s;
  const TDateTime before = NowLocal();
  gate.Flush(out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: tick", "c1: tick (repeated 1 time)"}));
  EXPECT_GE(out[1].Timestamp, before);  // the timer's count is stamped when it is said
}

TEST(LogGate, FollowsABoundedNumberOfOrigins)
{
  TFakeClock clock;
  TLogGate gate({.RepeatWindow = 10s, .MaxTracked = 2}, clock.Function());
  std::vector<TLogMessage> out;
  gate.Pass(TLogMessage::Create(llInfo, "a", "x"), out);
  gate.Pass(TLogMessage::Create(llInfo, "a", "x"), out);
  gate.Pass(TLogMessage::Create(llInfo, "b", "x"), out);
  gate.Pass(TLogMessage::Create(llInfo, "c", "x"), out);  // "a" gives way and its count is said
  gate.Flush(out, true);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"a: x", "b: x", "a: x (repeated 1 time)", "c: x"}));
}

// Through a bus: what every receiver (log file, console copy, GUI) gets.
TEST(LogGate, InstalledOnABusEveryReceiverGetsTheFoldedLines)
{
  TSimpleMQBus bus;
  // The gate's clock moves when the test says (the gate's timer reads it on
  // a pool thread), so a slow machine cannot end the window during the burst.
  std::atomic<std::chrono::steady_clock::rep> now{std::chrono::steady_clock::now().time_since_epoch().count()};
  const TLogGate::TClock clock = [&now] {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now.load()));
  };
  auto installed = std::make_unique<TInstalledLogGate>(
      bus, std::make_shared<TLogGate>(TLogGateOptions{.RepeatWindow = 200ms}, clock), 20ms);
  TBusRecorder recorder(bus);
  for (int i = 0; i < 500; ++i) bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llError, "peer", std::string(10000, 'e')));
  recorder.Drain();
  ASSERT_EQ(recorder.Logs().size(), 1u);
  EXPECT_EQ(recorder.Logs()[0].Text, std::string(4096, 'e') + " ... (10000 bytes)");
  // The timer says the count when the window has ended, without another message.
  now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(300ms).count();
  ASSERT_TRUE(testutil::WaitUntil([&] { return recorder.Logs().size() == 2; }));
  EXPECT_EQ(recorder.Logs()[1].Text, std::string(4096, 'e') + " ... (10000 bytes) (repeated 499 times)");

  // Counts still open are said when the gate goes.
  bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "x"));
  bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "x"));
  installed.reset();
  recorder.Drain();
  ASSERT_EQ(recorder.Logs().size(), 4u);
  EXPECT_EQ(recorder.Logs()[3].Text, "x (repeated 1 time)");
}

// What the log file says, line by line, for the shapes logs take: every line
// at once and in the order it came, counts where their origin said something
// else or where the window ended, and time stamps that never go back.
TEST(LogGate, TheLogFileKeepsOrderAndTime)
{
  struct TEntry {
    std::string Origin;
    std::string Text;
    std::chrono::milliseconds PauseAfter{0};
  };
  struct TCase {
    std::string Name;
    std::vector<TEntry> Entries;
    std::vector<std::string> Expected;  // "origin: text", in file order
  };
  const std::vector<std::string> reconnect{"Connecting to 10.0.0.5:93", "Connection to 10.0.0.5:93 established",
                                           "Connection lost", "Connecting to 10.0.0.5:93",
                                           "Connection to 10.0.0.5:93 established"};
  const std::vector<std::string> emberBlock{"Received node 1 \"Router\"", "Received parameter 1.1 \"Gain\" = -6",
                                            "Received parameter 1.2 \"Mute\" = false",
                                            "Received parameter 1.1 \"Gain\" = -6", "Received node 2 \"Console\""};
  const std::vector<std::string> ecp{"send: 110E0000 03 [00 05 01]", "send: 110E0000 03 [00 06 01]",
                                     "send: 110E0000 03 [00 05 01]", "send: 110E0000 03 [00 05 01]",
                                     "send: 110E0000 03 [00 06 00]"};
  const auto entries = [](const std::string& iOrigin, const std::vector<std::string>& iTexts) {
    std::vector<TEntry> result;
    for (const std::string& text : iTexts) result.push_back({iOrigin, text});
    return result;
  };
  const auto expected = [](const std::string& iOrigin, const std::vector<std::string>& iTexts) {
    std::vector<std::string> result;
    for (const std::string& text : iTexts) result.push_back(iOrigin + ": " + text);
    return result;
  };
  const std::vector<TCase> cases{
      {"a drop and a reconnect", entries("lwrp1", reconnect), expected("lwrp1", reconnect)},
      {"an Ember+ block", entries("ember1", emberBlock), expected("ember1", emberBlock)},
      {"ECP send lines in wire order",
       entries("desk", ecp),
       {"desk: " + ecp[0], "desk: " + ecp[1], "desk: " + ecp[2], "desk: " + ecp[2] + " (repeated 1 time)",
        "desk: " + ecp[4]}},
      {"repeats, a line of another origin, then a different line",
       {{"r", "Rule 'x': LUA Script error"}, {"r", "Rule 'x': LUA Script error"}, {"q", "Converter: q/1 (1)"},
        {"r", "Rule 'x': LUA Script error"}, {"r", "Parameter changed"}},
       {"r: Rule 'x': LUA Script error", "q: Converter: q/1 (1)", "r: Rule 'x': LUA Script error (repeated 2 times)",
        "r: Parameter changed"}},
      {"repeats, then silence",
       {{"s", "Unable to connect"}, {"s", "Unable to connect"}, {"s", "Unable to connect", 600ms}},
       {"s: Unable to connect", "s: Unable to connect (repeated 2 times)"}},
  };

  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TTempDir dir("ordalink-log");
    TSimpleMQBus bus;
    auto gate = std::make_unique<TInstalledLogGate>(
        bus, std::make_shared<TLogGate>(TLogGateOptions{.RepeatWindow = 300ms}), 20ms);
    auto writer = std::make_unique<TLogWriter>(bus, dir.Path().string());
    const TDateTime start = NowLocal();
    for (const TEntry& entry : c.Entries) {
      bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, entry.Origin, entry.Text));
      std::this_thread::sleep_for(entry.PauseAfter);
    }
    const TDateTime sent = NowLocal();
    // Everything is in the file while the gate still stands: nothing waits
    // for the program's end.
    std::vector<TLogMessage> lines;
    EXPECT_TRUE(testutil::WaitUntil([&] {
      lines.clear();
      for (const auto& file : std::filesystem::directory_iterator(dir.Path())) {
        const std::string text = testutil::ReadFile(file.path());
        for (size_t begin = 0, end; (end = text.find("\r\n", begin)) != std::string::npos; begin = end + 2)
          lines.push_back(
              TLogMessage::FromPersistentObject(ParsePersistentStorage(text.substr(begin, end - begin))->AsObject()));
      }
      return lines.size() >= c.Expected.size();
    }));
    EXPECT_EQ(Texts(lines), c.Expected);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_GE(lines[i].Timestamp, i == 0 ? start : lines[i - 1].Timestamp) << "line " << i + 1;
      EXPECT_LE(lines[i].Timestamp, NowLocal()) << "line " << i + 1;
    }
    // A count the timer said comes after the silence, not long after.
    if (c.Name == "repeats, then silence" && lines.size() == 2) {
      EXPECT_LE(lines[1].Timestamp, sent);
      EXPECT_GE(lines[1].Timestamp, lines[0].Timestamp + 300ms);
    }
    writer.reset();
    gate.reset();
  }
}

TEST(LogBurst, LetsAFewLinesThroughPerWindowAndCountsTheOthers)
{
  TLogBurst burst(200ms, 3);
  int admitted = 0;
  size_t leftOut = 99;
  for (int i = 0; i < 10000; ++i) {
    size_t count = 0;
    if (burst.Admit(count)) {
      ++admitted;
      EXPECT_EQ(count, 0u);
    }
  }
  EXPECT_GE(admitted, 3);
  EXPECT_LE(admitted, 6);  // only if the loop outlasted the window
  ASSERT_TRUE(testutil::WaitUntil([&] { return burst.Admit(leftOut); }));
  EXPECT_GT(leftOut, 0u);  // the first line of the next window says how many were left out
  EXPECT_EQ(TLogBurst::WithLeftOut("Missing ack: x", 3), "Missing ack: x (3 more not logged)");
  EXPECT_EQ(TLogBurst::WithLeftOut("Missing ack: x", 0), "Missing ack: x");
}

}  // namespace
