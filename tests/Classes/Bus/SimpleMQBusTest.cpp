/*
 * Unit tests of the bus and its two kinds of receiver. Thread receivers run handlers on their own
 * worker; GUI receivers hold messages until DeliverPending is called, on the thread that calls it.
 * TBusProbe waits until the dispatcher, or one receiver, has got through everything published so
 * far. The tests cover broadcast and addressed delivery, handler order and failing handlers,
 * matching by base class, subscribing from a handler, direct and keyed direct handlers, queue
 * limits by count and by bytes with their warnings, destroying receivers, publish filters and the
 * guid format.
 */
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Bus/SimpleMQReceiver.h"
#include "Classes/Bus/SimpleMQVCLReceiver.h"
#include "support/BusProbe.h"
#include "support/BusRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

namespace {

// Test records standing in for the program's message records.
struct TNumber {
  // Plain records; publishing one through PublishData wraps it in a TSimpleMQPayload of that type.
  int Value = 0;
};
struct TText {
  std::string Value;
};
// A record the bus routes by its key.
struct TAddressed {
  std::string To;
  int Value = 0;
  // The key that keyed direct subscriptions compare against.
  std::string_view BusRoutingKey() const { return To; }
};

// A payload family matched by base class.
class TShapePayload : public TSimpleMQPayload<> {
public:
  // Subscribe<TShapePayload> also receives TCirclePayload, which is how matching by base class is
  // tested.
  explicit TShapePayload(std::string iName) : Name(std::move(iName)) {}
  std::string Name;
};
class TCirclePayload : public TShapePayload {
public:
  TCirclePayload() : TShapePayload("circle") {}
};

// What one receiver's handlers saw, in order.
class TLog {
public:
  // Handlers run on worker threads while the test thread reads, so every access takes the lock.
  void Add(std::string iEntry)
  {
    std::lock_guard lock(fLock);
    fEntries.push_back(std::move(iEntry));
  }
  std::vector<std::string> Entries() const
  {
    std::lock_guard lock(fLock);
    return fEntries;
  }

private:
  mutable std::mutex fLock;
  std::vector<std::string> fEntries;
};

using TStrings = std::vector<std::string>;

class SimpleMQBusTest : public testing::Test {
protected:
  // Declared first: destroyed last, after every receiver.
  TSimpleMQBus fBus;
  TBusProbe fProbe{fBus};
};

// Both logs must equal 0 to 199 in publish order, which shows the sender gets its own broadcasts
// too.
TEST_F(SimpleMQBusTest, PublishReachesEveryReceiverInBusOrderIncludingTheSender)
{
  TSimpleMQThreadReceiver sender(fBus);
  TSimpleMQThreadReceiver other(fBus);
  TLog senderLog;
  TLog otherLog;
  sender.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) { senderLog.Add(std::to_string(iData.Value)); });
  other.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) { otherLog.Add(std::to_string(iData.Value)); });
  TStrings expected;
  for (int i = 0; i < 200; ++i) {
    sender.PublishData(TNumber{i});
    expected.push_back(std::to_string(i));
  }
  ASSERT_TRUE(fProbe.WaitDrained(sender));
  ASSERT_TRUE(fProbe.WaitDrained(other));
  EXPECT_EQ(senderLog.Entries(), expected);
  EXPECT_EQ(otherLog.Entries(), expected);
}

