// The one rule against log floods: texts cut at a bound, repeats of the same
// message from the same origin folded into one line and a count; and the
// burst limiter for lines a peer causes at will.

#include "Classes/LogGate.h"
#include "Classes/SimpleMQBus.h"
#include "support/BusRecorder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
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

TEST(LogGate, FoldsRepeatsOfTheSameMessageFromTheSameOrigin)
{
  TFakeClock clock;
  TLogGate gate({.RepeatWindow = 10s}, clock.Function());
  std::vector<TLogMessage> out;
  for (int i = 0; i < 1000; ++i) gate.Pass(TLogMessage::Create(llError, "c1", "Connection lost"), out);
  // Another origin, another level or another text is another message.
  gate.Pass(TLogMessage::Create(llError, "c2", "Connection lost"), out);
  gate.Pass(TLogMessage::Create(llWarning, "c1", "Connection lost"), out);
  gate.Pass(TLogMessage::Create(llError, "c1", "Connection closed"), out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: Connection lost", "c2: Connection lost", "c1: Connection lost",
                                                   "c1: Connection closed"}));

  // Nothing is said before the window ends; then the count, once.
  out.clear();
  clock.Now += 9s;
  gate.Flush(out);
  EXPECT_TRUE(out.empty());
  clock.Now += 1s;
  gate.Flush(out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c1: Connection lost (repeated 999 times)"}));
  EXPECT_EQ(out[0].Level, llError);

  // The same message after the window is written again, after the count of
  // the window before (when a message comes before the timer flushes).
  out.clear();
  gate.Pass(TLogMessage::Create(llInfo, "c3", "tick"), out);
  gate.Pass(TLogMessage::Create(llInfo, "c3", "tick"), out);
  clock.Now += 10s;
  gate.Pass(TLogMessage::Create(llInfo, "c3", "tick"), out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{"c3: tick", "c3: tick (repeated 1 time)", "c3: tick"}));

  // A zero window lets everything through.
  TLogGate open({.RepeatWindow = 0ms});
  out.clear();
  for (int i = 0; i < 3; ++i) open.Pass(TLogMessage::Create(llInfo, "", "same"), out);
  EXPECT_EQ(out.size(), 3u);
}

TEST(LogGate, RemembersABoundedNumberOfMessages)
{
  TFakeClock clock;
  TLogGate gate({.RepeatWindow = 10s, .MaxTracked = 2}, clock.Function());
  std::vector<TLogMessage> out;
  gate.Pass(TLogMessage::Create(llInfo, "", "a"), out);
  gate.Pass(TLogMessage::Create(llInfo, "", "a"), out);
  gate.Pass(TLogMessage::Create(llInfo, "", "b"), out);
  gate.Pass(TLogMessage::Create(llInfo, "", "c"), out);  // "a" gives way and its count is said
  gate.Flush(out, true);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{": a", ": b", ": a (repeated 1 time)", ": c"}));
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
