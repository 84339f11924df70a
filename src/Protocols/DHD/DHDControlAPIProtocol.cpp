/*
 * Builds the addresses and JSON messages of the Control API and reads the messages received,
 * keeping no state between calls. The URL helpers normalise the configured address with boost.url.
 * The builders return persistent objects ready for sending. ReadDHDControlAPIMessage classifies a
 * received message and, for get and update, flattens its payload with FlattenDHDControlAPIValue
 * into name and value pairs.
 */
#include "Protocols/DHD/DHDControlAPIProtocol.h"

#include "Classes/Net/UrlAuthority.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/PercentEncoding.h"
#include "Classes/Text/TextCompare.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace {

// iURL with the scheme iDefaultScheme put in front when it names none, then
// parsed; nothing when it does not parse.
std::optional<boost::urls::url> ParseWithScheme(std::string_view iURL, std::string_view iDefaultScheme)
{
  const auto authority = ParseUrlAuthority(iURL);
  const bool namesScheme = authority && !authority->Scheme.empty();
  const std::string text = namesScheme ? std::string(iURL) : std::string(iDefaultScheme) + "://" + std::string(iURL);
  auto parsed = boost::urls::parse_uri(text);
  // Text that boost.url cannot parse as a URI yields nothing, and the callers then return the
  // input unchanged.
  if (!parsed) return std::nullopt;
  return boost::urls::url(*parsed);
}

// Counts as false a Boolean false, the number 0, or the text false as compared by SameText;
// anything else, null included, does not.
bool ReadsFalse(const IPersistentStoragePtr& iNode)
{
  switch (iNode->GetType()) {
    case ptBoolean: return !iNode->AsBoolean()->GetValue();
    case ptNumber: return iNode->AsNumber()->GetValue() == 0;
    case ptString: return SameText(iNode->AsString()->GetValue(), "false");
    default: return false;
  }
}

std::string JoinPath(const std::string& iPrefix, std::string_view iName)
{
  // The top level gets no leading slash: prefix "" with name audio gives audio, prefix audio with
  // 0 gives audio/0.
  return iPrefix.empty() ? std::string(iName) : iPrefix + "/" + std::string(iName);
}

}  // namespace

std::string DHDControlAPIWebSocketURL(std::string_view iURL)
{
  std::optional<boost::urls::url> url = ParseWithScheme(iURL, "ws");
  if (!url) return std::string(iURL);  // the client reports it
  // Only the exact lowercase http and https are mapped; ws, wss or any other scheme stays as it
  // is.
  if (url->scheme() == "http") url->set_scheme("ws");
  else if (url->scheme() == "https") url->set_scheme("wss");
  // Whatever path was configured is replaced.
  url->set_encoded_path("/api/ws");
  return std::string(url->buffer());
}

std::string DHDControlAPIRestURL(std::string_view iURL, std::string_view iToken)
{
  std::optional<boost::urls::url> url = ParseWithScheme(iURL, "http");
  if (!url) return std::string(iURL);
  if (url->scheme() == "ws") url->set_scheme("http");
  else if (url->scheme() == "wss") url->set_scheme("https");
  url->set_encoded_path("/api/rest/");
  // Any configured query is replaced by the token alone; URLEncode keeps characters such as &
  // inside the one value.
  url->set_encoded_query("token=" + URLEncode(iToken));
  url->remove_fragment();
  return std::string(url->buffer());
}

IPersistentObjectPtr DHDControlAPIAuthMessage(const std::string& iToken)
{
  return NewPersistentObject()->SetString("method", "auth")->SetString("token", iToken);
}

std::vector<IPersistentObjectPtr> DHDControlAPISubscribeMessages(const std::vector<std::string>& iPaths,
                                                                 const std::vector<int64_t>& iExternalLists)
{
  std::vector<IPersistentObjectPtr> messages;
  for (const std::string& path : iPaths) {
    // Empty lines of the subscription list send nothing.
    if (path.empty()) continue;
    // Each path gets a get, whose reply carries the current payload, followed by a subscribe.
    messages.push_back(NewPersistentObject()->SetString("method", "get")->SetString("path", path));
    messages.push_back(NewPersistentObject()->SetString("method", "subscribe")->SetString("path", path));
  }
  for (const int64_t list : iExternalLists) {
    IPersistentObjectPtr payload = NewPersistentObject()->SetString("method", "registerextlist");
    // List numbers go out as JSON numbers, converted to double.
    payload->CreateObject("params")->SetNumber("list", static_cast<double>(list));
    messages.push_back(NewPersistentObject()->SetString("method", "rpc")->SetObject("payload", payload));
  }
  return messages;
}