TEST_F(SimpleMQBusTest, MessageCarriesSenderAndReceiverAndTheRecordCopy)
{
  TSimpleMQThreadReceiver sender(fBus);
  TSimpleMQThreadReceiver target(fBus);
  std::vector<ISimpleMQMessage> got;
  std::mutex lock;
  target.CatchAll([&](TSimpleMQReceiver& iSender, const ISimpleMQMessage& iMessage) {
    EXPECT_EQ(&iSender, &target);
    std::lock_guard guard(lock);
    got.push_back(iMessage);
  });
  TText record{"original"};
  sender.PublishData(record);
  // The change after publishing must not show: the first message must still carry "original".
  record.Value = "changed after publishing";
  sender.SendDataTo(target.Handle(), TText{"direct"});
  fBus.PublishData(TSimpleMQGuid{}, TText{"anonymous"});
  ASSERT_TRUE(fProbe.WaitDrained(target));
  std::lock_guard guard(lock);
  ASSERT_EQ(got.size(), 4u);  // the last one is the probe's sentinel
  // Expected header values: a broadcast has an empty receiver, an addressed send carries the
  // target handle, and publishing on the bus with an empty guid leaves the sender empty as well.
  struct {
    TSimpleMQGuid Sender;
    TSimpleMQGuid Receiver;
    std::string Text;
  } expected[] = {{sender.Handle(), {}, "original"},
                  {sender.Handle(), target.Handle(), "direct"},
                  {{}, {}, "anonymous"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i]->GetSender(), expected[i].Sender) << i;
    EXPECT_EQ(got[i]->GetReceiver(), expected[i].Receiver) << i;
    // The payload must have exactly the wrapper type PublishData produced; a null result fails the
    // test before the field is read.
    const auto* payload = dynamic_cast<const TSimpleMQPayload<TText>*>(got[i]->GetPayload().get());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->fData.Value, expected[i].Text) << i;
  }
}

// A send addressed to a destroyed receiver's handle reaches nobody, and a receiver may address
// itself.
TEST_F(SimpleMQBusTest, SendToReachesOnlyTheAddresseeAndAnUnknownAddresseeDropsIt)
{
  TSimpleMQThreadReceiver a(fBus);
  TSimpleMQThreadReceiver b(fBus);
  TLog logA;
  TLog logB;
  a.SubscribeData<TText>([&](TSimpleMQReceiver&, const TText& iData) { logA.Add(iData.Value); });
  b.SubscribeData<TText>([&](TSimpleMQReceiver&, const TText& iData) { logB.Add(iData.Value); });
  TSimpleMQGuid gone;
  {
    TSimpleMQThreadReceiver temporary(fBus);
    // The handle outlives the receiver; after the block it names a receiver the bus no longer has.
    gone = temporary.Handle();
  }
  a.SendDataTo(b.Handle(), TText{"to b"});
  a.SendDataTo(gone, TText{"to nobody"});
  a.SendDataTo(a.Handle(), TText{"to self"});
  a.PublishData(TText{"to all"});
  ASSERT_TRUE(fProbe.WaitDrained(a));
  ASSERT_TRUE(fProbe.WaitDrained(b));
  // a gets its send to itself and the broadcast; b gets its own send and the broadcast. Neither
  // sees "to nobody".
  EXPECT_EQ(logA.Entries(), (TStrings{"to self", "to all"}));
  EXPECT_EQ(logB.Entries(), (TStrings{"to b", "to all"}));
}

// Matching handlers run in the order they were subscribed, whatever their payload type. A handler
// that throws does not stop the later ones and prints nothing.
TEST_F(SimpleMQBusTest, HandlersRunInOrderByPayloadTypeAndAThrowingOneIsSkippedSilently)
{
  TSimpleMQThreadReceiver receiver(fBus);
  TLog log;
  receiver.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) {
    log.Add("first " + std::to_string(iData.Value));
    throw std::runtime_error("handler failed");
  });
  receiver.CatchAll([&](TSimpleMQReceiver&, const ISimpleMQMessage&) { log.Add("all"); });
  receiver.SubscribeData<TText>([&](TSimpleMQReceiver&, const TText& iData) { log.Add("text " + iData.Value); });
  receiver.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) { log.Add("second " + std::to_string(iData.Value)); });
  // Both streams are captured so the test can check that the throw leaves no output.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
  fBus.PublishData(TSimpleMQGuid{}, TText{"x"});
  ASSERT_TRUE(fProbe.WaitDrained(receiver));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "handler errors are dropped without a word";
  // For the number: first, the catch-all, then second. For the text, the catch-all comes before
  // the text handler because it was subscribed first.
  EXPECT_EQ(log.Entries(), (TStrings{"first 1", "all", "second 1", "all", "text x", "all"}))
      << "the probe's own sentinel also reaches the catch-all handler last";
}

