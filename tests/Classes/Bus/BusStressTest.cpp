/*
 * Stress test of ordering on the bus. Eight threads each publish 2000 stamps while four thread
 * receivers and one GUI receiver check that each publisher's stamps arrive complete and in order.
 * Thread receivers also publish noise from inside their handlers, and a churn thread keeps
 * creating and destroying subscribed receivers. After the publishers finish, the test waits for
 * every thread receiver and the dispatcher, stops the churn and GUI loops, drains the GUI receiver
 * a last time, and checks the totals.
 */
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Bus/SimpleMQVCLReceiver.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct TStamp {
  int Publisher = 0;
  int Sequence = 0;
};
struct TNoise {
  int Value = 0;
};

constexpr int kPublishers = 8;
constexpr int kPerPublisher = 2000;

// Checks that one receiver sees every publisher's messages complete and in the
// order they were published. Touched only by the receiver's handler thread.
struct TOrderCheck {
  // One expected next sequence per publisher, indexed by TStamp::Publisher.
  std::vector<int> Next = std::vector<int>(kPublishers, 0);
  std::atomic<int> Total{0};
  std::atomic<int> OutOfOrder{0};

  void See(const TStamp& iStamp)
  {
    // After a gap the check resyncs to the stamp's sequence plus one, so one skipped message
    // counts as one fault, not as a fault for every later one.
    if (iStamp.Sequence != Next[iStamp.Publisher])
      ++OutOfOrder;
    Next[iStamp.Publisher] = iStamp.Sequence + 1;
    ++Total;
  }
};

TEST(BusStress, ManyPublishersWhileReceiversComeAndGo)
{
  TSimpleMQBus bus;
  TBusProbe probe(bus);

  constexpr int kThreadReceivers = 4;
  std::vector<std::unique_ptr<TSimpleMQThreadReceiver>> receivers;
  std::vector<std::unique_ptr<TOrderCheck>> checks;
  for (int i = 0; i < kThreadReceivers; ++i) {
    receivers.push_back(std::make_unique<TSimpleMQThreadReceiver>(bus));
    checks.push_back(std::make_unique<TOrderCheck>());
    TOrderCheck* check = checks.back().get();
    receivers.back()->SubscribeData<TStamp>([check](TSimpleMQReceiver&, const TStamp& iStamp) { check->See(iStamp); });
    // Every receiver answers some stamps on the bus, publishing from inside a handler.
    receivers.back()->SubscribeData<TStamp>([i](TSimpleMQReceiver& iSender, const TStamp& iStamp) {
      // Receiver i answers sequences whose value mod 50 equals i. Receiver 2, for example, answers
      // 2, 52, 102, and so on: 40 replies per publisher.
      if (iStamp.Sequence % 50 == i)
        iSender.PublishData(TNoise{iStamp.Sequence});
    });
  }
  std::atomic<bool> guiWake{false};
  // The wake callback only raises a flag; the test's own GUI thread does the draining.
  TSimpleMQVCLReceiver gui(bus, [&] { guiWake = true; });
  TOrderCheck guiCheck;
  gui.SubscribeData<TStamp>([&](TSimpleMQReceiver&, const TStamp& iStamp) { guiCheck.See(iStamp); });

  std::atomic<bool> publishing{true};
  // Receivers created and destroyed during the flood, subscribing as they go.
  std::thread churn([&] {
    // seen lives in the churn thread, and each transient receiver that captures it is destroyed at
    // the end of its loop pass, before seen goes away.
    std::atomic<int> seen{0};
    while (publishing) {
      TSimpleMQThreadReceiver transient(bus);
      transient.SubscribeData<TNoise>([&](TSimpleMQReceiver&, const TNoise&) { ++seen; });
      transient.CatchAll([](TSimpleMQReceiver&, const ISimpleMQMessage&) {});
      std::this_thread::yield();
    }
  });
  // The GUI thread of this test: drains whenever woken.
  std::thread guiThread([&] {
    // The GUI loop keeps running after publishing stops until nothing is pending.
    while (publishing || gui.PendingCount() > 0) {
      if (guiWake.exchange(false))
        gui.DeliverPending();
      std::this_thread::yield();
    }
  });

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p)
    publishers.emplace_back([&bus, p] {
      for (int s = 0; s < kPerPublisher; ++s)
        bus.PublishData(TSimpleMQGuid{}, TStamp{p, s});
    });
  for (auto& publisher : publishers)
    publisher.join();
  for (auto& receiver : receivers)
    ASSERT_TRUE(probe.WaitDrained(*receiver, std::chrono::seconds(120)));
  // Waiting for the dispatcher as well as for the receivers makes sure the GUI receiver has been
  // offered every stamp before the loops are stopped.
  ASSERT_TRUE(probe.WaitDispatched(std::chrono::seconds(120)));
  publishing = false;
  churn.join();
  guiThread.join();
  // A last drain on this thread delivers anything queued after the GUI thread's final check.
  gui.DeliverPending();

  // 8 × 2000 = 16000 stamps. Every receiver must see all of them, none out of order.
  constexpr int kAll = kPublishers * kPerPublisher;
  for (const auto& check : checks) {
    EXPECT_EQ(check->Total, kAll);
    EXPECT_EQ(check->OutOfOrder, 0);
  }
  EXPECT_EQ(guiCheck.Total, kAll);
  EXPECT_EQ(guiCheck.OutOfOrder, 0);
}

}  // namespace
