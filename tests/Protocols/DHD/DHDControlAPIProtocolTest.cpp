// DHD Control API wire format: addresses, the messages we send, and what a
// received message turns into, as tables.

#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDControlAPIProtocol.h"
#include "support/ParameterValueText.h"

#include <gtest/gtest.h>

using testutil::TypedValueText;

namespace {

// "name=type value" per update, or the kind for messages without updates.
std::string Outcome(std::string_view iMessage)
{
  // Reduces a received message to one line of text so that each table row can state its whole
  // outcome; the updates keep the order in which the reader produced them.
  const TDHDControlAPIReceived received = ReadDHDControlAPIMessage(ParsePersistentStorage(iMessage));
  switch (received.Kind) {
    case TDHDControlAPIReceived::rkIgnored: return "ignored";
    case TDHDControlAPIReceived::rkFailed: return "failed";
    case TDHDControlAPIReceived::rkAuthenticated: return "authenticated";
    // An rpc outcome carries the inner payload as text, and the table expects it in compact form.
    case TDHDControlAPIReceived::rkRpc: return "rpc " + received.RpcPayload;
    case TDHDControlAPIReceived::rkValues: break;
  }
  // Only a values result reaches this point, so an empty update list still yields the bare word
  // values, which the table uses for payloads that carry no named value.
  std::string text = "values";
  for (const auto& update : received.Updates) text += " " + update.Name + "=" + TypedValueText(update.Value);
  return text;
}

// Serializes a built message in the compact form that the expected strings in the tables use.
std::string Compact(const IPersistentStoragePtr& iNode)
{
  return iNode->AsJSon(false, false);
}

}  // namespace

// Each row gives a configured address and the two URLs derived from it. A lower-case http, ws or
// no scheme gives ws and http, https or wss gives wss and https, and any other scheme is kept as
// written. The path is always replaced. The WebSocket URL keeps the query and fragment, while the
// REST URL drops them and appends the token.
TEST(DHDControlAPIProtocol, AddressesOfTheWebSocketAndTheNodeTree)
{
  const struct {
    std::string Configured, WebSocket, Rest;
  } cases[] = {
      {"http://core", "ws://core/api/ws", "http://core/api/rest/?token=t+1%26"},
      {"https://core:8443", "wss://core:8443/api/ws", "https://core:8443/api/rest/?token=t+1%26"},
      {"core.local", "ws://core.local/api/ws", "http://core.local/api/rest/?token=t+1%26"},
      {"10.0.0.5:81", "ws://10.0.0.5:81/api/ws", "http://10.0.0.5:81/api/rest/?token=t+1%26"},
      {"ws://core", "ws://core/api/ws", "http://core/api/rest/?token=t+1%26"},
      {"wss://core/", "wss://core/api/ws", "https://core/api/rest/?token=t+1%26"},
      {"HTTP://core", "HTTP://core/api/ws", "HTTP://core/api/rest/?token=t+1%26"},  // exact, lower-case scheme only
      {"ftp://core", "ftp://core/api/ws", "ftp://core/api/rest/?token=t+1%26"},
      {"http://u:p@core/old/path?q=1#f", "ws://u:p@core/api/ws?q=1#f", "http://u:p@core/api/rest/?token=t+1%26"},
      {"http://[::1]:80", "ws://[::1]:80/api/ws", "http://[::1]:80/api/rest/?token=t+1%26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DHDControlAPIWebSocketURL(c.Configured), c.WebSocket) << c.Configured;
    // The token "t 1&" comes out form-encoded as t+1%26: the space becomes a plus and the
    // ampersand is escaped.
    EXPECT_EQ(DHDControlAPIRestURL(c.Configured, "t 1&"), c.Rest) << c.Configured;
  }
}

TEST(DHDControlAPIProtocol, MessagesWeSend)
{
  EXPECT_EQ(Compact(DHDControlAPIAuthMessage("s3cret")), R"({"method":"auth","token":"s3cret"})");

  // Every non-empty path becomes a get followed by a subscribe, and the empty path is skipped. The
  // list registrations come after all the paths, one rpc per list number.
  std::vector<std::string> sequence;
  for (const auto& message : DHDControlAPISubscribeMessages({"/audio/mixers", "", "/general"}, {3, 12}))
    sequence.push_back(Compact(message));
  EXPECT_EQ(sequence, (std::vector<std::string>{
                          R"({"method":"get","path":"/audio/mixers"})",
                          R"({"method":"subscribe","path":"/audio/mixers"})",
                          R"({"method":"get","path":"/general"})",
                          R"({"method":"subscribe","path":"/general"})",
                          R"({"method":"rpc","payload":{"method":"registerextlist","params":{"list":3}}})",
                          R"({"method":"rpc","payload":{"method":"registerextlist","params":{"list":12}}})",
                      }));

  // The path gains a leading slash and each value type maps to its JSON kind: a trigger is sent as
  // null, and a string keeps its inner quotes escaped.
  const struct {
    TParameterValue Value;
    std::string Message;
  } writes[] = {
      {TParameterValue::FromFloat(0.5), R"({"method":"set","path":"/audio/mixers/a","payload":0.5})"},
      {TParameterValue::FromInteger(-3), R"({"method":"set","path":"/audio/mixers/a","payload":-3})"},
      {TParameterValue::FromBoolean(true), R"({"method":"set","path":"/audio/mixers/a","payload":true})"},
      {TParameterValue::FromString("a \"b\""), R"({"method":"set","path":"/audio/mixers/a","payload":"a \"b\""})"},
      {TParameterValue::FromTrigger(), R"({"method":"set","path":"/audio/mixers/a","payload":null})"},
  };
  for (const auto& w : writes) EXPECT_EQ(Compact(DHDControlAPISetMessage("audio/mixers/a", w.Value)), w.Message);

  // The rpc text is parsed and serialized again, so the surrounding spaces and the original
  // formatting disappear.
  EXPECT_EQ(Compact(DHDControlAPIRpcMessage(R"( {"method": "x", "params": [1, "y"]} )")),
            R"({"method":"rpc","payload":{"method":"x","params":[1,"y"]}})");
  // Text that is not JSON throws the storage parse error instead of producing a message.
  EXPECT_THROW(DHDControlAPIRpcMessage("not json"), EPersistentStorageError);
}

