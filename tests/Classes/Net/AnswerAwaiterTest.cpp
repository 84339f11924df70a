// Request and answer across threads: the sender's exchange gets the frame its
// test accepts, even one that comes while the request is being written, every
// other frame stays the reader's, and a broken stream, a lost reader or
// silence end the exchange with their error.

#include "Classes/Net/AnswerAwaiter.h"
#include "Classes/Net/SocketWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Answers carry the request's first letter.
TAnswerAwaiter::TIsAnswer StartsWith(char iCode)
{
  return [iCode](const std::string& iFrame) {
    if (iFrame.empty()) throw std::runtime_error("Empty frame");
    return iFrame[0] == iCode;
  };
}

// What the reader does with each frame once the request is written, and
// which frames it kept as unsolicited.
struct TCase {
  const char* Name;
  std::vector<std::string> Frames;
  std::string Answer;  // empty: the exchange fails
  std::string Error;
  std::vector<std::string> Unsolicited;
};

TEST(AnswerAwaiter, TheAnswerIsTakenOthersStayTheReaders)
{
  const std::vector<TCase> cases = {
      {"answer at once", {"a1"}, "a1", "", {}},
      {"reports before the answer", {"x", "y", "a2", "a3"}, "a2", "", {"x", "y", "a3"}},
      {"the test breaks the exchange", {"x", ""}, "", "Empty frame", {"x"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TAnswerAwaiter awaiter;
    std::vector<std::string> unsolicited;
    const auto send = [&] {
      // The reader runs the frames on its own thread once the request is out.
      std::thread reader([&] {
        for (const std::string& frame : c.Frames)
          if (!awaiter.Offer(frame)) unsolicited.push_back(frame);
      });
      reader.join();
    };
    if (c.Error.empty()) {
      EXPECT_EQ(awaiter.Exchange(StartsWith('a'), send, 10s), c.Answer);
    } else {
      try {
        awaiter.Exchange(StartsWith('a'), send, 10s);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.Error.c_str());
      }
    }
    EXPECT_EQ(unsolicited, c.Unsolicited);
    // Nobody waits any more: the next frame is unsolicited.
    EXPECT_FALSE(awaiter.Offer("a4"));
  }
}

TEST(AnswerAwaiter, SilenceAFailedSendAndALostReaderEndTheExchange)
{
  TAnswerAwaiter awaiter;
  try {
    awaiter.Exchange(StartsWith('a'), [] {}, 20ms);
    ADD_FAILURE() << "an answer out of silence";
  } catch (const ESocketError& e) {
    EXPECT_STREQ(e.what(), "Read timeout");
  }
  EXPECT_THROW(awaiter.Exchange(StartsWith('a'), [] { throw std::logic_error("Not connected"); }, 10s),
               std::logic_error);
  EXPECT_FALSE(awaiter.Offer("a"));  // the failed send left nothing waiting

  // The reader ends while the sender waits: at once, not after the time-out.
  std::promise<void> sent;
  auto waiting = std::async(std::launch::async, [&] {
    return awaiter.Exchange(StartsWith('a'), [&] { sent.set_value(); }, 1h);
  });
  sent.get_future().wait();
  awaiter.Close(std::make_exception_ptr(std::runtime_error("Connection closed")));
  EXPECT_THROW(waiting.get(), std::runtime_error);
  // Closed, an exchange fails before it sends; reopened, it runs again.
  bool sentWhileClosed = false;
  EXPECT_THROW(awaiter.Exchange(StartsWith('a'), [&] { sentWhileClosed = true; }, 10s), std::runtime_error);
  EXPECT_FALSE(sentWhileClosed);
  awaiter.Reopen();
  EXPECT_EQ(awaiter.Exchange(StartsWith('a'), [&] { EXPECT_TRUE(awaiter.Offer("ab")); }, 10s), "ab");
  EXPECT_FALSE(awaiter.Fail(std::make_exception_ptr(std::runtime_error("late"))));  // nothing waits
}

// A reader on its own thread that offers each frame it is handed as soon as
// it gets it, racing the sender that handed it over.
class TQuickReader {
public:
  explicit TQuickReader(TAnswerAwaiter& iAwaiter)
      : fThread([this, &iAwaiter](std::stop_token iStop) {
          std::unique_lock lock(fLock);
          while (fWake.wait(lock, iStop, [this] { return fPending.has_value(); })) {
            const std::string frame = std::move(*fPending);
            fPending.reset();
            lock.unlock();
            if (!iAwaiter.Offer(frame)) ++Refused;
            lock.lock();
          }
        })
  {
  }
  void Hand(std::string iFrame)
  {
    {
      std::lock_guard lock(fLock);
      fPending = std::move(iFrame);
    }
    fWake.notify_one();
  }
  std::atomic<int> Refused{0};

private:
  std::mutex fLock;
  std::condition_variable_any fWake;
  std::optional<std::string> fPending;
  std::jthread fThread;  // last: it stops before the rest goes
};

// The exchange waits for its answer from before its request goes out: one
// that comes while the request is still being written is taken all the same,
// and a frame from before the request is never taken for its answer.
TEST(AnswerAwaiter, AnAnswerAsQuickAsTheWriteIsTakenAndAnEarlierFrameIsNot)
{
  TAnswerAwaiter awaiter;
  TQuickReader reader(awaiter);
  for (int round = 0; round < 2000; ++round) {
    ASSERT_FALSE(awaiter.Offer("a-stray"));  // nobody waits: not kept for the next exchange
    const std::string answer = "a" + std::to_string(round);
    ASSERT_EQ(awaiter.Exchange(StartsWith('a'), [&] { reader.Hand(answer); }, 10s), answer) << round;
  }
  EXPECT_EQ(reader.Refused, 0);
}

// A closed reader ends an exchange at once wherever the close finds it:
// before it is registered, while its request is written or while it waits.
TEST(AnswerAwaiter, ACloseEndsTheExchangeAtOnceWhereverItComes)
{
  TAnswerAwaiter awaiter;
  for (int round = 0; round < 300; ++round) {
    awaiter.Reopen();
    auto exchange = std::async(std::launch::async, [&]() -> std::string {
      try {
        return awaiter.Exchange(StartsWith('a'), [] {}, 30s);
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    awaiter.Close(std::make_exception_ptr(std::runtime_error("Connection closed")));
    ASSERT_EQ(exchange.wait_for(10s), std::future_status::ready) << round;
    ASSERT_EQ(exchange.get(), "Connection closed") << round;
  }
}

TEST(AnswerAwaiter, ExchangesTakeTurns)
{
  TAnswerAwaiter awaiter;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> senders;
  for (char code : std::string("abcd")) {
    senders.emplace_back([&, code] {
      const std::string answer = awaiter.Exchange(StartsWith(code), [&] {
        if (++inside > 1) overlapped = true;
        // The reader offers another request's answer first: not this one's.
        std::thread reader([&] {
          EXPECT_FALSE(awaiter.Offer(std::string(1, code == 'a' ? 'b' : 'a')));
          EXPECT_TRUE(awaiter.Offer(std::string(1, code) + "!"));
        });
        reader.join();
        --inside;
      }, 10s);
      EXPECT_EQ(answer, std::string(1, code) + "!");
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
