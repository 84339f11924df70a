// Our consumer against our provider, byte for byte, in one process.
#include "EngineTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"
#include "Protocols/EmberPlus/Codec/EmberPlusProvider.h"

#include <gtest/gtest.h>

#include <deque>

using namespace emberplus;
using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Only the address of this variable matters: it is the client handle the provider is given in
// AddClient and ClientDataReceived, so it has to outlive the fixture.
int gHandle = 0;

// Provider and consumer share one fake clock, so moving Clock.Ms ages both sides at once; bytes
// each side sends are queued here and only delivered by Pump.
struct TLoopback : ::testing::Test {
  TFakeClock Clock;
  TEmberPlusProvider Provider{Clock.Fn()};
  TEmberPlusConsumer Consumer{Clock.Fn()};
  std::deque<std::vector<uint8_t>> ToProvider;
  std::deque<std::vector<uint8_t>> ToConsumer;
  Lines ConsumerSaw;
  Lines ProviderSaw;

  TLoopback()
  {
    // The handle is ignored because the provider has just one client, so all its output goes to
    // the consumer.
    Provider.OnClientSendBytes = [this](TEmberPlusProvider&, void*, const std::vector<uint8_t>& b) {
      ToConsumer.push_back(b);
    };
    Consumer.OnSendBytes = [this](TEmberPlusConsumer&, const std::vector<uint8_t>& b) { ToProvider.push_back(b); };
    // Lines read "new <path> = <value>" the first time the consumer sees a parameter and "<path> =
    // <value>" on later changes.
    Consumer.OnParameterReceived = [this](TEmberPlusConsumer&, TGlowTreeParameter* p, uint32_t, bool isNew) {
      ConsumerSaw.push_back(fmt::format("{}{} = {}", isNew ? "new " : "", p->IdentifierPath(), p->Value().ToString()));
    };
    // The owner takes every write into its tree, as a real one does.
    Provider.OnParameterValueReceived = [this](TEmberPlusProvider& p, TGlowTreeParameter* par,
                                               const TGlowTreeValue& v) {
      ProviderSaw.push_back(fmt::format("{} = {}", par->IdentifierPath(), v.ToString()));
      // Storing the write in the tree is what sends it back to the subscribed consumer; without
      // this step the consumer's expected echo never arrives.
      p.SetParameterValue(par->IdentifierPath(), v, false);
    };
    Provider.DeclareParameterWithValue("Studio/Fader 1", "Level", TGlowTreeValue::NewReal(-10.5), GlowAccess_ReadWrite);
    Provider.DeclareParameterWithValue("Studio/On Air", "", TGlowTreeValue::NewBoolean(false), GlowAccess_ReadWrite);
    Provider.DeclareParameterWithValue("Studio/Deep/Name", "", TGlowTreeValue::NewString("Grüße"), GlowAccess_Read);
    Provider.DeclareParameterWithValue("Clock", "", TGlowTreeValue::NewInteger(0), GlowAccess_Read);
    // The client is registered before any bytes can reach the provider, since an unknown handle
    // makes ClientDataReceived throw EGlowTreeError.
    Provider.AddClient(&gHandle);
  }

  void Pump()
  {
    // Each delivery may queue answers on the other side, so the loop moves one buffer each way per
    // turn until both queues stay empty; it ends only once the exchange goes quiet.
    while (!ToProvider.empty() || !ToConsumer.empty()) {
      if (!ToProvider.empty()) {
        auto b = std::move(ToProvider.front());
        ToProvider.pop_front();
        Provider.ClientDataReceived(&gHandle, b);
      }
      if (!ToConsumer.empty()) {
        auto b = std::move(ToConsumer.front());
        ToConsumer.pop_front();
        Consumer.DataReceived(b);
      }
    }
  }
};

TEST_F(TLoopback, EnumerateSubscribeAndWriteBothWays)
{
  Consumer.EnumerateRoot();
  Pump();
  // Sorting makes the check independent of the order in which the parameters' answers arrive.
  std::sort(ConsumerSaw.begin(), ConsumerSaw.end());
  EXPECT_EQ(ConsumerSaw, (Lines{"new Clock = 0", "new Studio/Deep/Name = Grüße", "new Studio/Fader 1 = -10.5",
                                "new Studio/On Air = false"}));
  ConsumerSaw.clear();
  {
    auto& tree = Consumer.LockTree();
    TGlowTreeElement* e = nullptr;
    ASSERT_TRUE(tree.TryFindElementByIdentifierPath("Studio/Fader 1", e));
    auto* fader = e->AsParameter();
    EXPECT_EQ(fader->Description(), "Level");
    EXPECT_EQ(fader->Access(), GlowAccess_ReadWrite);
    EXPECT_EQ(fader->EffectiveParameterType(), GlowParameterType_Real);
    Consumer.UnlockTree();
  }

  // Provider -> consumer: the enumeration subscribed every listed parameter.
  Provider.SetParameterValue("Clock", TGlowTreeValue::NewInteger(12), false);
  Provider.SetParameterValue("Studio/Deep/Name", TGlowTreeValue::NewString("B"), false);
  Pump();
  EXPECT_EQ(ConsumerSaw, (Lines{"Clock = 12", "Studio/Deep/Name = B"}));
  ConsumerSaw.clear();

  // Consumer -> provider: converted to the parameter's type, echoed back by the owner.
  Consumer.SendParameterValueByIdentifierPath("Studio/Fader 1", TGlowTreeValue::NewString("-3.25"));
  // The integer 1 reaches the boolean parameter as true, as the expected lines show.
  Consumer.SendParameterValueByIdentifierPath("Studio/On Air", TGlowTreeValue::NewInteger(1));
  Pump();
  EXPECT_EQ(ProviderSaw, (Lines{"Studio/Fader 1 = -3.25", "Studio/On Air = true"}));
  EXPECT_EQ(ConsumerSaw, (Lines{"Studio/Fader 1 = -3.25", "Studio/On Air = true"}));

  // Keep-alive round trip over the loop keeps both sides quiet.
  Consumer.SetKeepaliveInterval(10);
  // With an interval of 10, the 10 000 ms step puts the consumer at its keep-alive point, so
  // NoDataReceived sends a request that Pump carries to the provider.
  Clock.Ms += 10'000;
  Consumer.NoDataReceived();
  Pump();
  Provider.ClientNoDataReceived(&gHandle);
  EXPECT_TRUE(ToConsumer.empty()) << "the request reset the provider's idle time";
}

// Matrices are not served: connections a consumer sends are ignored, and the
// link goes on.
TEST_F(TLoopback, MatrixConnectionsToAProviderWithoutMatricesAreIgnored)
{
  Consumer.EnumerateRoot();
  Pump();
  // One connection for target 0 to sources 1 and 2, sent to matrix path 0, which does not exist on
  // this provider.
  const std::vector<TEmberPlusMatrixConnection> connections{{0, {1, 2}, GlowConnectionOperation_Absolute}};
  Consumer.SendMatrixConnections(std::vector<int32_t>{0}, connections);
  Pump();
  EXPECT_TRUE(ProviderSaw.empty());
  ConsumerSaw.clear();
  // A later change still reaches the consumer, so the ignored connections did not break the link.
  Provider.SetParameterValue("Clock", TGlowTreeValue::NewInteger(1), false);
  Pump();
  EXPECT_EQ(ConsumerSaw, Lines{"Clock = 1"});
}

}  // namespace
