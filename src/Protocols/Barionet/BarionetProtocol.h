#pragma once
// The ASCII protocol of the Barionet I/O device: "statechange,<address>,<value>"
// notifications from the device, "setio,<address>,<value>" commands to it and
// the "io,..." reply listing the device's I/O points. Pure functions over
// text; the connection carries the lines over TCP or UDP.
//
// Device addresses: relay N is N, digital output N is N + 100, digital input
// N is N + 200, analog input N is N + 500; raw N is address N.

#include "Classes/Net/Framing.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum TBarionetIOType { iotAnalogIn, iotDigitalIn, iotAnalogOut, iotDigitalOut, iotIROut, iotRelay, iotTemperature };
inline constexpr int cBarionetIOTypeCount = 7;

// Stored keys of the I/O types, in enum order.
inline constexpr std::array<std::string_view, cBarionetIOTypeCount> cBarionetIOTypeKeys = {
    "AnalogIn", "DigitalIn", "AnalogOut", "DigitalOut", "IROut", "Relay", "Temperature"};

// The number of I/O points of each type on the device.
struct TBarionetIOList {
  std::array<int32_t, cBarionetIOTypeCount> Counts{};

  int32_t& operator[](TBarionetIOType iType) { return Counts[iType]; }
  int32_t operator[](TBarionetIOType iType) const { return Counts[iType]; }
  friend bool operator==(const TBarionetIOList&, const TBarionetIOList&) = default;
};

inline constexpr int cBarionetDigitalOutOffset = 100;
inline constexpr int cBarionetDigitalInOffset = 200;
// The device numbers each kind of I/O point in its own block of 100 addresses,
// so no kind has more points than that.
inline constexpr int cBarionetMaxIOCount = 100;
inline constexpr int cBarionetAnalogInOffset = 500;

struct TBarionetStateChange {
  int32_t Address = 0;
  int32_t Value = 0;
  friend bool operator==(const TBarionetStateChange&, const TBarionetStateChange&) = default;
};

// The notification in iLine: exactly "statechange,<digits>,<digits>" as a
// whole; anything else (and numbers beyond the 32-bit range) is no
// notification.
std::optional<TBarionetStateChange> ParseBarionetStateChange(std::string_view iLine);

struct TBarionetReport {
  std::string Parameter;
  TParameterValue Value;
};

// The parameter values a notification stands for, in reporting order: the
// integer on "raw/<address>", then the relay, digital input or analog input
// the address belongs to when the device has that point (an analog reading is
// 10 bits scaled to 0..5: value * 5.0 / 1024).
std::vector<TBarionetReport> BarionetReports(const TBarionetStateChange& iChange, const TBarionetIOList& iIOList);

// The line handler: the reports of one line from the device (none for a line
// that is no notification).
std::vector<TBarionetReport> BarionetLineReports(std::string_view iLine, const TBarionetIOList& iIOList);

// The device address a write to iParameter goes to: "digital/out/N" and
// "relay/N" within the configured counts, "raw/N" for any N in the 32-bit
// range. Nothing for every other name.
std::optional<int32_t> BarionetWriteAddress(std::string_view iParameter, const TBarionetIOList& iIOList);

// Lines over TCP: the device ends them with CR; LF and CR LF are read as
// well. Commands are written with CR, as 7-bit ASCII.
TLineFramingOptions BarionetLineFramingOptions();

// "setio,<address>,<value>" (without a line end).
std::string BarionetSetIOCommand(int32_t iAddress, int32_t iValue);

// The written value as the device takes it: true 1, false 0, floats
// truncated, as the low 32 bits.
int32_t BarionetCommandValue(const TParameterValue& iValue);

// The counts of an "io,a,b,c,d,e,f,g" reply line (exactly seven fields after
// "io,", in enum order; a field that is no number counts 0). Nothing for a
// line of another shape.
std::optional<TBarionetIOList> ParseBarionetIOListReply(std::string_view iLine);
