// Reads arbitrary bytes as MIDI from a device and as SysEx text from a rule.
// The stream is cut into messages by the status-byte lengths; every message
// decodes to a report with seven-bit data bytes or to nothing, and a report's
// status and data re-encode to the message's own bytes when it is no status
// the output refuses. The same bytes as text parse into SysEx bytes or fail
// with a conversion error.
#include "Classes/Values/GlobalTypes.h"
#include "Protocols/MIDI/MidiProtocol.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::span<const uint8_t> bytes(data, size);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const int length = MidiMessageLength(bytes[pos]);
    const size_t take = length > 0 ? std::min<size_t>(static_cast<size_t>(length), bytes.size() - pos) : 1;
    const std::span<const uint8_t> message = bytes.subspan(pos, take);
    pos += take;
    const std::optional<TMidiShortMessage> report = DecodeMidiMessage(message);
    if (!report) {
      if (length > 0) std::abort();  // every status of a short message is reported
      continue;
    }
    if (report->Data1 > 127 || report->Data2 > 127) std::abort();
    const auto encoded = EncodeMidiShortMessage(report->Status, report->Data1, report->Data2);
    if (!encoded || encoded->size() != static_cast<size_t>(length)) std::abort();
    for (size_t i = 0; i < message.size(); ++i)
      if ((*encoded)[i] != (i == 0 ? message[i] : (message[i] & 0x7F))) std::abort();
  }

  try {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ParseSysExText(text).size() > size / 2) std::abort();
  } catch (const EConnectionError&) {
  }
  return 0;
}
