/*
 * Runs a K8055 board as parameters. The settings add the card address and the poll interval, and
 * the parameter list is fixed. DoStart opens the board and starts a periodic Poll, which turns
 * input changes into parameter updates and link state. DoSetParameter passes writes to the output
 * setters of the board that DoStart opened. DoStop ends the poll task before the board is
 * released.
 */
#include "Protocols/HID/K8055Connection.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>

const TSettingsTable& TK8055ConnectionConfigData::SettingsTable()
{
  using T = TK8055ConnectionConfigData;
  // Both settings are appended to the base connection's table, with the limits 0..3 and 1..3600000
  // ms.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("CardAddress", &T::CardAddress, int32_t(0))
          .Limits(0, 3)
          .Caption("Card Address (0-3):")
          .Group("K8055 Settings"),
      Setting("PollInterval", &T::PollInterval, int32_t(50))
          .Limits(1, 3600000)
          .Caption("Poll interval (milliseconds):")
          .Group("K8055 Settings"),
  });
  return cTable;
}

void TK8055ConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const auto boolean = TParameterValueDefinition::NewBoolean();
  const auto integer = TParameterValueDefinition::NewInteger();
  for (int n = 1; n <= 5; ++n)
    iAdd(TParameterInfo::Create(fmt::sprintf("digital/in/%d", n), fmt::sprintf("Digital Input %d", n), "", boolean,
                                paRead));
  for (int n = 1; n <= 8; ++n)
    iAdd(TParameterInfo::Create(fmt::sprintf("digital/out/%d", n), fmt::sprintf("Digital Out %d", n), "", boolean,
                                paWrite));
  iAdd(TParameterInfo::Create("digital/out/all", "All Digital Out", "", boolean, paWrite));
  for (int n = 1; n <= 2; ++n)
    iAdd(TParameterInfo::Create(fmt::sprintf("analog/in/%d", n), fmt::sprintf("Analog Input %d", n), "", integer,
                                paRead));
  for (int n = 1; n <= 2; ++n)
    iAdd(TParameterInfo::Create(fmt::sprintf("analog/out/%d", n), fmt::sprintf("Analog Output %d", n), "", integer,
                                paWrite));
  iAdd(TParameterInfo::Create("analog/out/all", "All Analog Out", "", integer, paWrite));
}

TK8055Connection::~TK8055Connection() = default;

void TK8055Connection::DoStart()
{
  // The base start runs first; if the board cannot be opened, the HID error is logged and the
  // start ends with an exception.
  TConnectionOf::DoStart();
  const int address = ConfigData().CardAddress;
  try {
    fBoard = std::make_unique<TK8055Board>(address);
  } catch (const EHIDError& e) {
    Log(llError, e.what());
    throw std::runtime_error(fmt::sprintf("OpenDevice(%d): %d", address, -1));
  }
  // The poll period comes from PollInterval, with 1 ms as the floor.
  fPollTimer = SchedulePeriodic(static_cast<uint32_t>(std::max(ConfigData().PollInterval, 1)),
                                              [this] { Poll(); }, "PollTimer " + fConnectionID);
}

void TK8055Connection::DoStop()
{
  TConnectionOf::DoStop();
  // The timer is released before the board, so that no Poll runs on a released board.
  fPollTimer.reset();
  fBoard.reset();
}

void TK8055Connection::Poll()
{
  if (!fBoard) return;
  TK8055Inputs inputs;
  try {
    // Waits up to the link-check interval for a fresh packet when none is queued.
    inputs = fBoard->ReadInputs(static_cast<int>(fContext.Timings.LinkCheckInterval.count()));
  } catch (const std::exception& e) {
    // Only the first failure in a row is logged, but the state drops on every failure.
    if (!fPollFailing) LogFmt(llError, "Read error: %s", e.what());
    fPollFailing = true;
    SetState(cssNotConnected);
    return;
  }
  fPollFailing = false;
  SetState(cssConnected);
  // Only changed values are sent. The last values start at false and 0, so the first poll reports
  // just the inputs that are on or nonzero.
  for (int i = 0; i < 5; ++i) {
    const bool on = (inputs.Digital & (1u << i)) != 0;
    if (on == fLastDigitalIn[i]) continue;
    fLastDigitalIn[i] = on;
    UpdateParameter(fmt::sprintf("digital/in/%d", i + 1), TParameterValue::FromBoolean(on), true);
  }
  if (inputs.Analog1 != fLastAnalogIn1) {
    fLastAnalogIn1 = inputs.Analog1;
    UpdateParameter("analog/in/1", TParameterValue::FromInteger(fLastAnalogIn1), true);
  }
  if (inputs.Analog2 != fLastAnalogIn2) {
    fLastAnalogIn2 = inputs.Analog2;
    UpdateParameter("analog/in/2", TParameterValue::FromInteger(fLastAnalogIn2), true);
  }
}

void TK8055Connection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cDigitalOut("digital/out/(\\d)");
  static const TWritePattern cAnalogOut("analog/out/(\\d)");
  const TParameterValue& value = ioInfo.Value;
  // An analog value: fully on or off for a Boolean, else 0..255.
  const auto analogValue = [&](uint8_t& oValue) {
    if (value.ValueType == pvtBoolean) {
      oValue = value.BooleanValue ? 255 : 0;
      return true;
    }
    // A number outside 0..255 leaves the write unhandled: 300 is refused, while true gives 255.
    const auto number = static_cast<int32_t>(value.ToInteger());
    if (number < 0 || number > 255) return false;
    oValue = static_cast<uint8_t>(number);
    return true;
  };

  TRegexMatch match;
  uint8_t analog = 0;
  if (ioInfo.Parameter == "digital/out/all") {
    fBoard->SetAllDigital(value.ToBoolean());
  } else if (ioInfo.Matches(cDigitalOut, match)) {
    // The pattern takes one digit, so "digital/out/9" and "digital/out/0" reach the range check
    // and stay unhandled.
    const int channel = match.Groups[1][0] - '0';
    if (channel < 1 || channel > 8) return;
    fBoard->SetDigitalChannel(channel, value.ToBoolean());
  } else if (ioInfo.Parameter == "analog/out/all") {
    if (!analogValue(analog)) return;
    fBoard->SetAllAnalog(analog, analog);
  } else if (ioInfo.Matches(cAnalogOut, match)) {
    const int channel = match.Groups[1][0] - '0';
    if (channel < 1 || channel > 2 || !analogValue(analog)) return;
    fBoard->SetAnalogChannel(channel, analog);
  } else {
    return;
  }
  // Only writes that reached the board are marked handled and echoed.
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
