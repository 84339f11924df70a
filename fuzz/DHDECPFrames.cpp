// Reads arbitrary bytes as a DHD console's ECP stream: 16-byte frames, the
// last partial one dropped. Each frame reads back as the same bytes where
// they count (the length byte, the ID and the data within the length); an
// accepted frame turns into updates of parameter names the type declares or
// publishes, every value of a known kind, on a configuration that has channel
// logic bases, a meter of every mode and stereo and surround routing.
#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDECPConnection.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const TDHDECPConnectionConfigData& Config()
{
  static const std::unique_ptr<TDHDECPConnectionConfigData> cConfig = [] {
    auto config = std::make_unique<TDHDECPConnectionConfigData>();
    config->SetConfig(ParsePersistentStorage(
                          R"({"ID":"fuzz","Channels":{"1":{"LogicBase":1},"250":{"LogicBase":4094}},)"
                          R"("Metering":{"1":{"Mode":"StereoC"},"2":{"Mode":"Mono"},"3":{"Mode":"Loudness"}},)"
                          R"("Routing":[{"AudioID":"00408000"},{"AudioID":"00808010"},{"AudioID":"00400008"},)"
                          R"({"AudioID":"00000001"}]})")
                          ->AsObject());
    return config;
  }();
  return *cConfig;
}

bool KnownName(const std::string& iName)
{
  for (const char* prefix : {"logic/", "channel/", "mixer/", "metering/", "routing/"})
    if (iName.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  TDHDECPMessages messages(Config());
  for (size_t pos = 0; pos + cDHDECPFrameSize <= stream.size(); pos += cDHDECPFrameSize) {
    const std::string_view bytes = stream.substr(pos, cDHDECPFrameSize);
    const TDHDECPFrame frame = ECPFrameFromBytes(bytes);
    const std::string again = ECPFrameToBytes(frame);
    if (again.size() != cDHDECPFrameSize || again.substr(0, 1) != bytes.substr(0, 1) ||
        again.substr(2, 4) != bytes.substr(2, 4))
      std::abort();
    if (frame.DataLength <= cDHDECPMaxData && again.substr(6, frame.DataLength) != bytes.substr(6, frame.DataLength))
      std::abort();
    if (ECPFrameToString(frame).size() != 8 + 3 * std::min<size_t>(frame.DataLength, cDHDECPMaxData)) std::abort();
    if (!IsAcceptedECPFrame(frame, TECPDirection::FromConsole)) continue;
    std::optional<int> reportedLogic;
    for (const TDHDECPUpdate& update : messages.Receive(frame, reportedLogic)) {
      if (!KnownName(update.Parameter) || !update.Value.IsSet) std::abort();
      if (update.Value.ValueType == pvtFloat && update.Value.FloatValue != update.Value.FloatValue) std::abort();
    }
    if (reportedLogic && (*reportedLogic < 0 || *reportedLogic > 0xFFFF)) std::abort();
  }
  return 0;
}
