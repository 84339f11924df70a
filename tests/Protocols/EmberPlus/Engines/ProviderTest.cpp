#include "EngineTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberPlusProvider.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

using namespace emberplus;
using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

int gHandleA = 0;
int gHandleB = 0;
void* const A = &gHandleA;
void* const B = &gHandleB;

// A provider on a fake clock with two byte-level clients. Tree:
//   0 Connections            (node)
//     0 Mixer                (node)
//       0 Gain  integer rw 5
//       1 Mute  boolean
//     1 Empty                (node, no children)
struct TProviderFixture : ::testing::Test {
  TFakeClock Clock;
  TEmberPlusProvider Provider{Clock.Fn()};
  std::map<void*, std::vector<uint8_t>> Out;  // bytes per client
  std::map<void*, size_t> Packages;           // OnClientSendBytes calls per client
  Lines Events;

  TProviderFixture()
  {
    Provider.OnClientSendBytes = [this](TEmberPlusProvider&, void* h, const std::vector<uint8_t>& b) {
      Out[h].insert(Out[h].end(), b.begin(), b.end());
      ++Packages[h];
    };
    Provider.OnClientTimeout = [this](TEmberPlusProvider&, void* h) { Events.push_back(Name(h) + " timeout"); };
    Provider.OnClientDropped = [this](TEmberPlusProvider&, void* h) { Events.push_back(Name(h) + " dropped"); };
    Provider.OnParameterValueReceived = [this](TEmberPlusProvider&, TGlowTreeParameter* p, const TGlowTreeValue& v) {
      Events.push_back(fmt::format("write {} = {}", p->IdentifierPath(), v.ToString()));
    };
    Provider.DeclareParameterWithValue("Connections/Mixer/Gain", "Gain in dB", TGlowTreeValue::NewInteger(5),
                                       GlowAccess_ReadWrite);
    Provider.DeclareParameterWithType("Connections/Mixer/Mute", "", GlowParameterType_Boolean, GlowAccess_Read);
    Provider.LockTree().FindOrCreateNode("Connections/Empty");
    Provider.UnlockTree();
    Provider.AddClient(A);
    Provider.AddClient(B);
  }

  static std::string Name(void* h) { return h == A ? "A" : "B"; }

  void Send(void* h, const std::vector<uint8_t>& bytes) { Provider.ClientDataReceived(h, bytes); }

  Lines Take(void* h)
  {
    auto lines = Decode(Out[h]);
    Out[h].clear();
    return lines;
  }

  Lines Dir(void* h, std::vector<int32_t> path, GlowFieldFlags mask = 0)
  {
    Send(h, GetDirectory(path, GlowElementType_Node, mask));
    return Take(h);
  }
};

TEST_F(TProviderFixture, DirectoryAnswersOnePackagePerChildAndSubscribesParameters)
{
  EXPECT_EQ(Dir(A, {}), Lines{"node 0 f=0x101 id=Connections"});
  EXPECT_EQ(Dir(A, {0}), (Lines{"node 0.0 f=0x101 id=Mixer", "node 0.1 f=0x101 id=Empty"}));
  Provider.SetParameterValue("Connections/Mixer/Gain", TGlowTreeValue::NewInteger(6), false);
  EXPECT_TRUE(Take(A).empty()) << "no parameter listed yet";

  Send(A, GetDirectory(std::vector<int32_t>{0, 0}));
  EXPECT_EQ(std::ranges::count(Out[A], s101::kBeginOfFrame), 2) << "one package per child";
  EXPECT_EQ(Take(A), (Lines{"param 0.0.0 f=0x927 id=Gain value=int:6", "param 0.0.1 f=0x921 id=Mute value=none"}));
  EXPECT_TRUE(Provider.IsClientSubscribed(A, "Connections/Mixer/Gain"));
  EXPECT_FALSE(Provider.IsClientSubscribed(B, "Connections/Mixer/Gain"));

  // Changes go to the subscribed client only: path and value, every time.
  Provider.SetParameterValue("Connections/Mixer/Gain", TGlowTreeValue::NewInteger(7), false);
  Provider.SetParameterValue("Connections/Mixer/Gain", TGlowTreeValue::NewInteger(7), false);
  EXPECT_EQ(Take(A), (Lines{"param 0.0.0 f=0x4 id= value=int:7", "param 0.0.0 f=0x4 id= value=int:7"}));
  EXPECT_TRUE(Take(B).empty());
}

