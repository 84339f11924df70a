/*
 * Keeps the bookkeeping for an IOWarrior's pins. The pin count sets the port count, and input
 * reports are compared bit by bit with the last reported states. The driven mask both hides driven
 * pins from input and forms the output bytes.
 */
#include "Protocols/HID/IOWarriorProtocol.h"

int IOWarriorPinCount(int iProductID)
{
  switch (iProductID) {
    case 0x1500: return 32;
    case 0x1501: return 16;
    case 0x1503: return 50;
    default: return 0;
  }
}

// Every pin starts as last reported false and released, so a first report lists only the pins that
// are already low.
TIOWarriorPins::TIOWarriorPins(int iPinCount)
    : fPinCount(iPinCount), fLastInput(size_t(PortCount()), 0), fDriven(std::make_unique<std::atomic<uint8_t>[]>(size_t(PortCount())))
{
}

bool TIOWarriorPins::HasPin(int iPort, int iPin) const
{
  // For 50 pins (7 ports), port 6 has only pins 0 and 1, since 6*8+2 reaches the count.
  return iPort >= 0 && iPort < PortCount() && iPin >= 0 && iPin < 8 && iPort * 8 + iPin < fPinCount;
}

bool TIOWarriorPins::TakeInputReport(const std::vector<uint8_t>& iReport, std::vector<TChange>& oChanges)
{
  if (iReport.size() != size_t(PortCount())) return false;
  for (int port = 0; port < PortCount(); ++port) {
    for (int pin = 0; pin < 8 && port * 8 + pin < fPinCount; ++pin) {
      const uint8_t bit = uint8_t(1u << pin);
      if (fDriven[port].load() & bit) continue;
      const bool state = (iReport[port] & bit) == 0;
      if (state == ((fLastInput[port] & bit) != 0)) continue;
      fLastInput[port] = state ? uint8_t(fLastInput[port] | bit) : uint8_t(fLastInput[port] & ~bit);
      oChanges.push_back({port, pin, state});
    }
  }
  return true;
}

void TIOWarriorPins::SetDriven(int iPort, int iPin, bool iDriven)
{
  const uint8_t bit = uint8_t(1u << iPin);
  if (iDriven)
    fDriven[iPort].fetch_or(bit);
  else
    fDriven[iPort].fetch_and(uint8_t(~bit));
}

bool TIOWarriorPins::IsDriven(int iPort, int iPin) const
{
  return (fDriven[iPort].load() & (1u << iPin)) != 0;
}

std::vector<uint8_t> TIOWarriorPins::OutputPorts() const
{
  std::vector<uint8_t> ports(static_cast<size_t>(PortCount()));
  // A driven mask of 0x05 on a port gives 0xFA: pins 0 and 2 pulled low, the rest high.
  for (size_t i = 0; i < ports.size(); ++i) ports[i] = uint8_t(~fDriven[i].load());
  return ports;
}
