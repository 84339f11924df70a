// A ProntoNet connection inside a running engine, against a scripted codec:
// a rule carries a Dummy's write into a phone-book call, and another carries
// the polled line status back into the Dummy.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/TestedTypes.h"
#include "Protocols/Prodys/FakeProdysCodec.h"
#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>

using namespace prodystest;
using namespace testutil;

namespace {

// Reads the engine's parameter cache and returns the current value as text; a parameter the cache
// lacks, or one whose value is not yet known, gives an empty optional, so the waits below keep
// polling until a value arrives.
std::optional<std::string> Value(TEngine& iEngine, const std::string& iConnection, const std::string& iParameter)
{
  TParameterState state;
  if (!iEngine.ParameterCache().TryGetParameterState(iConnection, iParameter, state) || !state.ValueKnown)
    return std::nullopt;
  return state.CurrentValue.ToString();
}

}  // namespace

TEST(ProdysEngine, RulesCarryADummyWriteToTheCodecAndTheLineStatusBack)
{
  TFakeProdysCodec codec([](const TRequest& iRequest) -> std::optional<std::string> {
    switch (iRequest.Code) {
    case 104: return Frame(104, LE(iRequest.Number() == 0 ? 5 : 1));
    case 117: return Frame(117, Padded("", 32) + LE(0) + LE(0));
    default: return Ack(iRequest.Code);
    }
  });
  TTempDir dir{"ordalink-prodys"};
  TEngineOnFolder running(dir, fmt::format(R"json({{
    "Connections": [
      {{"Type": "ProntoNetControl", "ID": "codec", "Host": "127.0.0.1", "Port": {}, "PollInterval": 1,
        "MQTT": {{"Enabled": false}}}},
      {{"Type": "Dummy", "ID": "d", "MQTT": {{"Enabled": false}}, "Parameters": ["dial,I", "state,S"]}}
    ],
    "ConverterRules": {{"Rules": [
      {{"Source": "d/dial", "Destinations": [{{"Parameter": "codec/line/1/action/callfrombook"}}]}},
      {{"Source": "codec/line/1/status", "Destinations": [{{"Parameter": "d/state"}}]}}
    ]}}
  }})json", codec.Port()));
  TEngine& engine = running.Engine();

  EXPECT_TRUE(WaitUntil([&] { return Value(engine, "d", "state") == "Connected_Called"; }))
      << Value(engine, "d", "state").value_or("(unknown)");
  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "dial", TParameterValue::FromInteger(12), ""));
  EXPECT_TRUE(codec.WaitForRequest([](const TRequest& r) { return r.Code == 126 && r.Data == LE(0) + LE(12); }));
  // The echo to the codec's own parameter shows that the command was acknowledged.
  EXPECT_TRUE(WaitUntil([&] { return Value(engine, "codec", "line/1/action/callfrombook") == "12"; }));
}
