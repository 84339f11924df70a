/*
 * Drives the Ember+ consumer codec directly, with no socket. A fake clock supplies the time, bytes
 * passed to DataReceived stand for the provider's input, and the handlers set in the fixture
 * record what the consumer sends and reports. NodeMsg and ParamMsg each build one framed package
 * holding a qualified node or parameter at a numeric path, so a test can grow the tree piece by
 * piece. Each test then compares the decoded output of TakeSent and the event lines with what it
 * expects. The tests cover idle keep-alives and time-outs, enumeration of new nodes and matrices,
 * conversion and checking of writes, the path depth limit, and decoding that goes on after a
 * handler throws.
 */
#include "EngineTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace emberplus;
using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// By default only the identifier is written. Other flags, such as IsOnline with an empty
// identifier, let a test send a node the consumer cannot name.
std::vector<uint8_t> NodeMsg(std::vector<int32_t> path, const std::string& id,
                             GlowFieldFlags fields = GlowField::Identifier)
{
  GlowOutput out;
  out.BeginPackage();
  GlowNode n;
  n.Identifier = id;
  out.WriteQualifiedNode(n, fields, path);
  return out.FinishPackage();
}

// The description is always filled in, but it goes out only when the Description flag is in the
// fields. In the events, the default flags show as f=0x5 and Value|Description shows as f=0x6.
std::vector<uint8_t> ParamMsg(std::vector<int32_t> path, const std::string& id, int64_t value,
                              GlowFieldFlags fields = GlowField::Identifier | GlowField::Value)
{
  GlowOutput out;
  out.BeginPackage();
  GlowParameter p;
  p.Identifier = id;
  p.Value = Int(value);
  p.Description = "desc";
  out.WriteQualifiedParameter(p, fields, path);
  return out.FinishPackage();
}

// A consumer on a fake clock that records what it sends and what it reports.
struct TConsumerFixture : ::testing::Test {
  TFakeClock Clock;
  // The consumer reads its time through Clock.Fn(), so setting Clock.Ms moves the consumer's "now"
  // without any waiting.
  TEmberPlusConsumer Consumer{Clock.Fn()};
  std::vector<std::vector<uint8_t>> Sent;
  Lines Events;

  TConsumerFixture()
  {
    Consumer.OnSendBytes = [this](TEmberPlusConsumer&, const std::vector<uint8_t>& b) { Sent.push_back(b); };
    Consumer.OnReadTimeout = [this](TEmberPlusConsumer&) { Events.push_back("timeout"); };
    // One line holds the identifier path, the field flags of that message in hex, whether the
    // element is new, and the value text, so a single string comparison checks all four.
    Consumer.OnParameterReceived = [this](TEmberPlusConsumer&, TGlowTreeParameter* p, uint32_t f, bool isNew) {
      Events.push_back(fmt::format("param {} f={:#x} new={} value={}", p->IdentifierPath(), f, isNew,
                                   p->Value().ToString()));
    };
    Consumer.OnNodeReceived = [this](TEmberPlusConsumer&, TGlowTreeNode* n, uint32_t, bool isNew) {
      Events.push_back(fmt::format("node {} new={}", n->IdentifierPath(), isNew));
    };
  }

  void Feed(const std::vector<uint8_t>& bytes) { Consumer.DataReceived(bytes); }

  // Everything sent so far, decoded, then forgotten.
  Lines TakeSent()
  {
    Lines out;
    for (const auto& b : Sent) {
      // Keep-alive frames are compared whole against the s101 byte sequences and named, not
      // decoded.
      if (b == s101::KeepAliveRequest()) {
        out.push_back("keepalive-request");
      } else if (b == s101::KeepAliveResponse()) {
        out.push_back("keepalive-response");
      } else {
        // Leave out the qualified wrappers of commands and connections.
        for (auto& l : Decode(b))
          if (!l.ends_with(" f=0x0 id=") && !l.ends_with(" id= 0x0"))
            out.push_back(l);
      }
    }
    // Clearing here makes each call return only what was sent since the previous call.
    Sent.clear();
    return out;
  }
};

struct TIdleStep {
  int64_t AtMs;  // since the last received bytes
  Lines Expected;
};

