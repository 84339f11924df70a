// A DHDREST connection in a running engine: a Dummy text drives a rule that
// labels a console channel.

#include "Classes/Engine/Engine.h"
#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Parameters/ParameterCache.h"
#include "support/EngineOnFolder.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

// The converter rule carries a write to d/name onto dhd/channel/3/label. The DHDREST connection
// turns it into one GET with the token, the channel and the form-encoded name (the space becomes
// +). The label parameter then becomes known with the written value.
TEST(DHDRESTEngine, ADummyTextLabelsAChannelThroughAConverterRule)
{
  // The HTTP client is initialised before the engine starts the connection that sends requests.
  HttpClientGlobalInit();
  THttpTestServer console;
  TTempDir dir{"ordalink-dhdrest"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "DHDREST", "ID": "dhd", "Host": "127.0.0.1", "Port": )json" + std::to_string(console.Port()) + R"json(,
       "Token": "abc"},
      {"Type": "Dummy", "ID": "d", "Parameters": ["name,S"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "d/name", "Destinations": [{"Parameter": "dhd/channel/3/label"}]}
    ]}
  })json");
  TEngine& engine = running.Engine();

  engine.SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "name", TParameterValue::FromString("Guest 1"), ""));
  ASSERT_TRUE(console.WaitForRequests(1));
  EXPECT_EQ(console.Requests()[0].Target, "/action/setchannellabel?Token=abc&ObjectID=3&Name=Guest+1");
  EXPECT_TRUE(WaitUntil([&] {
    TParameterState state;
    return engine.ParameterCache().TryGetParameterState("dhd", "channel/3/label", state) && state.ValueKnown &&
           state.CurrentValue.ToString() == "Guest 1";
  }));
}