// Objects in a payload flatten into slash-joined names and array elements into their indices,
// placed below the message path without its leading slash. Nulls and empty objects give nothing,
// and every number arrives as a float. A path must start with a slash, and a scalar needs a
// non-root path to get a name. A false success fails any method, while auth without success counts
// as authenticated. Methods match case-sensitively, and only object messages with a string method
// are read.
TEST(DHDControlAPIProtocol, ReceivedMessages)
{
  const struct {
    std::string Message, Outcome;
  } cases[] = {
      {R"({"method":"get","path":"/audio/mixers","payload":{"a":1,"b":{"c":true}}})",
       "values audio/mixers/a=float 1 audio/mixers/b/c=bool true"},
      {R"({"method":"update","payload":{"x":[5,"s"]}})", "values x/0=float 5 x/1=string s"},
      {R"({"method":"update","payload":{"n":null,"e":{},"z":[[1.25]]}})", "values z/0/0=float 1.25"},
      {R"({"method":"get","path":"/","payload":{"a":"v"}})", "values a=string v"},
      {R"({"method":"get","path":"/a","payload":7})", "values a=float 7"},
      // A value needs a name.
      {R"({"method":"update","payload":5})", "values"},
      {R"({"method":"get","path":"/","payload":"v"})", "values"},
      {R"({"method":"get","path":"a","payload":{"b":1}})", "ignored"},
      {R"({"method":"get","path":"","payload":{"b":1}})", "ignored"},
      {R"({"method":"get","payload":{"b":1}})", "ignored"},
      {R"({"method":"get","path":"/a"})", "ignored"},
      {R"({"method":"update"})", "ignored"},
      {R"({"method":"auth","success":true})", "authenticated"},
      {R"({"method":"auth"})", "authenticated"},
      {R"({"method":"auth","success":false})", "failed"},
      {R"({"method":"update","payload":{"a":1},"success":false})", "failed"},
      {R"({"method":"rpc","payload":{"method":"extlist","params":{"list":3,"items":["a"]}}})",
       R"(rpc {"method":"extlist","params":{"list":3,"items":["a"]}})"},
      {R"({"method":"rpc"})", "ignored"},
      {R"({"method":"Update","payload":{"a":1}})", "ignored"},
      {R"({"method":7,"payload":{"a":1}})", "ignored"},
      {R"({"payload":{"a":1}})", "ignored"},
      {R"([{"method":"update","payload":{"a":1}}])", "ignored"},
      {R"("update")", "ignored"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.Message), c.Outcome) << c.Message;
}
