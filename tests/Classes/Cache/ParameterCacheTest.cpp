/*
 * Tests a parameter cache that listens on a message bus. A separate thread receiver publishes
 * state-change messages, Drain waits until the cache's receiver has taken them in, and each test
 * then reads entries back through the cache's query methods. Static lists from SetStaticParameters
 * are checked against dynamic entries, which come from undeclared state changes or
 * DeclareDynamicParameter: how they merge and sort, and what survives redeclaration or removal.
 * The last tests run readers and publishers on several threads, and destroy the cache while
 * publishers keep sending, to check that reads stay consistent and the bus outlives the cache.
 */
#include "Classes/Parameters/ParameterCache.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Builds a state marked as known with the given value and sequence number. The sequence shows
// which published state ended up stored. The concurrent test gives value and sequence the same
// number, so a read where they differ exposes a torn copy.
TParameterState KnownState(TParameterValue iValue, int64_t iSeq)
{
  TParameterState state;
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = true;
  state.StateUpdated = NowLocal();
  state.UpdateSeq = iSeq;
  return state;
}

// Keeps the IDs in the order the cache returned them, so the order tests can compare against a
// plain list of strings.
std::vector<std::string> IdsOf(const std::vector<TParameterCacheItem>& iItems)
{
  std::vector<std::string> ids;
  for (const auto& item : iItems)
    ids.push_back(item.Info.ID);
  return ids;
}

// A cache on a real bus; state changes are published the way connections do,
// from a receiver of their own.
class ParameterCacheTest : public ::testing::Test {
protected:
  // Publishes through fConnection, a receiver of its own rather than the cache, so the message
  // reaches the cache across the bus instead of by a direct call.
  void PublishState(const std::string& iConnection, const std::string& iParameter, TParameterState iState)
  {
    fConnection.PublishData(TParameterStateChangeMessage::Create(iConnection, iParameter, std::move(iState)));
  }
  // Everything published so far has reached the cache.
  void Drain() { ASSERT_TRUE(fProbe.WaitDrained(fCache.Receiver())); }

  // Members are built top to bottom and destroyed in reverse. The bus therefore exists before the
  // probe, the cache and the connection, and it outlives all three at teardown.
  TSimpleMQBus fBus;
  TBusProbe fProbe{fBus};
  TParameterCache fCache{fBus};
  TSimpleMQThreadReceiver fConnection{fBus};
};

TEST_F(ParameterCacheTest, StateChangeOfUndeclaredParameterCreatesDynamicEntry)
{
  // "mixer" has nothing declared, so the cache must create the whole entry from this one message.
  PublishState("mixer", "fader/1/level", KnownState(TParameterValue::FromFloat(-12.5), 7));
  Drain();

  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("mixer", "fader/1/level", item));
  EXPECT_TRUE(item.IsDynamic);
  EXPECT_EQ(item.Info.ID, "fader/1/level");
  EXPECT_EQ(item.Info.Caption, "");
  // With no declaration, the entry falls back to read-write access and an empty caption.
  EXPECT_EQ(item.Info.Access, paReadWrite);
  // Described by the type it reported.
  EXPECT_EQ(item.Info.ValueDefinition.ValueType, pvtFloat);
  EXPECT_TRUE(item.State.ValueKnown);
  EXPECT_EQ(item.State.CurrentValue.AsFloat(), -12.5);
  EXPECT_EQ(item.State.UpdateSeq, 7);

  // The stored caption is empty, and empty wins over the default.
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("mixer/fader/1/level", "fallback"), "");
  // No entry exists for fader/2, so the default comes back. The path is the connection and the
  // parameter ID joined by a slash.
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("mixer/fader/2/level", "fallback"), "fallback");
  EXPECT_EQ(fCache.GetConnections(), std::vector<std::string>{"mixer"});
}