// Only "circle circle" shows the exact type. The TText message and the null payload reach no typed
// handler, and the circle also reaches the shape handler ahead of its own.
TEST_F(SimpleMQBusTest, SubscribeByBaseClassMatchesSubclassPayloads)
{
  TSimpleMQThreadReceiver receiver(fBus);
  TLog log;
  receiver.Subscribe<TShapePayload>([&](TSimpleMQReceiver&, const TShapePayload& iShape) { log.Add("shape " + iShape.Name); });
  receiver.Subscribe<TCirclePayload>([&](TSimpleMQReceiver&, const TCirclePayload& iCircle) { log.Add("circle " + iCircle.Name); });
  receiver.Subscribe<TSimpleMQPayload<TNumber>>(
      [&](TSimpleMQReceiver&, const TSimpleMQPayload<TNumber>& iNumber) { log.Add("number " + std::to_string(iNumber.fData.Value)); });
  fBus.Publish(TSimpleMQGuid{}, std::make_shared<const TShapePayload>("square"));
  fBus.Publish(TSimpleMQGuid{}, std::make_shared<const TCirclePayload>());
  fBus.PublishData(TSimpleMQGuid{}, TNumber{5});
  fBus.PublishData(TSimpleMQGuid{}, TText{"ignored"});
  // A null payload goes through the bus without reaching any handler subscribed here.
  fBus.Publish(TSimpleMQGuid{}, nullptr);
  ASSERT_TRUE(fProbe.WaitDrained(receiver));
  EXPECT_EQ(log.Entries(), (TStrings{"shape square", "shape circle", "circle circle", "number 5"}));
}

TEST_F(SimpleMQBusTest, HandlerSubscribedFromAHandlerSeesMessagesAlreadyOnTheirWay)
{
  // The receiver handles only numbers at first; the first number's handler
  // subscribes to texts while a text is already being dispatched to it. That
  // text must reach the new handler, as if it had been queued all along.
  TSimpleMQThreadReceiver receiver(fBus);
  TLog log;
  receiver.SubscribeData<TNumber>([&](TSimpleMQReceiver& iSender, const TNumber& iData) {
    log.Add("number " + std::to_string(iData.Value));
    if (iData.Value == 1) {
      iSender.SubscribeData<TText>([&](TSimpleMQReceiver&, const TText& iText) { log.Add("text " + iText.Value); });
      // The text published after this number has passed the dispatcher.
      EXPECT_TRUE(fProbe.WaitDispatched());
    }
  });
  fBus.PublishData(TSimpleMQGuid{}, TText{"before"});
  // "before" is fully dispatched while no text handler exists, so it must never appear in the log.
  ASSERT_TRUE(fProbe.WaitDispatched());
  fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
  fBus.PublishData(TSimpleMQGuid{}, TText{"on its way"});
  ASSERT_TRUE(fProbe.WaitDrained(receiver));
  // A text published after the in-handler subscription takes the normal path to the new handler.
  fBus.PublishData(TSimpleMQGuid{}, TText{"after"});
  ASSERT_TRUE(fProbe.WaitDrained(receiver));
  EXPECT_EQ(log.Entries(), (TStrings{"number 1", "text on its way", "text after"}));
}

