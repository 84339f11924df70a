// An MQTT message as the connections read it: topic and payload (split at the
// first NUL byte) become a parameter name and a string value through the text
// repair, the bridge's set prefix is cut off, and the topic checks never
// accept what a broker would refuse.
#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Protocols/MQTT/MQTTConnection.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const auto parts = fuzzinput::Split(fuzzinput::Text(data, size), 2);
  const std::string_view topic = parts[0];
  const std::string_view payload = parts[1];

  const std::string name = Utf8Sanitize(topic);
  fuzzinput::RequireRepaired(name);
  const TParameterValue value = TParameterValue::FromString(Utf8Sanitize(payload));
  fuzzinput::RequireRepaired(value.ToString());

  const std::string prefix = "ordalink/set/";
  if (topic.size() >= prefix.size() && topic.compare(0, prefix.size(), prefix) == 0)
    fuzzinput::RequireRepaired(Utf8Sanitize(topic.substr(prefix.size())));

  // A topic fit to publish to is a valid filter as well, and neither holds
  // wildcards in the wrong places or bad UTF-8.
  const bool publishable = IsPublishableTopic(topic);
  const bool subscribable = IsSubscribableFilter(topic);
  if (publishable && !subscribable) std::abort();
  if (publishable && topic.find_first_of("+#") != std::string_view::npos) std::abort();
  if (subscribable && Utf8Sanitize(topic) != topic) std::abort();

  (void)TMQTTConnectionConfigData::TopicList({std::string(topic), std::string(payload)});
  return 0;
}