TEST_F(ParameterCacheTest, LaterStateChangeReplacesStateButKeepsDescription)
{
  // Declared before any state arrives, so the later changes update a static entry whose caption
  // and access must be kept.
  fCache.SetStaticParameters("gpio", {TParameterInfo::Create("in/1", "Input 1", "", TParameterValueDefinition::NewBoolean(), paRead)});
  PublishState("gpio", "in/1", KnownState(TParameterValue::FromBoolean(true), 1));
  // Both changes come from one receiver in order, and the test expects the second one (sequence 2)
  // to be the state stored.
  PublishState("gpio", "in/1", KnownState(TParameterValue::FromBoolean(false), 2));
  Drain();

  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("gpio", "in/1", item));
  EXPECT_FALSE(item.IsDynamic);
  EXPECT_EQ(item.Info.Caption, "Input 1");
  EXPECT_EQ(item.Info.Access, paRead);
  EXPECT_FALSE(item.State.CurrentValue.AsBoolean());
  EXPECT_EQ(item.State.UpdateSeq, 2);
}

TEST_F(ParameterCacheTest, RedeclaringStaticParametersDropsUndeclaredDynamicEntries)
{
  fCache.SetStaticParameters(
      "dev", {TParameterInfo::Create("a", "A", "first", TParameterValueDefinition::NewInteger(), paReadWrite),
              TParameterInfo::Create("b", "B", "", TParameterValueDefinition::NewInteger(), paReadWrite)});
  PublishState("dev", "x", KnownState(TParameterValue::FromInteger(42), 1));  // dynamic, declared below
  PublishState("dev", "y", KnownState(TParameterValue::FromInteger(43), 2));  // dynamic, not declared again
  PublishState("dev", "a", KnownState(TParameterValue::FromInteger(5), 3));
  // Drained before redeclaring, so the dynamic entries "x" and "y" exist when SetStaticParameters
  // runs.
  Drain();

  // "b" (static) is left out: kept. "y" (dynamic) is left out: dropped.
  // "x" is now declared as a float: its last state stays, typed as declared.
  fCache.SetStaticParameters(
      "dev", {TParameterInfo::Create("a", "A2", "", TParameterValueDefinition::NewInteger(), paRead),
              TParameterInfo::Create("x", "X", "declared", TParameterValueDefinition::NewFloat(), paRead)});

  // Entries come back in natural order of ID, not in declaration order, so "x" follows "b"
  // although it was declared second.
  EXPECT_EQ(IdsOf(fCache.GetParameterCache("dev")), (std::vector<std::string>{"a", "b", "x"}));

  TParameterCacheItem x;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("dev", "x", x));
  EXPECT_EQ(x.Info.Caption, "X");
  EXPECT_EQ(x.Info.ValueDefinition.ValueType, pvtFloat);
  EXPECT_EQ(x.State.CurrentValue.ValueType, pvtFloat);
  EXPECT_TRUE(x.State.ValueKnown);
  EXPECT_EQ(x.State.CurrentValue.IntegerValue, 42);  // value fields are left as they were
  // UpdateSeq is still 1 from the first publish, so the redeclaration changed only the state's
  // type.
  EXPECT_EQ(x.State.UpdateSeq, 1);

  TParameterState a;
  ASSERT_TRUE(fCache.TryGetParameterState("dev", "a", a));
  // The state published before the redeclaration survives, even though "a" was declared again with
  // a new caption and access.
  EXPECT_EQ(a.CurrentValue.AsInteger(), 5);

  EXPECT_FALSE(fCache.TryGetParameterState("dev", "y", a));
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("dev/a", "?"), "A2");
  // A non-empty description is appended to the caption in parentheses. "A2" and "B" have empty
  // descriptions, so only the caption appears.
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("dev/x", "?"), "X (declared)");
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("dev/b", "?"), "B");
}