// A direct handler runs on the publishing thread while the message is dispatched, without starting
// the receiver's worker. Addressed sends to other receivers and payloads with no handler skip it.
TEST_F(SimpleMQBusTest, DirectHandlersRunOnThePublishingThreadInBusOrderAndOnlyForTheirReceiver)
{
  TSimpleMQThreadReceiver receiver(fBus);
  TSimpleMQThreadReceiver other(fBus);
  TLog log;
  std::atomic<bool> offDispatchThread{false};
  const std::thread::id publisher = std::this_thread::get_id();
  receiver.SubscribeDataDirect<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) {
    if (std::this_thread::get_id() != publisher)
      offDispatchThread = true;
    log.Add(std::to_string(iData.Value));
  });
  // With direct handlers only, the receiver's own queue is never started.
  EXPECT_FALSE(receiver.Started());

  fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
  fBus.SendDataTo(TSimpleMQGuid{}, receiver.Handle(), TNumber{2});
  fBus.SendDataTo(TSimpleMQGuid{}, other.Handle(), TNumber{3});  // not for it
  fBus.PublishData(TSimpleMQGuid{}, TText{"ignored"});           // no handler for texts
  fBus.PublishData(TSimpleMQGuid{}, TNumber{4});
  ASSERT_TRUE(fProbe.WaitDispatched());
  // 1 and 4 are broadcasts and 2 is addressed to this receiver. 3 goes to another receiver and the
  // text has no direct handler.
  EXPECT_EQ(log.Entries(), (TStrings{"1", "2", "4"}));
  EXPECT_FALSE(offDispatchThread);
  EXPECT_FALSE(receiver.Started());

  // A handler for the receiver's thread starts it; the direct type still
  // goes the direct way and never reaches that thread.
  TLog threaded;
  // The catch-all starts the receiver's thread. The number still goes only to the direct handler,
  // so the threaded log sees the text alone; the probe's sentinel matches neither branch.
  receiver.CatchAll([&](TSimpleMQReceiver&, const ISimpleMQMessage& iMessage) {
    if (iMessage->PayloadType() == typeid(TSimpleMQPayload<TText>))
      threaded.Add("text");
    else if (iMessage->PayloadType() == typeid(TSimpleMQPayload<TNumber>))
      threaded.Add("number");
  });
  EXPECT_TRUE(receiver.Started());
  fBus.PublishData(TSimpleMQGuid{}, TNumber{5});
  fBus.PublishData(TSimpleMQGuid{}, TText{"t"});
  ASSERT_TRUE(fProbe.WaitDrained(receiver));
  EXPECT_EQ(log.Entries(), (TStrings{"1", "2", "4", "5"}));
  EXPECT_EQ(threaded.Entries(), (TStrings{"text"}));
}

// Keys are compared exactly, including case: "DEV" and "other" reach nobody. An addressed send
// reaches only its addressee, and only if the key matches too.
TEST_F(SimpleMQBusTest, KeyedDirectHandlersGetOnlyRecordsWithTheirExactKey)
{
  TSimpleMQThreadReceiver upper(fBus);
  TSimpleMQThreadReceiver lower(fBus);
  TLog log;
  // A handler may keep the record it got: it lives on after its message was delivered.
  std::shared_ptr<const TAddressed> kept;
  upper.SubscribeDataDirectFor<TAddressed>("Dev", [&](TSimpleMQReceiver&, const std::shared_ptr<const TAddressed>& iData) {
    log.Add("Dev " + std::to_string(iData->Value));
    // Publishing from a direct handler: delivered right after this message.
    if (iData->Value == 1)
      fBus.PublishData(TSimpleMQGuid{}, TAddressed{"dev", 2});
  });
  lower.SubscribeDataDirectFor<TAddressed>("dev", [&](TSimpleMQReceiver&, const std::shared_ptr<const TAddressed>& iData) {
    log.Add("dev " + std::to_string(iData->Value));
    // Each matching call overwrites kept, so it ends with the last record, 7. The record stays
    // valid after delivery.
    kept = iData;
  });
  struct {
    TSimpleMQGuid To;
    TAddressed Record;
  } sends[] = {{{}, {"Dev", 1}}, {{}, {"DEV", 3}}, {{}, {"other", 4}}, {lower.Handle(), {"Dev", 5}},
               {lower.Handle(), {"dev", 6}}, {{}, {"dev", 7}}};
  for (const auto& send : sends)
    fBus.SendDataTo(TSimpleMQGuid{}, send.To, send.Record);
  ASSERT_TRUE(fProbe.WaitDispatched());
  // 5 is addressed to lower but keyed "Dev", so it reaches nobody; 6 and 7 have lower's key.
  EXPECT_EQ(log.Entries(), (TStrings{"Dev 1", "dev 2", "dev 6", "dev 7"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->To, "dev");
  EXPECT_EQ(kept->Value, 7);
}

// A stuck handler lets the queue fill. The first overflow logs one warning for the whole burst,
// and the drop count is reported once the queue moves again.
TEST_F(SimpleMQBusTest, AFullReceiverQueueDropsWithOneWarningPerBurstAndReportsTheCount)
{
  TSimpleMQThreadReceiver stuck(fBus);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  stuck.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber&) {
    entered = true;
    while (!release)
      std::this_thread::yield();
    ++handled;
  });
  TSimpleMQThreadReceiver logger(fBus);
  TLog warnings;
  logger.SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    warnings.Add(std::string(iMessage.Level == llWarning ? "W " : "? ") + iMessage.Text);
  });

  // The first number is taken by the worker and blocks it, so the flood that follows meets an
  // empty queue.
  fBus.PublishData(TSimpleMQGuid{}, TNumber{0});
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  constexpr int kDropped = 7;
  // cMaxQueuedMessages fit and 7 are dropped. The warning itself then lands on this busy queue as
  // well.
  for (size_t i = 0; i < TSimpleMQReceiver::cMaxQueuedMessages + kDropped; ++i)
    fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
  ASSERT_TRUE(fProbe.WaitDrained(logger));
  EXPECT_EQ(warnings.Entries(), (TStrings{"W Message queue ThreadSimpleMQReceiver is full: messages are dropped"}));

  release = true;
  // Once a second message is handled the worker has taken the whole queue,
  // so the probe's sentinel finds room.
  ASSERT_TRUE(WaitUntil([&] { return handled >= 2; }));
  ASSERT_TRUE(fProbe.WaitDrained(stuck, std::chrono::seconds(60)));
  // Handled is the blocked first message plus a full queue.
  EXPECT_EQ(handled, static_cast<int>(TSimpleMQReceiver::cMaxQueuedMessages) + 1);
  // A further message once the stall is over; by the next drain of the logger the count report
  // must be there too.
  fBus.PublishData(TSimpleMQGuid{}, TNumber{2});
  ASSERT_TRUE(fProbe.WaitDrained(logger));
  // A busy receiver takes every message, so the warning itself was the eighth one dropped.
  EXPECT_EQ(warnings.Entries(), (TStrings{"W Message queue ThreadSimpleMQReceiver is full: messages are dropped",
                                          "W Message queue ThreadSimpleMQReceiver dropped 8 messages"}));
}

