// The Ember+ consumer connection against node-emberplus's server serving a
// fixture tree: declared names, types and access, the factor both ways,
// matrix texts and writes, a large tree, and a server restart.

#include "NodePeer.h"

#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"
#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

class EmberPlusConsumer : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(TEmberNodePeer::Installed(), "node with the npm package node-emberplus in tests/peers (scripts/peers-setup)");
    fContext.Timings.RetryInterval = 100ms;
    fContext.Limits.MaxDynamicParameters = 20000;
    UseParameterCache();
  }

  void StartServer(const std::vector<std::string>& iExtra = {})
  {
    std::vector<std::string> arguments{"serve", std::to_string(fPort)};
    arguments.insert(arguments.end(), iExtra.begin(), iExtra.end());
    fNode.Start(arguments);
    ASSERT_TRUE(WaitUntil([&] { return fNode.Printed("listening"); }, 20s)) << fNode.Output();
  }

  std::optional<TParameterInfo> Info(const std::string& iName)
  {
    TParameterInfo info;
    if (!fCache->TryGetParameterInfo("c1", iName, info))
      return std::nullopt;
    return info;
  }
  std::string Value(const std::string& iName)
  {
    TParameterState state;
    if (!fCache->TryGetParameterState("c1", iName, state) || !state.ValueKnown)
      return "<unknown>";
    return state.CurrentValue.ToString();
  }
  bool NodeSaw(const std::string& iKey, const nlohmann::json& iWanted)
  {
    for (const auto& line : fNode.Lines())
      if (line.contains(iKey) && line == iWanted)
        return true;
    return false;
  }

  int fPort = FreeTcpPort();
  TEmberNodePeer fNode;
};

TEST_F(EmberPlusConsumer, FixtureTreeFromTheirServer)
{
  StartServer();
  auto& consumer = AddConnection<TEmberPlusConsumerConnection>(
    R"({"Host": "127.0.0.1", "Port": )" + std::to_string(fPort) + R"(, "MatrixSupport": "Expand"})");
  consumer.Start();
  ASSERT_TRUE(WaitUntil([&] { return Value("Many/p4999") == "4999"; }, 60s)) << fNode.Output();

  struct TCase {
    const char* Name;
    TParameterValueType Type;
    TParameterAccess Access;
    const char* Value;
  };
  for (const auto& c : {
         TCase{"Studio/gain", pvtInteger, paReadWrite, "15"},  // 1500 with factor 100
         TCase{"Studio/level", pvtFloat, paReadWrite, "0.5"},
         TCase{"Studio/name", pvtString, paReadWrite, "Grüße"},
         TCase{"Studio/mute", pvtBoolean, paReadWrite, "false"},
         TCase{"Studio/mode", pvtInteger, paReadWrite, "2"},
         TCase{"Studio/blob", pvtString, paRead, "01 02 AB"},
         TCase{"Studio/meter", pvtInteger, paRead, "7"},
         TCase{"Studio/level1/level2/level3/level4/level5/leaf", pvtString, paRead, "bottom"},
         TCase{"Many/p0", pvtInteger, paReadWrite, "0"},
       }) {
    // The walk goes on in the background: deeper nodes may come last.
    EXPECT_TRUE(WaitUntil([&] { return Value(c.Name) != "<unknown>"; }, 20s)) << c.Name;
    const auto info = Info(c.Name);
    ASSERT_TRUE(info) << c.Name;
    EXPECT_EQ(info->ValueDefinition.ValueType, c.Type) << c.Name;
    EXPECT_EQ(info->Access, c.Access) << c.Name;
    EXPECT_EQ(Value(c.Name), c.Value) << c.Name;
  }
  EXPECT_EQ(Info("Studio/gain")->Caption, "Gain");
  EXPECT_EQ(fCache->GetParametersOfConnection("c1").size(), 5000u + 8u + 1u + 8u)
    << "parameters, the matrix, its targets (the server reports all eight)";
  ASSERT_TRUE(WaitUntil([&] { return Value("Studio/router/1") == "3"; }));
  EXPECT_EQ(Info("Studio/router")->Access, paWrite);

  // The factor both ways, an enumeration by index, a matrix target.
  Write("Studio/gain", TParameterValue::FromFloat(12.5));
  EXPECT_TRUE(WaitUntil([&] { return NodeSaw("valueChange", {{"valueChange", "0.0"}, {"value", 1250}}); }))
    << fNode.Output();
  EXPECT_TRUE(WaitUntil([&] { return Value("Studio/gain") == "12.5"; }));
  Write("Studio/mode", TParameterValue::FromInteger(1));
  EXPECT_TRUE(WaitUntil([&] { return NodeSaw("valueChange", {{"valueChange", "0.4"}, {"value", 1}}); }))
    << fNode.Output();
  Write("Studio/router/1", TParameterValue::FromString("+5"));
  // A one-to-N matrix: the new source replaces the old one.
  EXPECT_TRUE(WaitUntil([&] { return Value("Studio/router/1") == "5"; })) << fNode.Output();
  EXPECT_TRUE(NodeSaw("matrixConnect", {{"matrixConnect", 1}, {"sources", nlohmann::json::array({5})}}));
  Write("Studio/router", TParameterValue::FromString("2:4"));
  EXPECT_TRUE(WaitUntil([&] { return Value("Studio/router/2") == "4"; })) << fNode.Output();
}