TEST_F(ParameterCacheTest, EntriesComeInNaturalOrder)
{
  // The IDs are given unsorted and in mixed case.
  fCache.SetStaticParameters("io", {TParameterInfo::CreateForDynamic("in/10"), TParameterInfo::CreateForDynamic("in/2"),
                                    TParameterInfo::CreateForDynamic("in/1"), TParameterInfo::CreateForDynamic("In/3"),
                                    TParameterInfo::CreateForDynamic("out")});
  // Numeric runs compare by value, so in/2 comes before in/10. Letter case does not affect order,
  // so "In/3" falls between in/2 and in/10.
  const std::vector<std::string> expected{"in/1", "in/2", "In/3", "in/10", "out"};
  EXPECT_EQ(IdsOf(fCache.GetParameterCache("io")), expected);
  std::vector<std::string> infoIds;
  // GetParametersOfConnection must list the descriptions in the same order as GetParameterCache
  // lists the entries.
  for (const auto& info : fCache.GetParametersOfConnection("io"))
    infoIds.push_back(info.ID);
  EXPECT_EQ(infoIds, expected);
}

TEST_F(ParameterCacheTest, UnknownConnectionOrParameter)
{
  fCache.SetStaticParameters("known", {TParameterInfo::CreateForDynamic("p")});
  TParameterCacheItem item;
  TParameterInfo info;
  TParameterState state;
  struct TCase {
    const char* Connection;
    const char* Parameter;
  };
  // Each case differs from the known pair in one respect. The case-only differences show that
  // connection and parameter lookups are case-sensitive.
  for (const TCase& c : {TCase{"unknown", "p"}, TCase{"known", "q"}, TCase{"Known", "p"}, TCase{"known", "P"}}) {
    SCOPED_TRACE(std::string(c.Connection) + "/" + c.Parameter);
    EXPECT_FALSE(fCache.TryGetParameterCacheItem(c.Connection, c.Parameter, item));
    EXPECT_FALSE(fCache.TryGetParameterInfo(c.Connection, c.Parameter, info));
    EXPECT_FALSE(fCache.TryGetParameterState(c.Connection, c.Parameter, state));
  }
  // An unknown connection yields empty lists rather than an error.
  EXPECT_TRUE(fCache.GetParameterCache("unknown").empty());
  EXPECT_TRUE(fCache.GetParametersOfConnection("unknown").empty());
  EXPECT_TRUE(fCache.TryGetParameterInfo("known", "p", info));
}

TEST_F(ParameterCacheTest, RemoveConnectionKeepsCaptions)
{
  fCache.SetStaticParameters("a", {TParameterInfo::Create("p", "Caption", "", TParameterValueDefinition::NewString(), paRead)});
  fCache.SetStaticParameters("b", {TParameterInfo::CreateForDynamic("p")});
  // Removing a connection that was never present must do nothing and must not fail.
  fCache.RemoveConnection("a");
  fCache.RemoveConnection("never-there");

  EXPECT_EQ(fCache.GetConnections(), std::vector<std::string>{"b"});
  TParameterInfo info;
  EXPECT_FALSE(fCache.TryGetParameterInfo("a", "p", info));
  // The caption outlives the removed connection's entries: the path lookup still finds "Caption"
  // although TryGetParameterInfo fails.
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("a/p", "?"), "Caption");

  // A later state change brings the connection back, as a dynamic entry.
  PublishState("a", "p", KnownState(TParameterValue::FromString("x"), 1));
  Drain();
  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("a", "p", item));
  EXPECT_TRUE(item.IsDynamic);
  // The new dynamic entry's empty caption replaces the caption kept after the removal.
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("a/p", "?"), "");
}