// A receiver that does not keep up holds at most cMaxQueuedBytes of large
// messages (a rule stuck while large values arrive), whichever kind it is;
// what it refuses is counted and reported as for a full count.
TEST_F(SimpleMQBusTest, AReceiverQueueIsBoundedInBytes)
{
  // 900 KiB per value, so a little over a hundred messages make up the 105 MB.
  const std::string big(900 * 1024, 'v');
  const size_t kPublished = 120;  // 105 MB: beyond the bound
  // How many messages of this size the byte bound holds, rounded up by one. The checks below
  // accept a margin of two below that.
  const size_t kMost = TSimpleMQReceiver::cMaxQueuedBytes / big.size() + 1;
  auto publish = [&] {
    for (size_t i = 0; i < kPublished; ++i)
      fBus.PublishData(TSimpleMQGuid{}, TParameterStateChangeMessage::Create(
                                            "c1", "p", {.CurrentValue = TParameterValue::FromString(big)}));
  };
  TSimpleMQThreadReceiver logger(fBus);
  TLog warnings;
  logger.SubscribeData<TLogMessage>([&](TSimpleMQReceiver&, const TLogMessage& iMessage) { warnings.Add(iMessage.Text); });

  {  // a thread receiver whose handler is stuck
    TSimpleMQThreadReceiver stuck(fBus);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<size_t> handled{0};
    stuck.SubscribeData<TParameterStateChangeMessage>([&](TSimpleMQReceiver&, const TParameterStateChangeMessage&) {
      entered = true;
      while (!release)
        std::this_thread::yield();
      ++handled;
    });
    publish();
    // The handler is released only after it has started.
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    release = true;
    ASSERT_TRUE(fProbe.WaitDrained(stuck, std::chrono::seconds(60)));
    // The rest of the 120 were refused, so handled stays within the byte bound.
    EXPECT_GE(handled.load(), kMost - 2);
    EXPECT_LE(handled.load(), kMost);
  }
  {  // a GUI receiver whose thread does not drain
    // The wake callback does nothing, so nothing drains until DeliverPending and the pending count
    // shows the bound directly.
    TSimpleMQVCLReceiver gui(fBus, [] {});
    gui.SubscribeData<TParameterStateChangeMessage>([](TSimpleMQReceiver&, const TParameterStateChangeMessage&) {});
    publish();
    EXPECT_GE(gui.PendingCount(), kMost - 2);
    EXPECT_LE(gui.PendingCount(), kMost);
    gui.DeliverPending();
  }
  ASSERT_TRUE(fProbe.WaitDrained(logger));
  const TStrings entries = warnings.Entries();
  // Each kind of queue warns under its own name: "ThreadSimpleMQReceiver" for the worker and "GUI"
  // for the drained one.
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Message queue ThreadSimpleMQReceiver is full: messages are dropped"),
            entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "Message queue GUI is full: messages are dropped"), entries.end());
}

