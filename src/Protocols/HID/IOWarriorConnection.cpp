/*
 * Maps each pin of an IOWarrior board to a Boolean parameter. The config data lists one parameter
 * per pin, taking the count from the product ID. The connection opens the board's pin interface
 * and turns each input report into parameter updates through fPins. A pin write marks that pin as
 * driven and sends the whole output report. The report handler and the write path share only
 * fPins, whose driven flags are atomic.
 */
#include "Protocols/HID/IOWarriorConnection.h"

#include <fmt/printf.h>

void TIOWarriorConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Index 13 becomes "pin/1/5" and "Port 1 Pin 5"; an unknown product has 0 pins and so lists no
  // parameters.
  for (int index = 0; index < GetPinCount(); ++index)
    iAdd(TParameterInfo::Create(fmt::sprintf("pin/%d/%d", index / 8, index % 8),
                                fmt::sprintf("Port %d Pin %d", index / 8, index % 8), "",
                                TParameterValueDefinition::NewBoolean(), paReadWrite));
}

TIOWarriorConnection::TIOWarriorConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData), fPins(ConfigData().GetPinCount())
{
}

std::unique_ptr<IHIDDeviceHandle> TIOWarriorConnection::OpenDeviceHandle()
{
  const TIOWarriorConnectionConfigData& config = ConfigData();
  // A configured path is opened as it is, without the search below.
  if (!config.Path.empty()) return TConnectionOf::OpenDeviceHandle();
  // The boards show two interfaces with the same IDs; the pins are on
  // interface 0, the special-mode functions on interface 1, and the library
  // would open whichever it lists first.
  for (const THIDDeviceInfo& device :
       EnumerateHIDDevices(static_cast<uint16_t>(config.VendorID), static_cast<uint16_t>(config.ProductID))) {
    if (device.InterfaceNumber != 0) continue;
    // With a serial set, interface 0 of any other board is passed over.
    if (!config.Serial.empty() && device.SerialNumber != config.Serial) continue;
    return OpenHIDDevicePath(device.Path);
  }
  // No interface 0 listed: the library's own choice.
  return TConnectionOf::OpenDeviceHandle();
}

void TIOWarriorConnection::DoReportReceived(const THIDBytes& iReport)
{
  const std::string hex = HIDBytesToHex(iReport);
  Log(llDebug, hex);
  std::vector<TIOWarriorPins::TChange> changes;
  if (!fPins.TakeInputReport(iReport, changes)) {
    LogFmt(llWarning, "Invalid report length: %s", hex);
    return;
  }
  for (const TIOWarriorPins::TChange& change : changes)
    UpdateParameter(fmt::sprintf("pin/%d/%d", change.Port, change.Pin), TParameterValue::FromBoolean(change.State),
                    true);
}

void TIOWarriorConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cPin("pin/(\\d+)/(\\d+)");
  TRegexMatch match;
  if (!ioInfo.Matches(cPin, match)) return;
  int32_t port = 0, pin = 0;
  // A name that is not a number, or that names no pin of this board, leaves the write unhandled.
  if (!TryTextToInt32(match.Groups[1], port) || !TryTextToInt32(match.Groups[2], pin)) return;
  if (!fPins.HasPin(port, pin)) return;
  fPins.SetDriven(port, pin, ioInfo.Value.ToBoolean());
  // Report ID 0 and every port byte go out, because one output report sets all pins at once;
  // driven pins go out as cleared bits.
  Device()->WriteReport(0, fPins.OutputPorts());
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
