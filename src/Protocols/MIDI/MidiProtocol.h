#pragma once
// The bytes of MIDI messages as the MIDI connections exchange them: pure
// functions, no ports, no threads.
//
// Parameters are named "status/data1" with both numbers in decimal (status
// including the channel, e.g. "144/60" for note 60 on channel 1); the value
// is the second data byte.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The length of a whole message that begins with iStatus, by the MIDI
// status-byte table: 3 for note, key pressure, control change, pitch bend
// and song position; 2 for program change, channel pressure, time code and
// song select; 1 for tune request and the real-time bytes. 0 where the byte
// starts no short message: a data byte (below 128) and the SysEx bytes F0/F7.
int MidiMessageLength(uint8_t iStatus);

struct TMidiShortMessage {
  uint8_t Status = 0;
  uint8_t Data1 = 0;  // 0..127
  uint8_t Data2 = 0;  // 0..127
  friend bool operator==(const TMidiShortMessage&, const TMidiShortMessage&) = default;
};

// One received message as the input reports it: the first byte as status,
// the next two masked to seven bits, 0 for bytes the message does not have.
// Nothing for an empty message, one that starts with a data byte, and SysEx.
std::optional<TMidiShortMessage> DecodeMidiMessage(std::span<const uint8_t> iMessage);

// The bytes of a write of iValue to "iStatus/iData1": as many bytes as the
// status takes (a data byte the message has no room for is not sent). Nothing
// when the status is no status byte of a short message (below 128, F0, F7,
// above 255) or a data byte or the value lies outside 0..127: such a write is
// refused, never sent with its high bit cut off or turned into a status.
std::optional<std::vector<uint8_t>> EncodeMidiShortMessage(int64_t iStatus, int64_t iData1, int64_t iValue);

// The parameter name of a status and first data byte: "%d/%d".
std::string MidiParameterName(int iStatus, int iData1);

// A SysEx write's text as bytes: blanks are removed, then every pair of
// hexadecimal digits from the start is one byte (an odd last digit is
// ignored). The bytes are taken as they are: no framing is added or checked.
// A pair that is not hexadecimal raises EConnectionError
// "'%s' is not a valid hexadecimal byte".
std::vector<uint8_t> ParseSysExText(std::string_view iText);

// Bytes as upper-case hexadecimal pairs separated by blanks ("F0 7E F7"),
// for log lines.
std::string MidiBytesToText(std::span<const uint8_t> iBytes);