// Destroying a thread receiver stops its runner while a handler is still busy, and the messages
// still queued behind it are never handled.
TEST_F(SimpleMQBusTest, DestroyingAThreadReceiverDropsItsQueuedMessagesUnhandled)
{
  auto receiver = std::make_unique<TSimpleMQThreadReceiver>(fBus);
  TLog log;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  receiver->SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) {
    log.Add(std::to_string(iData.Value));
    entered = true;
    while (!release)
      std::this_thread::yield();
  });
  for (int i = 1; i <= 5; ++i)
    fBus.PublishData(TSimpleMQGuid{}, TNumber{i});
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  ASSERT_TRUE(fProbe.WaitDispatched());  // all five are queued at the receiver
  // The runner is kept apart from the receiver so its state can still be read while the receiver
  // is being destroyed.
  const auto runner = receiver->Runner();
  // The reset runs on another thread, so this thread can see Stopped and then release the spinning
  // handler.
  std::thread destroyer([&] { receiver.reset(); });
  ASSERT_TRUE(WaitUntil([&] { return runner->Stopped(); }));
  release = true;
  destroyer.join();
  // Only the first of the five numbers was handled.
  EXPECT_EQ(log.Entries(), (TStrings{"1"}));
}

TEST_F(SimpleMQBusTest, RemovedCallbackIsNeverCalledAgain)
{
  std::atomic<int> calls{0};
  // A raw bus callback, added and removed without any receiver object.
  const TSimpleMQGuid handle = fBus.AddReceiver([&](TSimpleMQBus&, const ISimpleMQMessage&) { ++calls; });
  fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
  ASSERT_TRUE(fProbe.WaitDispatched());
  const int before = calls;
  fBus.RemoveReceiver(handle);
  fBus.PublishData(TSimpleMQGuid{}, TNumber{2});
  fBus.SendDataTo(TSimpleMQGuid{}, handle, TNumber{3});
  ASSERT_TRUE(fProbe.WaitDispatched());
  // After RemoveReceiver, neither the broadcast nor the send addressed to the old handle calls the
  // callback.
  EXPECT_EQ(calls, before);
  EXPECT_GE(before, 1);
}

// The wake callback counts posts. Handlers run only inside DeliverPending, on the thread that
// calls it.
TEST_F(SimpleMQBusTest, GuiReceiverRunsHandlersOnlyWhenDrainedAndOnTheDrainingThread)
{
  std::atomic<int> posts{0};
  TSimpleMQVCLReceiver receiver(fBus, [&] { ++posts; });
  TLog log;
  std::thread::id handlerThread;
  receiver.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) {
    handlerThread = std::this_thread::get_id();
    log.Add(std::to_string(iData.Value));
  });
  fBus.PublishData(TSimpleMQGuid{}, TText{"nobody wants this"});
  for (int i = 1; i <= 50; ++i)
    fBus.PublishData(TSimpleMQGuid{}, TNumber{i});
  ASSERT_TRUE(fProbe.WaitDispatched());
  EXPECT_TRUE(log.Entries().empty()) << "nothing runs before the GUI thread drains";
  // The text was never queued because nothing here handles it; only the 50 numbers wait.
  EXPECT_EQ(receiver.PendingCount(), 50u) << "an idle receiver does not queue what it does not handle";
  EXPECT_EQ(posts, 1) << "one wake-up for everything pending";
  receiver.DeliverPending();
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  TStrings expected;
  for (int i = 1; i <= 50; ++i)
    expected.push_back(std::to_string(i));
  EXPECT_EQ(log.Entries(), expected);

  fBus.PublishData(TSimpleMQGuid{}, TNumber{51});
  // The extra callback drains on each wait step, standing in for a GUI thread answering its
  // wake-ups.
  ASSERT_TRUE(fProbe.WaitDrained(receiver, std::chrono::seconds(20), [&] { receiver.DeliverPending(); }));
  EXPECT_EQ(log.Entries().back(), "51");
  // A new wake-up after the drain; the probe's sentinel may share it or post its own.
  EXPECT_GE(posts, 2);
  EXPECT_LE(posts, 3);
}