IPersistentObjectPtr DHDControlAPISetMessage(std::string_view iName, const TParameterValue& iValue)
{
  IPersistentStoragePtr payload = iValue.ToPersistentStorage();
  // A value with no JSON form, such as a trigger, is sent as null.
  if (!payload) payload = NewPersistentNull();  // a trigger carries no value
  IPersistentObjectPtr message =
      NewPersistentObject()->SetString("method", "set")->SetString("path", "/" + std::string(iName));
  message->Add("payload", payload);
  return message;
}

IPersistentObjectPtr DHDControlAPIRpcMessage(std::string_view iPayloadText)
{
  // Parsed before the message is built, so text that is not JSON throws and no message is
  // produced.
  IPersistentStoragePtr payload = ParsePersistentStorage(iPayloadText);
  IPersistentObjectPtr message = NewPersistentObject()->SetString("method", "rpc");
  message->Add("payload", payload);
  return message;
}

void FlattenDHDControlAPIValue(const std::string& iPrefix, const IPersistentStoragePtr& iNode,
                               const TDHDControlAPIUpdateProc& iUpdate)
{
  switch (iNode->GetType()) {
    case ptNumber:
    case ptString:
    case ptBoolean: {
      // A scalar with an empty prefix, such as an update whose payload is a bare 5, has no name
      // and is dropped.
      if (iPrefix.empty()) return;  // a value needs a name
      // Every JSON number becomes a float, integral or not.
      TParameterValue value = iNode->GetType() == ptNumber    ? TParameterValue::FromFloat(iNode->AsNumber()->GetValue())
                              : iNode->GetType() == ptString  ? TParameterValue::FromString(iNode->AsString()->GetValue())
                                                              : TParameterValue::FromBoolean(iNode->AsBoolean()->GetValue());
      iUpdate(iPrefix, value);
      return;
    }
    case ptArray: {
      const IPersistentArrayPtr array = iNode->AsArray();
      for (int i = 0; i < array->GetCount(); ++i)
        FlattenDHDControlAPIValue(JoinPath(iPrefix, std::to_string(i)), array->GetItem(i), iUpdate);
      return;
    }
    case ptObject: {
      const IPersistentObjectPtr object = iNode->AsObject();
      std::vector<std::string> names;
      object->GetNames(names);
      // Members are visited in the order GetNames returns them, and each nested object extends the
      // name by one level.
      for (const std::string& name : names) FlattenDHDControlAPIValue(JoinPath(iPrefix, name), object->GetValue(name), iUpdate);
      return;
    }
    default: return;  // null
  }
}

TDHDControlAPIReceived ReadDHDControlAPIMessage(const IPersistentStoragePtr& iMessage)
{
  TDHDControlAPIReceived result;
  // A missing message or anything other than an object is ignored.
  if (!iMessage || iMessage->GetType() != ptObject) return result;
  const IPersistentObjectPtr message = iMessage->AsObject();
  // A false success wins over any method, so a failed get or set is reported as a failure and
  // yields no values.
  if (const IPersistentStoragePtr success = message->FindValue("success"); success && ReadsFalse(success)) {
    result.Kind = TDHDControlAPIReceived::rkFailed;
    return result;
  }
  const IPersistentStoragePtr method = message->FindValue("method");
  // Without a string method the message is ignored, even when it has a payload.
  if (!method || method->GetType() != ptString) return result;
  const std::string& name = method->AsString()->GetValue();
  const IPersistentStoragePtr payload = message->FindValue("payload");
  // collect sets rkValues even when the payload yields no values, e.g. a payload of null.
  const auto collect = [&](const std::string& iPrefix) {
    result.Kind = TDHDControlAPIReceived::rkValues;
    FlattenDHDControlAPIValue(iPrefix, payload, [&](const std::string& iName, const TParameterValue& iValue) {
      result.Updates.push_back({iName, iValue});
    });
  };
  if (name == "auth") {
    result.Kind = TDHDControlAPIReceived::rkAuthenticated;
  } else if (name == "get") {
    const IPersistentStoragePtr path = message->FindValue("path");
    if (!payload || !path || path->GetType() != ptString) return result;
    const std::string& text = path->AsString()->GetValue();
    if (text.empty() || text[0] != '/') return result;
    // The path's leading slash is dropped: a get of /audio/mixers with payload {"0":{"gain":-3}}
    // gives audio/mixers/0/gain = -3.0.
    collect(text.substr(1));
  } else if (name == "update") {
    // An update is flattened from an empty prefix, so its keys name the parameters directly:
    // {"a":{"b":1}} gives a/b = 1.0.
    if (payload) collect({});
  } else if (name == "rpc") {
    if (!payload) return result;
    result.Kind = TDHDControlAPIReceived::rkRpc;
    // The payload is kept as compact JSON text, whatever its type.
    result.RpcPayload = payload->AsJSon(false, false);
  }
  return result;
}
