// A thousand connections with a rule each run on the shared threads: the
// process's thread count does not grow with the number of connections.

#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string ConnectionID(int iIndex)
{
  return "d" + std::to_string(10000 + iIndex);
}

}  // namespace

TEST(DummyScale, AThousandConnectionsAndRulesRunOnAFixedNumberOfThreads)
{
  constexpr int kConnections = 1000;
  std::string connections, rules;
  for (int i = 0; i < kConnections; ++i) {
    if (i > 0) {
      connections += ",";
      rules += ",";
    }
    connections += R"({"Type":"Dummy","ID":")" + ConnectionID(i) +
                   R"(","Parameters":["level,I,0","name,S"],"MQTT":{"Enabled":false}})";
    rules += R"({"Source":")" + ConnectionID(i) + R"(/level","NoLogging":true,"Destinations":[{"Parameter":")" +
             ConnectionID((i + 1) % kConnections) + R"(/name"}]})";
  }
  testutil::TTempDir dir;
  TEngineOnFolder engine(dir, R"({"Connections":[)" + connections + R"(],"ConverterRules":{"Rules":[)" + rules + "]}}");

  for (int i = 0; i < kConnections; ++i) {
    TParameterState state;
    state.CurrentValue = TParameterValue::FromInteger(i + 1);
    state.ValueKnown = true;
    engine.Engine().MessageBus().PublishData(TSimpleMQGuid{},
                                             TParameterStateChangeMessage::Create(ConnectionID(i), "level", state));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (int i = 0; i < kConnections; ++i)
      if (engine.Value(ConnectionID((i + 1) % kConnections), "name") != std::to_string(i + 1))
        return false;
    return true;
  })) << "every rule carried its change";

  // The I/O threads and the worker pool (one per core each, the pool a few
  // more when handlers block) and the program's own fixed few.
  const size_t cores = std::max(2u, std::thread::hardware_concurrency());
  EXPECT_LE(testutil::ProcessThreadCount(), 2 * cores + 24);
}
