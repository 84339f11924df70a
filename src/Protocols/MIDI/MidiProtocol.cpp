/*
 * Converts MIDI short messages between raw bytes and status/data values, and SysEx text to bytes
 * and back. MidiMessageLength is the shared table: decoding and encoding both refuse a status for
 * which it returns 0 (data bytes, F0, F7), and encoding uses its length to drop the data bytes the
 * status has no room for.
 */
#include "Protocols/MIDI/MidiProtocol.h"

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Text/Hex.h"

#include <fmt/format.h>

int MidiMessageLength(uint8_t iStatus)
{
  if (iStatus < 0x80) return 0;
  if (iStatus < 0xF0) {
    // Channel messages are told apart by the high nibble alone, so 0xC3 gives kind 0xC0 and length
    // 2.
    const uint8_t kind = iStatus & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
  }
  switch (iStatus) {
    case 0xF0:  // SysEx start
    case 0xF7:  // SysEx end
      return 0;
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 2;
    case 0xF2:  // song position
      return 3;
    default:  // tune request, undefined system bytes, real-time bytes
      return 1;
  }
}

std::optional<TMidiShortMessage> DecodeMidiMessage(std::span<const uint8_t> iMessage)
{
  if (iMessage.empty() || MidiMessageLength(iMessage[0]) == 0) return std::nullopt;
  TMidiShortMessage result;
  result.Status = iMessage[0];
  // The mask keeps each data field in 0..127 even when the byte read there has its high bit set.
  if (iMessage.size() > 1) result.Data1 = iMessage[1] & 0x7F;
  if (iMessage.size() > 2) result.Data2 = iMessage[2] & 0x7F;
  return result;
}

std::optional<std::vector<uint8_t>> EncodeMidiShortMessage(int64_t iStatus, int64_t iData1, int64_t iValue)
{
  if (iStatus < 0x80 || iStatus > 0xFF) return std::nullopt;
  if (iData1 < 0 || iData1 > 0x7F || iValue < 0 || iValue > 0x7F) return std::nullopt;
  const int length = MidiMessageLength(static_cast<uint8_t>(iStatus));
  if (length == 0) return std::nullopt;
  std::vector<uint8_t> bytes{static_cast<uint8_t>(iStatus), static_cast<uint8_t>(iData1),
                             static_cast<uint8_t>(iValue)};
  // Status 0xC0, data1 5, value 9 gives {C0 05 09}, cut to {C0 05}: the value is not sent.
  bytes.resize(static_cast<size_t>(length));
  return bytes;
}

std::string MidiParameterName(int iStatus, int iData1)
{
  return fmt::format("{}/{}", iStatus, iData1);
}

std::vector<uint8_t> ParseSysExText(std::string_view iText)
{
  std::string digits;
  digits.reserve(iText.size());
  for (char c : iText)
    if (c != ' ') digits += c;
  std::vector<uint8_t> result;
  result.reserve(digits.size() / 2);
  // The i + 1 bound skips an odd last digit, so "F0 7" yields only F0.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = HexDigitValue(digits[i]);
    const int low = HexDigitValue(digits[i + 1]);
    if (high < 0 || low < 0)
      throw EConnectionError(fmt::format("'{}' is not a valid hexadecimal byte", digits.substr(i, 2)));
    result.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return result;
}

std::string MidiBytesToText(std::span<const uint8_t> iBytes)
{
  return HexBytesText(iBytes);
}