struct TIdleCase {
  const char* Name;
  int32_t KeepaliveInterval;
  std::vector<TIdleStep> Steps;
};

class ConsumerIdle : public TConsumerFixture, public ::testing::WithParamInterface<TIdleCase> {};

// Each step sets the clock to a time after the last received bytes and calls NoDataReceived. What
// was sent and what was reported at that moment are then compared together as one list.
TEST_P(ConsumerIdle, KeepaliveAndTimeoutFollowTheClock)
{
  const auto& c = GetParam();
  Consumer.SetKeepaliveInterval(c.KeepaliveInterval);
  // Twice: received bytes start the rules over.
  for (int round = 0; round < 2; ++round) {
    // A keep-alive response counts as received data, so it sets the start of the silence that each
    // step's AtMs counts from.
    Feed(s101::KeepAliveResponse());
    const int64_t start = Clock.Ms;
    for (const auto& step : c.Steps) {
      Clock.Ms = start + step.AtMs;
      Consumer.NoDataReceived();
      Lines got = TakeSent();
      got.insert(got.end(), Events.begin(), Events.end());
      Events.clear();
      EXPECT_EQ(got, step.Expected) << c.Name << " round " << round << " at " << step.AtMs;
    }
  }
}

// interval10 and interval1 expect a request once the silence reaches the interval, and a single
// time-out once it passes the interval plus 5 s, with nothing after that. In the off case,
// requests come at 65 000 and again at 70 000: a late check sends one request, and the next one
// falls due at the next whole 10 s of silence.
INSTANTIATE_TEST_SUITE_P(
  Table, ConsumerIdle,
  ::testing::Values(
    TIdleCase{"interval10",
              10,
              {{9'999, {}},
               {10'000, {"keepalive-request"}},
               {12'000, {}},
               {15'000, {}},
               {15'001, {"timeout"}},
               {20'000, {}},
               {120'000, {}}}},
    TIdleCase{"interval1", 1, {{999, {}}, {1'000, {"keepalive-request"}}, {6'000, {}}, {6'001, {"timeout"}}}},
    // Off: never a time-out, but a keep-alive request every 10 s of silence
    // (a provider drops a consumer that is silent for 30 s).
    TIdleCase{"off",
              0,
              {{9'999, {}},
               {10'000, {"keepalive-request"}},
               {15'001, {}},
               {19'999, {}},
               {20'000, {"keepalive-request"}},
               {65'000, {"keepalive-request"}},
               {69'999, {}},
               {70'000, {"keepalive-request"}}}}),
  [](const auto& info) { return std::string(info.param.Name); });

TEST_F(TConsumerFixture, EnumerateRootStartsTheIdleTimeOfANewLink)
{
  Consumer.SetKeepaliveInterval(10);
  // EnumerateRoot sends command 32 at the empty root path with a full mask. It also restarts the
  // idle time, so the 100 s of old silence give neither a request nor a time-out one second later.
  Clock.Ms += 100'000;  // the previous link went quiet long ago
  Consumer.EnumerateRoot();
  EXPECT_EQ(TakeSent(), Lines{"command 32 at '' mask=0xffffffff"});
  Clock.Ms += 1'000;
  Consumer.NoDataReceived();
  EXPECT_TRUE(Events.empty());
  EXPECT_TRUE(Sent.empty());
}

TEST_F(TConsumerFixture, KeepaliveRequestIsAnsweredAndResponseCountsAsData)
{
  Consumer.SetKeepaliveInterval(10);
  // A received keep-alive request is answered at once with a response.
  Feed(s101::KeepAliveRequest());
  EXPECT_EQ(TakeSent(), Lines{"keepalive-response"});
  Clock.Ms += 9'000;
  // At 18 s only 9 s have passed since this response, which is under the 10 s interval.
  Feed(s101::KeepAliveResponse());
  EXPECT_TRUE(Sent.empty());
  Clock.Ms += 9'000;
  Consumer.NoDataReceived();
  EXPECT_TRUE(Sent.empty()) << "the response restarted the idle time";
}

TEST_F(TConsumerFixture, TreeGrowsAndEnumeratesNewNodes)
{
  // A new node is enumerated at once with command 32 at its own path.
  Feed(NodeMsg({1}, "Mixer"));
  EXPECT_EQ(TakeSent(), Lines{"command 32 at '1' mask=0xffffffff"});
  Feed(ParamMsg({1, 0}, "gain", 5));
  // Unknown parent: dropped without an event; a new node without identifier too.
  Feed(ParamMsg({7, 0}, "lost", 1));
  Feed(NodeMsg({1, 9}, "", GlowField::IsOnline));
  // Second announcement: not new, fields of both messages kept.
  Feed(ParamMsg({1, 0}, "", 6, GlowField::Value | GlowField::Description));
  // The parameter under the unknown parent 7 and the unnamed node at 1.9 give no events. The
  // second gain message reports only its own flags (0x6), while the element keeps the flags of
  // both messages, as checked below.
  EXPECT_EQ(Events, (Lines{"node Mixer new=true", "param Mixer/gain f=0x5 new=true value=5",
                           "param Mixer/gain f=0x6 new=false value=6"}));
  auto& tree = Consumer.LockTree();
  TGlowTreeElement* e = nullptr;
  ASSERT_TRUE(tree.TryFindElementByIdentifierPath("Mixer/gain", e));
  EXPECT_EQ(e->Fields() & 0x7u, 0x7u);
  EXPECT_EQ(e->Description(), "desc");
  EXPECT_FALSE(tree.TryFindElementByPath(std::vector<int32_t>{1, 9}, e));
  Consumer.UnlockTree();
  EXPECT_TRUE(Sent.empty()) << "parameters are never enumerated";
}

TEST_F(TConsumerFixture, EnumerateHandlerCanRefuseANode)
{
  // The handler sets the enumerate flag for each node, so "Skip" gets no request and "Walk" does.
  Consumer.OnEnumerateNode = [](TEmberPlusConsumer&, TGlowTreeNode* n, bool& e) { e = n->Identifier() != "Skip"; };
  Feed(NodeMsg({1}, "Skip"));
  Feed(NodeMsg({2}, "Walk"));
  EXPECT_EQ(TakeSent(), Lines{"command 32 at '2' mask=0xffffffff"});
  // With the handler removed, the default decides, and a default of false sends nothing for
  // "Default".
  Consumer.SetDefaultEnumerateNode(false);
  Consumer.OnEnumerateNode = nullptr;
  Feed(NodeMsg({3}, "Default"));
  EXPECT_TRUE(Sent.empty());
}

TEST_F(TConsumerFixture, MatrixIsWalkedAndConnectionsTracked)
{
  Lines changes;
  Consumer.OnMatrixConnectionChanged = [&](TEmberPlusConsumer&, TGlowTreeMatrix* m, int32_t target) {
    changes.push_back(fmt::format("{} target {}", m->IdentifierPath(), target));
  };
  Feed(NodeMsg({1}, "Router"));
  TakeSent();
  GlowOutput out;
  out.BeginPackage();
  // The connections arrive for path 1.3, which the tree does not yet hold. The consumer creates a
  // matrix there with an empty identifier, which is why the change lines read "Router/" with
  // nothing after the slash.
  out.WriteConnectionsPrefix(std::vector<int32_t>{1, 3});
  out.WriteConnection(GlowConnection{2, {7, 1}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  out.WriteConnection(GlowConnection{0, {4}, GlowConnectionOperation_Connect, GlowConnectionDisposition_Tally});
  out.WriteConnectionsSuffix();
  Feed(out.FinishPackage());
  // The new matrix is asked in its own qualified form.
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "command 32 at '1.3' mask=0xffffffff");
  EXPECT_EQ(changes, (Lines{"Router/ target 2", "Router/ target 0"}));
  auto& tree = Consumer.LockTree();
  TGlowTreeElement* e = nullptr;
  ASSERT_TRUE(tree.TryFindElementByPath(std::vector<int32_t>{1, 3}, e));
  // Target 2 was sent sources 7 and 1 and is expected to return them ascending.
  EXPECT_EQ(e->AsMatrix()->GetSourcesOfTarget(2), (std::vector<int32_t>{1, 7}));
  Consumer.UnlockTree();
}

TEST_F(TConsumerFixture, WritesAreConvertedAndChecked)
{
  Feed(NodeMsg({1}, "Mixer"));
  Feed(ParamMsg({1, 0}, "gain", 5));
  TakeSent();
  // The string "12" written to an integer parameter is converted to int 12 and sent at numeric
  // path 1.0 with only the value flag, f=0x4.
  Consumer.SendParameterValueByIdentifierPath("Mixer/gain", TGlowTreeValue::NewString("12"));
  EXPECT_EQ(TakeSent(), Lines{"param 1.0 f=0x4 id= value=int:12"});

  struct TCase {
    std::string Path;
    std::string Error;
  };
  // An unknown path and a path that names a node both throw EGlowTreeError with these texts. A
  // matrix write to a parameter throws too.
  for (const auto& c : {TCase{"Mixer/none", "Unknown identifier path: Mixer/none"},
                        TCase{"Mixer", "Not a parameter: Mixer"}}) {
    try {
      Consumer.SendParameterValueByIdentifierPath(c.Path, TGlowTreeValue::NewInteger(1));
      ADD_FAILURE() << c.Path;
    } catch (const EGlowTreeError& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
  EXPECT_THROW(Consumer.SendMatrixConnectionByIdentifierPath("Mixer/gain", {}), EGlowTreeError);

  // Each connection goes out as its own element under matrix path 1.3; connect decodes as op=1 and
  // absolute as op=0.
  const std::vector<TEmberPlusMatrixConnection> connections{{1, {3}, GlowConnectionOperation_Connect},
                                                            {2, {}, GlowConnectionOperation_Absolute}};
  Consumer.SendMatrixConnections(std::vector<int32_t>{1, 3}, connections);
  EXPECT_EQ(TakeSent(), (Lines{"connection 1.3 target=1 sources=3 op=1", "connection 1.3 target=2 sources= op=0"}));
}

TEST_F(TConsumerFixture, RequestPathDeeperThan32IsRefused)
{
  // A request path of 33 numbers throws std::logic_error, while 32 numbers is accepted.
  EXPECT_THROW(Consumer.EnumeratePath(std::vector<int32_t>(33, 1)), std::logic_error);
  EXPECT_NO_THROW(Consumer.EnumeratePath(std::vector<int32_t>(32, 1)));
}

// A throwing handler must never leave the rest of the input undecoded.
TEST_F(TConsumerFixture, FailingCallbackDoesNotStopTheStream)
{
  // Each round clears the tree and sets the handlers again, so the two runs share no elements.
  for (const bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "handler assigned" : "no handler");
    Consumer.ClearTree();
    Lines reported;
    Consumer.OnDataReceivedException = nullptr;
    if (withHandler) {
      Consumer.OnDataReceivedException = [&](TEmberPlusConsumer&, const std::string& h, const std::exception& e) {
        reported.push_back(h + ": " + e.what());
      };
    }
    Consumer.OnParameterReceived = [](TEmberPlusConsumer&, TGlowTreeParameter* p, uint32_t, bool) {
      if (p->Identifier() == "bad")
        throw std::runtime_error("boom");
    };
    // The three packages come in one buffer, and the handler throws on "bad", between "M" and
    // "good".
    const auto bytes = Concat({NodeMsg({1}, "M"), ParamMsg({1, 0}, "bad", 1), ParamMsg({1, 1}, "good", 2)});
    // Without OnDataReceivedException, the exception leaves Feed. With it, the handler gets the
    // name "OnGlowParameter" and the message, and Feed returns normally. In both cases "good" is
    // still decoded.
    if (withHandler)
      EXPECT_NO_THROW(Feed(bytes));
    else
      EXPECT_THROW(Feed(bytes), std::runtime_error);
    EXPECT_EQ(reported, withHandler ? Lines{"OnGlowParameter: boom"} : Lines{});
    auto& tree = Consumer.LockTree();
    TGlowTreeElement* e = nullptr;
    EXPECT_TRUE(tree.TryFindElementByIdentifierPath("M/good", e));
    Consumer.UnlockTree();
    // The next call starts clean: nothing of the old input comes again.
    Consumer.OnParameterReceived = nullptr;
    // A fresh Feed after the throw decodes only its own bytes and adds "later".
    Feed(ParamMsg({1, 2}, "later", 3));
    EXPECT_TRUE(Consumer.LockTree().TryFindElementByIdentifierPath("M/later", e));
    Consumer.UnlockTree();
  }
}

}  // namespace
