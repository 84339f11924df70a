// Ember+ links that stay silent for minutes with node-emberplus on the far
// end, with the default settings: neither side may drop the other.

#include "../NodePeer.h"

#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"
#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

class EmberPlusKeepalive : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(TEmberNodePeer::Installed(), "node with the npm package node-emberplus in tests/peers (scripts/peers-setup)");
    UseParameterCache();
  }

  size_t Count(const std::string& iKey) const
  {
    size_t n = 0;
    for (const auto& line : fNode.Lines())
      n += line.contains(iKey) ? 1 : 0;
    return n;
  }

  TEmberNodePeer fNode;
};

// Their provider drops a consumer after 30 s without a frame; ours, with a
// keep-alive interval of 0, keeps the link alive anyway.
TEST_F(EmberPlusKeepalive, ConsumerWithDefaultsStaysConnectedForTwoMinutes)
{
  const int port = FreeTcpPort();
  fNode.Start({"serve", std::to_string(port)});
  ASSERT_TRUE(WaitUntil([&] { return fNode.Printed("listening"); }, 20s)) << fNode.Output();
  auto& consumer = AddConnection<TEmberPlusConsumerConnection>(
    R"({"Host": "127.0.0.1", "Port": )" + std::to_string(port) + R"(, "ParameterFilter": ["Studio/meter"]})");
  consumer.Start();
  ASSERT_TRUE(WaitUntil([&] { return Count("connection") == 1; }, 20s)) << fNode.Output();
  std::this_thread::sleep_for(120s);
  EXPECT_EQ(Count("connection"), 1u) << fNode.Output();
  EXPECT_EQ(Count("disconnect"), 0u) << fNode.Output();
}

// Their client stays silent after listing the tree; our provider's
// keep-alive requests and read time-out keep the link as long as it answers.
TEST_F(EmberPlusKeepalive, SilentClientOfTheProviderStaysConnected)
{
  auto& desk = AddConnection<TDummyConnection>(R"({"ID": "desk", "Parameters": ["gain,I,5"]})");
  desk.Start();
  WaitForStates(1);
  auto& provider = AddConnection<TEmberPlusProviderConnection>(
    R"({"ID": "ember", "Port": )" + std::to_string(FreeTcpPort()) + "}");
  provider.Start();
  fNode.Start({"idle", std::to_string(provider.GetPort()), "45"});
  ASSERT_EQ(fNode.Wait(90s), 0) << fNode.Output();
  EXPECT_EQ(fNode.Value("connected"), true) << fNode.Output();
  for (const auto& log : Logs())
    EXPECT_EQ(log.Text.find("Read timeout"), std::string::npos) << log.Text;
}

}  // namespace