TEST_F(TProviderFixture, DirectoryOfParameterEmptyNodeAndUnknownPath)
{
  struct TCase {
    std::vector<int32_t> Path;
    GlowFieldFlags Mask;
    Lines Expected;
  };
  const TCase cases[] = {
    {{0, 0, 0}, 0, {"param 0.0.0 f=0x927 id=Gain value=int:5"}},
    {{0, 0, 0}, GlowField::Value | GlowField::Identifier, {"param 0.0.0 f=0x5 id=Gain value=int:5"}},
    {{0, 1}, 0, {"node 0.1 f=0x0 id="}},
    {{0, 9}, 0, {}},
    {{0, 0, 0, 4}, 0, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Dir(A, c.Path, c.Mask), c.Expected) << embertest::PathText(c.Path);
  EXPECT_FALSE(Provider.IsClientSubscribed(A, "Connections/Mixer/Gain")) << "asking a parameter does not subscribe";
  // Commands other than GetDirectory are not answered.
  GlowOutput out;
  out.BeginPackage();
  GlowCommand subscribe;
  subscribe.Number = kGlowCommandSubscribe;
  out.WriteQualifiedCommand(subscribe, std::vector<int32_t>{0, 0, 0}, GlowElementType_Parameter);
  Send(A, out.FinishPackage());
  EXPECT_TRUE(Take(A).empty());
}

TEST_F(TProviderFixture, ValueWritesFromClients)
{
  const std::vector<int32_t> gain{0, 0, 0};
  Send(A, ValueWrite(gain, Int(42)));
  EXPECT_EQ(Events, Lines{"write Connections/Mixer/Gain = 42"});
  Events.clear();
  EXPECT_EQ(Provider.LockTree().FindOrCreateParameter("Connections/Mixer/Gain")->Value().IntegerValue, 5)
    << "the owner decides what reaches the tree";
  Provider.UnlockTree();

  // A node's path and an unknown path are no parameters.
  Send(A, ValueWrite(std::vector<int32_t>{0, 0}, Int(1)));
  Send(A, ValueWrite(std::vector<int32_t>{3}, Int(1)));
  // A parameter that carries a command echoes a stale value: answered, not written.
  Send(A, ValueWithCommand(gain, 99, kGlowCommandGetDirectory));
  Send(A, ValueWithCommand(gain, 98, kGlowCommandSubscribe));
  EXPECT_TRUE(Events.empty());
  EXPECT_EQ(Take(A), Lines{"param 0.0.0 f=0x927 id=Gain value=int:5"});

  // A write followed by a separate GetDirectory, in one buffer, is still a write.
  Send(A, Concat({ValueWrite(gain, Int(43)), GetDirectory(gain, GlowElementType_Parameter)}));
  EXPECT_EQ(Events, Lines{"write Connections/Mixer/Gain = 43"});
}

struct TIdleStep {
  int64_t AtMs;
  Lines Expected;
};

struct TIdleCase {
  const char* Name;
  int32_t KeepaliveInterval;
  int32_t ReadTimeout;
  std::vector<TIdleStep> Steps;
};

class ProviderIdle : public TProviderFixture, public ::testing::WithParamInterface<TIdleCase> {};

TEST_P(ProviderIdle, KeepaliveAndTimeoutFollowTheClock)
{
  const auto& c = GetParam();
  Provider.SetKeepaliveInterval(c.KeepaliveInterval);
  Provider.SetReadTimeout(c.ReadTimeout);
  for (int round = 0; round < 2; ++round) {
    Send(A, s101::KeepAliveResponse());
    const int64_t start = Clock.Ms;
    for (const auto& step : c.Steps) {
      Clock.Ms = start + step.AtMs;
      Provider.ClientNoDataReceived(A);
      Lines got;
      if (!Out[A].empty())
        got.push_back(Out[A] == s101::KeepAliveRequest() ? "keepalive-request" : "other bytes");
      Out[A].clear();
      got.insert(got.end(), Events.begin(), Events.end());
      Events.clear();
      EXPECT_EQ(got, step.Expected) << c.Name << " round " << round << " at " << step.AtMs;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
  Table, ProviderIdle,
  ::testing::Values(
    TIdleCase{"defaults",
              10,
              15,
              {{9'999, {}},
               {10'000, {"keepalive-request"}},
               {15'000, {}},
               {15'001, {"A timeout"}},
               {16'000, {}},
               {100'000, {}}}},
    // Time-out before the keep-alive point: reported first, the request follows.
    TIdleCase{"timeoutFirst", 20, 5, {{5'001, {"A timeout"}}, {19'999, {}}, {20'000, {"keepalive-request"}}}},
    // No "off": with 0 the first idle tick sends a request.
    TIdleCase{"zero", 0, 15, {{0, {"keepalive-request"}}, {1, {}}, {15'001, {"A timeout"}}}}),
  [](const auto& info) { return std::string(info.param.Name); });

// The read time-out runs from the last whole frame: a frame trickled in
// within it keeps the client, bytes of one that never ends do not, and the
// time-out is reported as they come (a trickler is never idle).
TEST_F(TProviderFixture, BytesThatEndNoFrameDoNotPutTheReadTimeoutOff)
{
  Provider.SetReadTimeout(2);
  const int64_t start = Clock.Ms;
  for (const uint8_t byte : s101::KeepAliveResponse()) {
    Clock.Ms += 100;
    Send(A, {byte});
  }
  const int64_t lastFrame = Clock.Ms;
  EXPECT_GT(lastFrame - start, 0);
  Send(A, {s101::kBeginOfFrame});
  while (Clock.Ms + 100 <= lastFrame + 2'000) {
    Clock.Ms += 100;
    Send(A, {0x00});
  }
  EXPECT_TRUE(Events.empty());
  for (int i = 0; i < 5; ++i) {
    Clock.Ms += 100;
    Send(A, {0x00});
  }
  EXPECT_EQ(Events, Lines{"A timeout"});
}

TEST_F(TProviderFixture, KeepaliveRequestAnswered)
{
  Send(A, s101::KeepAliveRequest());
  EXPECT_EQ(Out[A], s101::KeepAliveResponse());
  Send(A, {});  // nothing received: the idle time goes on
}

TEST_F(TProviderFixture, ClientHandlesAndParameterErrors)
{
  int other = 0;
  EXPECT_THROW(Provider.ClientDataReceived(&other, s101::KeepAliveRequest()), EGlowTreeError);
  EXPECT_THROW(Provider.ClientNoDataReceived(&other), EGlowTreeError);
  Provider.RemoveClient(B);
  Provider.RemoveClient(B);
  EXPECT_THROW(Provider.ClientNoDataReceived(B), EGlowTreeError);

  struct TCase {
    std::string Path;
    bool AutoCreate;
    std::string Error;
  };
  for (const auto& c : {TCase{"New/Thing", false, "Unknown parameter: New/Thing"},
                        TCase{"Connections/Mixer", true, "Not a parameter: Connections/Mixer"}}) {
    try {
      Provider.SetParameterValue(c.Path, TGlowTreeValue::NewReal(1.5), c.AutoCreate);
      ADD_FAILURE() << c.Path;
    } catch (const EGlowTreeError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
  Provider.SetParameterValue("New/Deep/Thing", TGlowTreeValue::NewReal(1.5), true);
  EXPECT_EQ(Dir(A, {1, 0}), Lines{"param 1.0.0 f=0x905 id=Thing value=real:1.5"});
}

// A client that does not take its bytes is never dropped for it: once its
// queue is full, changes wait as "latest value due" and the client gets the
// newest value when it reads again; the other client gets every change.
TEST_F(TProviderFixture, ClientThatDoesNotReadGetsTheLatestValueLater)
{
  std::vector<void*> ready;
  Provider.OnClientOutputReady = [&](TEmberPlusProvider&, void* h) { ready.push_back(h); };
  Provider.SetMaxClientQueueBytes(400);
  Send(A, GetDirectory(std::vector<int32_t>{0, 0}));
  Send(B, GetDirectory(std::vector<int32_t>{0, 0}));
  EXPECT_EQ(ready, (std::vector<void*>{A, B}));
  EXPECT_EQ(Decode(Provider.TakeClientOutput(B)).size(), 2u);
  for (int i = 0; i < 40; ++i) {
    Provider.SetParameterValue("Connections/Mixer/Gain", TGlowTreeValue::NewInteger(i), false);
    EXPECT_EQ(Decode(Provider.TakeClientOutput(B)), Lines{fmt::format("param 0.0.0 f=0x4 id= value=int:{}", i)});
    EXPECT_LE(Provider.QueuedBytes(A), 400u + 64u);
  }
  Lines a;
  for (auto bytes = Provider.TakeClientOutput(A); !bytes.empty(); bytes = Provider.TakeClientOutput(A))
    for (auto& line : Decode(bytes))
      a.push_back(line);
  ASSERT_GT(a.size(), 2u);
  EXPECT_LT(a.size(), 42u) << "held-back changes are merged";
  EXPECT_EQ(a.back(), "param 0.0.0 f=0x4 id= value=int:39");
  EXPECT_TRUE(Events.empty());
  EXPECT_TRUE(Packages.empty()) << "pull mode never pushes";
}

// What a client has waiting is bounded in bytes whatever it asks for: a
// client that sends keep-alive requests and never takes the answers is
// dropped at the backlog bound; the other client is unaffected.
TEST_F(TProviderFixture, ClientThatAsksAndNeverReadsIsDroppedAtTheBacklogBound)
{
  Provider.OnClientOutputReady = [](TEmberPlusProvider&, void*) {};
  EXPECT_EQ(Provider.MaxClientBacklogBytes(), size_t{64} * 1024 * 1024);
  Provider.SetMaxClientBacklogBytes(4096);
  const size_t answer = s101::KeepAliveResponse(0).size();
  for (size_t i = 0; i < 4096 / answer + 10; ++i) {
    Send(A, s101::KeepAliveRequest());
    EXPECT_LE(Provider.QueuedBytes(A), 4096u);
  }
  Send(B, s101::KeepAliveRequest());
  EXPECT_EQ(Events, Lines{"A dropped"});
  EXPECT_TRUE(Provider.TakeClientOutput(A).empty());
  EXPECT_EQ(Provider.TakeClientOutput(B), s101::KeepAliveResponse(0));
}

// A directory answer far larger than the bound reaches a client that reads,
// package by package; a single value larger than the bound reaches it too.
TEST_F(TProviderFixture, LargeAnswersAndValuesGoOutAsTheClientReads)
{
  Provider.OnClientOutputReady = [](TEmberPlusProvider&, void*) {};
  Provider.SetMaxClientQueueBytes(4096);
  const std::string text(1000, 'x');
  for (int i = 0; i < 45; ++i)
    Provider.DeclareParameterWithValue(fmt::format("Big/p{}", i), "", TGlowTreeValue::NewString(text),
                                       GlowAccess_Read);
  Send(A, GetDirectory(std::vector<int32_t>{1}));
  size_t listed = 0;
  for (auto bytes = Provider.TakeClientOutput(A); !bytes.empty(); bytes = Provider.TakeClientOutput(A)) {
    EXPECT_LE(bytes.size(), TEmberPlusProvider::kRefillBytes + 2 * text.size());
    listed += Decode(bytes).size();
  }
  EXPECT_EQ(listed, 45u);
  const std::string huge(20000, 'y');
  Provider.SetParameterValue("Big/p3", TGlowTreeValue::NewString(huge), false);
  const auto lines = Decode(Provider.TakeClientOutput(A));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "param 1.3 f=0x4 id= value=str:" + huge);
  EXPECT_TRUE(Events.empty());
}

// Writes to a parameter declared read-only never reach the owner.
TEST_F(TProviderFixture, WriteToReadOnlyParameterIsRefused)
{
  Provider.DeclareParameterWithValue("Connections/Mixer/Input", "", TGlowTreeValue::NewBoolean(false),
                                     GlowAccess_Read);
  Provider.SetParameterValue("Connections/Mixer/Auto", TGlowTreeValue::NewInteger(1), true);  // no access field
  for (const auto& path : {std::vector<int32_t>{0, 0, 1}, std::vector<int32_t>{0, 0, 2},
                           std::vector<int32_t>{0, 0, 3}, std::vector<int32_t>{0, 0, 0}}) {
    GlowParameter p;
    p.Value = TGlowTreeValue::NewInteger(9).ToGlowValue();
    GlowOutput out(0);
    out.BeginPackage();
    out.WriteQualifiedParameter(p, GlowField::Value, path);
    Send(A, out.FinishPackage());
  }
  EXPECT_EQ(Events, (Lines{"write Connections/Mixer/Auto = 9", "write Connections/Mixer/Gain = 9"}));
}

// A client whose write blocks holds neither the lock nor the value setter.
TEST_F(TProviderFixture, StalledClientDoesNotStallOthers)
{
  std::atomic<bool> inWrite{false};
  std::atomic<bool> release{false};
  std::mutex outLock;
  Provider.OnClientSendBytes = [&](TEmberPlusProvider&, void* h, const std::vector<uint8_t>& b) {
    if (h == A && !release) {
      inWrite = true;
      while (!release)
        std::this_thread::yield();
    }
    std::lock_guard guard(outLock);
    Out[h].insert(Out[h].end(), b.begin(), b.end());
  };
  Send(B, GetDirectory(std::vector<int32_t>{0, 0}));
  Take(B);
  std::thread stalled([&] { Send(A, GetDirectory(std::vector<int32_t>{0, 0})); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return inWrite.load(); }));
  // A is subscribed (its directory answer is on its way) and blocked.
  for (int i = 0; i < 3; ++i)
    Provider.SetParameterValue("Connections/Mixer/Gain", TGlowTreeValue::NewInteger(i), false);
  {
    std::lock_guard guard(outLock);
    EXPECT_EQ(Decode(Out[B]).size(), 3u);
  }
  EXPECT_GT(Provider.QueuedBytes(A), 0u);
  release = true;
  stalled.join();
  // A's thread delivered what was queued meanwhile, in order.
  const auto lines = Take(A);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines.back(), "param 0.0.0 f=0x4 id= value=int:2");
}

}  // namespace