TEST_F(ParameterCacheTest, DynamicDeclarationIsStoredAndPublished)
{
  std::mutex lock;
  std::vector<TDeclareParameterMessage> declared;
  // Records every declaration message that the cache publishes. The callback runs on the
  // receiver's thread, so the mutex guards the vector.
  fConnection.SubscribeData<TDeclareParameterMessage>([&](TSimpleMQReceiver&, const TDeclareParameterMessage& iMessage) {
    std::lock_guard guard(lock);
    declared.push_back(iMessage);
  });

  const TParameterInfo level =
      TParameterInfo::Create("level", "Level", "dB", TParameterValueDefinition::NewFloatWithRange(-90, 10), paReadWrite);
  // A declaration takes effect at once: the entry is readable with no Drain.
  fCache.DeclareDynamicParameter("codec", level);

  TParameterCacheItem item;
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("codec", "level", item));
  EXPECT_TRUE(item.IsDynamic);
  EXPECT_EQ(item.Info.Caption, "Level");
  EXPECT_EQ(item.Info.ValueDefinition, level.ValueDefinition);
  EXPECT_EQ(item.State.CurrentValue.ValueType, pvtFloat);
  // The state already has the declared type but no known value yet.
  EXPECT_FALSE(item.State.ValueKnown);
  EXPECT_EQ(fCache.GetCaptionOfParameterPath("codec/level", "?"), "Level (dB)");

  // Redeclaring an existing entry replaces its description only.
  PublishState("codec", "name", KnownState(TParameterValue::FromString("On air"), 1));
  Drain();
  fCache.DeclareDynamicParameter(
      "codec", TParameterInfo::Create("name", "Name", "", TParameterValueDefinition::NewInteger(), paRead));
  ASSERT_TRUE(fCache.TryGetParameterCacheItem("codec", "name", item));
  EXPECT_EQ(item.Info.ValueDefinition.ValueType, pvtInteger);
  // The state keeps the string type it arrived with, although the description now says integer.
  EXPECT_EQ(item.State.CurrentValue.ValueType, pvtString);
  EXPECT_EQ(item.State.CurrentValue.AsString(), "On air");

  // Waits until fConnection has handled the published declarations. The two calls must have
  // produced two messages, in call order.
  ASSERT_TRUE(fProbe.WaitDrained(fConnection));
  std::lock_guard guard(lock);
  ASSERT_EQ(declared.size(), 2u);
  EXPECT_EQ(declared[0].Connection, "codec");
  EXPECT_EQ(declared[0].Info.ID, "level");
  EXPECT_EQ(declared[0].Info.Description, "dB");
  EXPECT_EQ(declared[1].Info.ID, "name");
}

// Readers on several threads while connections flood state changes and the
// engine redeclares: every read is a consistent copy, and after the flood each
// parameter holds the last state published for it.
TEST_F(ParameterCacheTest, ConcurrentReadersAndWriters)
{
  // Each writer sends 50 rounds of 20 parameters, 1000 changes in all. Value and sequence are
  // round*1000+p, so the final round leaves 50000+p, for example 50007 for p/7.
  constexpr int kConnections = 4;
  constexpr int kParameters = 20;
  constexpr int kRounds = 50;
  std::atomic<bool> running{true};
  // Counts entries read with a value that differs from their own sequence, which would mean a copy
  // mixing two states.
  std::atomic<int> inconsistent{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      while (running) {
        // Reader r watches connection c(r mod 4), so readers 0, 1 and 2 watch c0, c1 and c2.
        const std::string connection = "c" + std::to_string(r % kConnections);
        for (const auto& item : fCache.GetParameterCache(connection))
          if (item.State.ValueKnown && item.State.CurrentValue.ValueType == pvtInteger &&
              item.State.CurrentValue.IntegerValue != item.State.UpdateSeq)
            ++inconsistent;
        TParameterState state;
        // The results are ignored; these calls only add concurrent traffic on other query paths.
        fCache.TryGetParameterState(connection, "p/1", state);
        fCache.GetCaptionOfParameterPath(connection + "/p/2", "");
        fCache.GetConnections();
      }
    });

  std::vector<std::thread> writers;
  for (int c = 0; c < kConnections; ++c)
    writers.emplace_back([&, c] {
      // Each writer publishes through its own receiver. Messages from one writer keep their order,
      // while different writers interleave.
      TSimpleMQThreadReceiver connection(fBus);
      const std::string id = "c" + std::to_string(c);
      for (int round = 1; round <= kRounds; ++round)
        for (int p = 1; p <= kParameters; ++p) {
          const int64_t seq = round * 1000 + p;
          connection.PublishData(TParameterStateChangeMessage::Create(
              id, "p/" + std::to_string(p), KnownState(TParameterValue::FromInteger(seq), seq)));
          // The redeclaration of p/10 in every round runs alongside the cache applying state
          // changes. A redeclaration keeps the state, so p/10 must still end with the last
          // sequence published for it.
          if (p == kParameters / 2)
            fCache.DeclareDynamicParameter(id, TParameterInfo::Create("p/" + std::to_string(p), "Half", "",
                                                                       TParameterValueDefinition::NewInteger(), paRead));
        }
    });
  for (auto& writer : writers)
    writer.join();
  // Drains only after every writer has joined, so each message is applied before the final check;
  // the readers keep running until then.
  Drain();
  running = false;
  for (auto& reader : readers)
    reader.join();

  EXPECT_EQ(inconsistent, 0);
  for (int c = 0; c < kConnections; ++c) {
    const auto items = fCache.GetParameterCache("c" + std::to_string(c));
    // Each connection has exactly 20 entries, and natural order puts p/1 through p/20 at indices 0
    // to 19. For example, p/10 sits at index 9 with sequence 50010.
    ASSERT_EQ(items.size(), size_t(kParameters));
    for (int p = 1; p <= kParameters; ++p) {
      EXPECT_EQ(items[p - 1].Info.ID, "p/" + std::to_string(p));
      EXPECT_EQ(items[p - 1].State.UpdateSeq, kRounds * 1000 + p);
    }
  }
}