TEST_F(SimpleMQBusTest, DestroyingAGuiReceiverDropsPendingMessages)
{
  TLog log;
  {
    TSimpleMQVCLReceiver receiver(fBus, [] {});
    receiver.SubscribeData<TNumber>([&](TSimpleMQReceiver&, const TNumber& iData) { log.Add(std::to_string(iData.Value)); });
    fBus.PublishData(TSimpleMQGuid{}, TNumber{1});
    ASSERT_TRUE(fProbe.WaitDispatched());
    EXPECT_EQ(receiver.PendingCount(), 1u);
  }
  // Published after the receiver is gone, so neither the pending 1 nor this 2 ever reaches the
  // log.
  fBus.PublishData(TSimpleMQGuid{}, TNumber{2});
  ASSERT_TRUE(fProbe.WaitDispatched());
  EXPECT_TRUE(log.Entries().empty());
}

// What a filter passes, and what its owner publishes through PublishProduced,
// reaches every receiver in the order the filter decided, however many
// threads publish at once (the log's order is the gate's order).
TEST(SimpleMQBusFilter, ReceiversGetWhatItPassesInTheOrderItDecided)
{
  TSimpleMQBus bus;
  // Numbers are taken inside the filter and inside PublishProduced, so their order is the order
  // the bus let messages through.
  uint64_t decided = 0;  // touched only under the bus's lock
  const auto numbered = [&](std::string iText) {
    return std::make_shared<const TSimpleMQDataMessage<TLogMessage>>(
        TSimpleMQGuid{}, TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", std::to_string(decided++) + " " + iText));
  };
  bus.SetPublishFilter(std::type_index(typeid(TSimpleMQPayload<TLogMessage>)),
                       [&](const ISimpleMQMessage& iMessage, std::vector<ISimpleMQMessage>& ioDeliver) {
                         const auto& log = static_cast<const TSimpleMQPayload<TLogMessage>&>(*iMessage->Payload());
                         // Only the renumbered copy is pushed, so receivers get it in place of the
                         // original log.
                         ioDeliver.push_back(numbered(log.fData.Text));
                       });
  TBusRecorder recorder(bus);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread 0 adds its own message every tenth step: 50 in all.
        if (t == 0 && i % 10 == 0)
          bus.PublishProduced([&](std::vector<ISimpleMQMessage>& ioDeliver) { ioDeliver.push_back(numbered("own")); });
        bus.PublishData(TSimpleMQGuid{}, TLogMessage::Create(llInfo, "", "from " + std::to_string(t)));
      }
    });
  for (std::thread& thread : threads) thread.join();
  recorder.Drain();
  const std::vector<TLogMessage> logs = recorder.Logs();
  // 4 × 500 published logs plus 50 produced ones make 2050.
  ASSERT_EQ(logs.size(), 2050u);
  // The i-th recorded log must carry number i, so delivery order is exactly the order the filter
  // decided.
  for (size_t i = 0; i < logs.size(); ++i) ASSERT_TRUE(logs[i].Text.starts_with(std::to_string(i) + " ")) << logs[i].Text;
}

TEST(SimpleMQGuid, IsRandomVersionFourAndPrintsInRegistryForm)
{
  const TSimpleMQGuid a = TSimpleMQGuid::Create();
  const TSimpleMQGuid b = TSimpleMQGuid::Create();
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(TSimpleMQGuid{}.IsEmpty());
  const std::string text = a.ToString();
  // 32 hex digits, 4 dashes and 2 braces make 38 characters.
  ASSERT_EQ(text.size(), 38u);
  EXPECT_EQ(text[0], '{');
  // Index 15 is the first digit of the third group, where the version digit sits.
  EXPECT_EQ(text[15], '4');
  // The two 64-bit halves are printed in order as hex digits: the first fills the first three
  // groups, the second the last two.
  EXPECT_EQ((TSimpleMQGuid{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull}.ToString()),
            "{01234567-89AB-CDEF-FEDC-BA9876543210}");
}

}  // namespace
