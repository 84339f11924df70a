// The Ember+ provider connection against node-emberplus's client: in a
// running engine with Dummy connections and a rule, and on a bus with a
// parameter cache for the tree's shape and the refusal of read-only writes.

#include "NodePeer.h"

#include "Classes/Engine/Engine.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"
#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

std::map<std::string, nlohmann::json> ByIdentifierPath(const nlohmann::json& iTree)
{
  // The walk lists parents before children, so the identifier path of each
  // element is its parent's plus its own identifier.
  std::map<std::string, std::string> idPathOfNumberPath;
  std::map<std::string, nlohmann::json> out;
  for (const auto& e : iTree) {
    const std::string path = e["path"];
    const auto dot = path.rfind('.');
    const std::string parent = dot == std::string::npos ? "" : idPathOfNumberPath[path.substr(0, dot)];
    const std::string idPath = (parent.empty() ? "" : parent + "/") + e["identifier"].get<std::string>();
    idPathOfNumberPath[path] = idPath;
    out[idPath] = e;
  }
  return out;
}

class EmberPlusProvider : public ::testing::Test {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(TEmberNodePeer::Installed(), "node with the npm package node-emberplus in tests/peers (scripts/peers-setup)");
  }
  TEmberNodePeer fNode;
};

TEST_F(EmberPlusProvider, TheirClientWalksWritesAndSeesTheChangeComeBack)
{
  const int port = FreeTcpPort();
  TTempDir dir{"ordalink-ember-provider"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "Dummy", "ID": "desk", "Parameters": ["gain,I,5", "fader/1,I,1", "fader/1/level,I,2", "name,S,Grüße", "on,B,true"]},
      {"Type": "Dummy", "ID": "mirror", "Parameters": ["level,I"]},
      {"Type": "EmberPlusProvider", "ID": "ember", "Port": )json" + std::to_string(port) + R"json(}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "desk/gain", "Destinations": [{"Parameter": "mirror/level"}]}
    ]}
  })json");
  ASSERT_TRUE(WaitUntil([&] { return PortAccepts(port); }));
  fNode.Start({"walk", std::to_string(port), "Connections/desk/gain", "42"});
  ASSERT_EQ(fNode.Wait(60s), 0) << fNode.Output();

  auto tree = ByIdentifierPath(fNode.Value("tree"));
  EXPECT_EQ(tree["Connections/desk/gain"]["value"], 5) << fNode.Value("tree").dump();
  EXPECT_EQ(tree["Connections/desk/gain"]["access"], 3);  // readWrite
  EXPECT_EQ(tree["Connections/desk/name"]["value"], "Grüße");
  EXPECT_EQ(tree["Connections/desk/on"]["value"], true);
  EXPECT_TRUE(tree.contains("Connections/mirror/level"));
  // An identifier that starts with a digit goes out with "_" before it.
  // fader/1 comes first and is a parameter, so fader/1/level has no place:
  // it is left out with a warning and the rest is served.
  EXPECT_EQ(tree["Connections/desk/fader/_1"]["value"], 1);
  EXPECT_FALSE(tree.contains("Connections/desk/fader/_1/level"));
  EXPECT_EQ(fNode.Value("echoed"), 42);
  EXPECT_TRUE(WaitUntil([&] { return running.Value("mirror", "level") == "42"; }));
}

class EmberPlusProviderOnBus : public EmberPlusProvider, protected TConnectionsOnBus {};

TEST_F(EmberPlusProviderOnBus, FilteredTreeAndReadOnlyWritesRefused)
{
  auto& cache = UseParameterCache();
  auto& io = AddConnection<TDummyConnection>(R"({"ID": "io", "Parameters": ["gpi/1,B,false", "gpi/1/x,B,true", "gpo/1,B,false"]})");
  io.Start();
  WaitForStates(3);
  // The device declares its input read-only.
  cache.DeclareDynamicParameter(
    "io", TParameterInfo::Create("gpi/1", "GPI 1", "", TParameterValueDefinition::NewBoolean(), paRead));
  cache.DeclareDynamicParameter(
    "other", TParameterInfo::Create("x", "X", "", TParameterValueDefinition::NewInteger(), paReadWrite));
  ClearStates();
  auto& provider = AddConnection<TEmberPlusProviderConnection>(
    R"({"ID": "ember", "Port": )" + std::to_string(FreeTcpPort()) +
    R"(, "FilterConnection": "io", "ParameterFilter": ["^gp"]})");
  provider.Start();
  fNode.Start({"walk", std::to_string(provider.GetPort()), "gpo/_1", "true"}, {"EMBER_READONLY_PATH=gpi/_1"});
  ASSERT_EQ(fNode.Wait(60s), 0) << fNode.Output();

  auto tree = ByIdentifierPath(fNode.Value("tree"));
  EXPECT_EQ(tree["gpi/_1"]["access"], 1) << fNode.Value("tree").dump();  // read
  EXPECT_EQ(tree["gpi/_1"]["description"], "GPI 1");
  EXPECT_EQ(tree["gpo/_1"]["value"], false);
  EXPECT_FALSE(tree.contains("x"));
  EXPECT_FALSE(tree.contains("Connections"));
  EXPECT_EQ(fNode.Value("echoed"), true);
  EXPECT_TRUE(fNode.Printed("readOnlyWritten"));
  for (const auto& state : States())
    EXPECT_NE(state.Parameter, "gpi/1") << "a read-only parameter was written";
  // The clash of gpi/1 and gpi/1/x costs only gpi/1/x, with a warning.
  EXPECT_FALSE(tree.contains("gpi/_1/x"));
  bool warned = false;
  for (const auto& log : Logs())
    warned = warned || (log.Level == llWarning && log.Text.find("gpi/1/x") != std::string::npos);
  EXPECT_TRUE(warned);
}

}  // namespace