TEST_F(EmberPlusConsumer, ServerRestartDeclaresTheTreeAgain)
{
  StartServer();
  auto& consumer = AddConnection<TEmberPlusConsumerConnection>(
    R"({"Host": "127.0.0.1", "Port": )" + std::to_string(fPort) + R"(, "ParameterFilter": ["Studio/m"]})");
  consumer.Start();
  ASSERT_TRUE(WaitUntil([&] { return Value("Studio/meter") == "7"; }, 30s)) << fNode.Output();
  // The prefix filter walks Studio (a beginning of the entry), not Many.
  EXPECT_FALSE(Info("Many/p0"));
  fNode.Stop();
  ClearStates();
  StartServer();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& state : States())
      if (state.Parameter == "Studio/meter")
        return true;
    return false;
  }, 30s)) << fNode.Output();
  // A write after the new link reaches the new tree.
  Write("Studio/mute", TParameterValue::FromBoolean(true));
  EXPECT_TRUE(WaitUntil([&] { return Value("Studio/mute") == "true"; })) << fNode.Output();
}

// A provider with more elements than the cap: the consumer takes exactly
// the cap, and reaching it is an error in the log and in the connection's
// state, once.
TEST_F(EmberPlusConsumer, TreeBeyondTheCapStopsThereWithOneError)
{
  fContext.Limits.MaxDynamicParameters = 1000;
  StartServer();
  auto& consumer = AddConnection<TEmberPlusConsumerConnection>(
    R"({"Host": "127.0.0.1", "Port": )" + std::to_string(fPort) + "}");
  consumer.Start();
  ASSERT_TRUE(WaitUntil([&] { return !consumer.GetStandingError().empty(); }, 60s)) << fNode.Output();
  EXPECT_EQ(consumer.GetStandingError().rfind("Parameter limit reached: the device reported more than 1000 parameters; ", 0),
            0u);
  EXPECT_EQ(consumer.DynamicParameterCount(), 1000u);
  ASSERT_TRUE(WaitUntil([&] { return fCache->GetParameterCache("c1").size() >= 1000; }));
  EXPECT_EQ(fCache->GetParameterCache("c1").size(), 1000u);
  size_t errors = 0;
  for (const TLogMessage& log : Logs())
    if (log.Level == llError && log.Text.starts_with("Parameter limit reached")) ++errors;
  EXPECT_EQ(errors, 1u);
}

}  // namespace

// The cap as it stands: a provider as large as the largest real systems
// (a quarter of a million elements) is taken whole; one more is refused.
TEST(EmberPlusConsumerCap, TakesAQuarterMillionParametersAndRefusesTheNext)
{
  TConnectionsOnBus bus;
  auto& consumer =
    bus.AddConnection<TEmberPlusConsumerConnection>(R"({"Host": "127.0.0.1", "Port": 9000, "MQTT": {"Enabled": false}})");
  ASSERT_EQ(consumer.DynamicParameterCap(), 250000u);
  for (size_t i = 0; i < 250000; ++i) ASSERT_TRUE(consumer.TakeDynamicParameter("Node/p" + std::to_string(i)));
  EXPECT_TRUE(consumer.TakeDynamicParameter("Node/p0"));  // a name taken before stays
  EXPECT_EQ(consumer.GetStandingError(), "");
  EXPECT_FALSE(consumer.TakeDynamicParameter("Node/p250000"));
  EXPECT_FALSE(consumer.TakeDynamicParameter("Node/p250001"));
  EXPECT_EQ(consumer.DynamicParameterCount(), 250000u);
  const std::string error = "Parameter limit reached: the device reported more than 250000 parameters; "
                            "\"Node/p250000\" and further new ones are ignored";
  EXPECT_EQ(consumer.GetStandingError(), error);
  std::vector<std::string> errors;
  for (const TLogMessage& log : bus.Logs())
    if (log.Level == llError) errors.push_back(log.Text);
  EXPECT_EQ(errors, std::vector<std::string>{error});
}
