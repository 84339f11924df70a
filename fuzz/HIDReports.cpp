// Reads arbitrary bytes as input reports of the USB boards. The first byte
// picks the IOWarrior board and the K8055 address; the rest is split into
// reports at every 0xA5 byte. An IOWarrior report is taken only at the board's
// length and reports only the board's pins, each change once; a K8055 packet
// is taken only at 8 bytes and gives inputs 1..5 only. A Stream Deck key
// report gives one state per key exactly when it is long enough.
#include "Protocols/HID/IOWarriorProtocol.h"
#include "Protocols/HID/K8055Protocol.h"
#include "Protocols/StreamDeck/StreamDeckProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  static constexpr int kProducts[] = {0x1500, 0x1501, 0x1503, 0x1502};
  TIOWarriorPins pins(IOWarriorPinCount(kProducts[data[0] & 3]));
  const int address = (data[0] >> 2) & 3;
  for (int pin = 0; pin < pins.PinCount(); pin += 3) pins.SetDriven(pin / 8, pin % 8, (data[0] & 0x10) != 0);

  std::vector<uint8_t> report;
  auto take = [&] {
    std::vector<TIOWarriorPins::TChange> changes;
    const bool taken = pins.TakeInputReport(report, changes);
    if (taken != (report.size() == size_t(pins.PortCount()))) std::abort();
    for (const auto& change : changes)
      if (!pins.HasPin(change.Port, change.Pin) || pins.IsDriven(change.Port, change.Pin)) std::abort();
    std::vector<TIOWarriorPins::TChange> again;
    if (taken && (!pins.TakeInputReport(report, again) || !again.empty())) std::abort();
    if (const auto inputs = ParseK8055InputPacket(report, address)) {
      if (report.size() != cK8055PacketSize || (inputs->Digital & ~0x1F)) std::abort();
    }
    for (TStreamDeckModel id : {sdmV1, sdmV2, sdmMini, sdmXL}) {
      const TStreamDeckModelInfo& model = *StreamDeckModelInfo(id);
      const auto states = ParseStreamDeckKeyReport(model, report);
      const size_t needed = size_t(model.KeyCount) + (model.Generation == 1 ? 1 : 4);
      if (states.has_value() != (report.size() >= needed)) std::abort();
      if (states && states->size() != size_t(model.KeyCount)) std::abort();
    }
    report.clear();
  };
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0xA5) take();
    else report.push_back(data[i]);
  }
  take();
  return 0;
}