// The cache goes while connections keep publishing from their own threads:
// the cache leaves the bus before its table goes, so an update either lands in
// the table or never reaches the cache, and the bus goes on without it.
TEST(ParameterCacheLifetime, DestroyedWhileUpdatesArePublished)
{
  TSimpleMQBus bus;
  TBusProbe probe(bus);
  // Held by a unique_ptr so the cache can be destroyed while the bus and the publishers stay
  // alive.
  auto cache = std::make_unique<TParameterCache>(bus);

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::atomic<int> publishedByFirst{0};  // a loaded machine may start that thread last
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t)
    publishers.emplace_back([&, t] {
      TSimpleMQThreadReceiver connection(bus);
      // Each publisher cycles through 50 parameters, so its i-th message goes to p/(i mod 50) of
      // its own connection.
      for (int i = 0; !stop.load(); ++i) {
        connection.PublishData(TParameterStateChangeMessage::Create(
            "c" + std::to_string(t), "p/" + std::to_string(i % 50), KnownState(TParameterValue::FromInteger(i), i)));
        ++published;
        if (t == 0) ++publishedByFirst;
      }
    });
  // Requires plenty of traffic and at least one message from thread 0, so that c0/p/0 has been
  // published before the lookup.
  ASSERT_TRUE(WaitUntil([&] { return published.load() > 2000 && publishedByFirst.load() > 0; }));
  TParameterCacheItem seen;
  EXPECT_TRUE(cache->TryGetParameterCacheItem("c0", "p/0", seen)) << "updates are applied as they are published";

  cache.reset();  // publishers still running
  // Counted after the cache is gone. The next wait needs 2000 more publications, which shows the
  // publishers are not held up by its absence.
  const int atDestruction = published.load();
  ASSERT_TRUE(WaitUntil([&] { return published.load() > atDestruction + 2000; }));
  stop = true;
  for (std::thread& publisher : publishers) publisher.join();

  // The bus carries on without the cache.
  TSimpleMQThreadReceiver later(bus);
  std::atomic<int> laterSeen{0};
  // A subscriber that joins after the cache is gone.
  later.SubscribeData<TParameterStateChangeMessage>(
      [&](TSimpleMQReceiver&, const TParameterStateChangeMessage&) { ++laterSeen; });
  TSimpleMQThreadReceiver connection(bus);
  connection.PublishData(TParameterStateChangeMessage::Create("c", "p/1", KnownState(TParameterValue::FromInteger(1), 1)));
  // Only the one message published after subscribing should be seen.
  ASSERT_TRUE(probe.WaitDrained(later));
  EXPECT_EQ(laterSeen.load(), 1);
}

}  // namespace
