#pragma once
// The control protocol of Prodys codecs (ProntoNet and Quantum/IkusNet): pure
// encoding and decoding of its frames and requests, no sockets, no threads.
//
// A frame, the same in both directions:
//
//   offset 0  4 bytes   code, unsigned 32-bit little-endian
//   offset 4  4 bytes   data size in bytes, unsigned 32-bit little-endian
//   offset 8  size      data
//
// Every request gets exactly one response frame, which carries the request's
// code. A command is acknowledged by 8 data bytes: the command's code and 1.
// Texts on the wire are in the Windows code page 1252.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Net/Framing.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// A frame that does not fit the protocol (a size beyond the limit, a text too
// long for its field).
class EProdysProtocolError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr size_t cProdysFrameHeaderSize = 8;
// The largest answer the codecs send is 268 bytes; a size field beyond this
// limit means the stream is out of step (or the peer is no codec).
inline constexpr uint32_t cProdysMaxDataSize = 64 * 1024;

// The unsigned 32-bit little-endian number at iOffset (which must leave 4 bytes).
uint32_t ProdysUInt32(std::string_view iBytes, size_t iOffset);
void AppendProdysUInt32(std::string& ioBytes, uint32_t iValue);

// One request or response.
struct TReceivedPacket {
  uint32_t Code = 0;
  uint32_t DataSize = 0;
  std::string Data;

  // Copies iDataSize bytes from iData.
  static TReceivedPacket Create(uint32_t iCode, uint32_t iDataSize, const void* iData);
  static TReceivedPacket Create(uint32_t iCode, std::string_view iData);

  // "Code: %.2x, Size: %d, Data: %s", the data as upper-case hex bytes separated by blanks.
  std::string ToString() const;
  const char* DataPointer() const { return Data.data(); }
  // 8 data bytes: iCode, then 1.
  bool IsAckForCommand(uint32_t iCode) const;
};

// The whole frame of a packet.
std::string EncodeProdysFrame(const TReceivedPacket& iPacket);

// The frames on a length-prefixed framing: the code leads, the size field
// follows it and counts the data alone, at most cProdysMaxDataSize bytes
// ("Response too large: %u bytes (at most %u)" beyond).
TLengthPrefixOptions ProdysFramingOptions();
// A packet as such a framing's frame (code, then data), and back; a frame
// shorter than its code raises EProdysProtocolError.
std::string ProdysFramedPacket(const TReceivedPacket& iPacket);
TReceivedPacket ProdysPacketOfFrame(std::string_view iFrame);

struct TProdysFrameHeader {
  uint32_t Code = 0;
  uint32_t DataSize = 0;
};
// The 8 header bytes; raises EProdysProtocolError for a data size beyond
// cProdysMaxDataSize.
TProdysFrameHeader DecodeProdysFrameHeader(std::string_view iHeader);

// Takes the first whole frame off the front of ioBuffer; nothing while it is
// incomplete. Raises EProdysProtocolError as DecodeProdysFrameHeader does.
std::optional<TReceivedPacket> TakeProdysFrame(std::string& ioBuffer);

// A NUL-padded text field: the CP1252 bytes of iText, then zero bytes up to
// iFieldSize. A text longer than the field raises EProdysProtocolError (a cut
// text would call somebody else).
std::string ProdysTextField(std::string_view iText, size_t iFieldSize);
// The UTF-8 text of a CP1252 field up to its first zero byte.
std::string ProdysFieldText(std::string_view iField);

// A request whose data is one 32-bit number (a line or a codec index).
TReceivedPacket ProdysNumberRequest(uint32_t iCode, uint32_t iNumber);
// A request whose data is two 32-bit numbers.
TReceivedPacket ProdysNumberPairRequest(uint32_t iCode, uint32_t iFirst, uint32_t iSecond);

// --- ProntoNet ----------------------------------------------------------------

enum _eLineStatus {
  LineStatus_NoPhysicalLine,
  LineStatus_Disconnected,
  LineStatus_Disconnecting,
  LineStatus_Calling,
  LineStatus_ReceivingCall,
  LineStatus_Connected_Called,
  LineStatus_Connected_Received,
  LineStatus_CallRejected,
  LineStatus_NotAvailable,
};

constexpr auto EnumTableOf(_eLineStatus)
{
  return MakeEnumTable<_eLineStatus>("LineStatus_", {
      {.Value = LineStatus_NoPhysicalLine, .Key = "NoPhysicalLine"},
      {.Value = LineStatus_Disconnected, .Key = "Disconnected"},
      {.Value = LineStatus_Disconnecting, .Key = "Disconnecting"},
      {.Value = LineStatus_Calling, .Key = "Calling"},
      {.Value = LineStatus_ReceivingCall, .Key = "ReceivingCall"},
      {.Value = LineStatus_Connected_Called, .Key = "Connected_Called"},
      {.Value = LineStatus_Connected_Received, .Key = "Connected_Received"},
      {.Value = LineStatus_CallRejected, .Key = "CallRejected"},
      {.Value = LineStatus_NotAvailable, .Key = "NotAvailable"},
  });
}

enum _eIPCallType {
  IPCallType_UnicastBidirectional,
  IPCallType_UnicastUnidirectional_Tx,
  IPCallType_Multicast_Tx,
  IPCallType_Multicast_Rx,
  IPCallType_UnicastUnidirectional_Rx,
};

constexpr auto EnumTableOf(_eIPCallType)
{
  return MakeEnumTable<_eIPCallType>("IPCallType_", {
      {.Value = IPCallType_UnicastBidirectional, .Key = "UnicastBidirectional"},
      {.Value = IPCallType_UnicastUnidirectional_Tx, .Key = "UnicastUnidirectional_Tx"},
      {.Value = IPCallType_Multicast_Tx, .Key = "Multicast_Tx"},
      {.Value = IPCallType_Multicast_Rx, .Key = "Multicast_Rx"},
      {.Value = IPCallType_UnicastUnidirectional_Rx, .Key = "UnicastUnidirectional_Rx"},
  });
}

namespace ProntoNet {

enum : uint32_t {
  cmdLogin = 1,
  cmdCall = 102,
  cmdHangup = 103,
  cmdLineStatus = 104,
  cmdCallDetails = 117,
  cmdAnswer = 118,
  cmdCallFromBook = 126,
};

inline constexpr size_t cNumberFieldSize = 32;
inline constexpr size_t cCallDetailsSize = 40;

// "ProntoNet External" and two zero bytes.
TReceivedPacket LoginRequest();
// Line iLine (0-based), the number (at most 32 CP1252 bytes, else
// EProdysProtocolError) and the call type.
TReceivedPacket CallRequest(uint32_t iLine, std::string_view iNumber, uint32_t iCallType);

// The status of an answer of code 104 with 4 data bytes.
std::optional<uint32_t> ParseLineStatus(const TReceivedPacket& iResponse);

struct TCallDetails {
  std::string Number;
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};
// An answer of code 117 with 40 data bytes.
std::optional<TCallDetails> ParseCallDetails(const TReceivedPacket& iResponse);

}  // namespace ProntoNet

// --- IkusNet --------------------------------------------------------------------

enum _eIkusNetLineStatus {
  IkusNetLineStatus_NoPhysicalLine,
  IkusNetLineStatus_Disconnected,
  IkusNetLineStatus_Disconnecting,
  IkusNetLineStatus_Calling,
  IkusNetLineStatus_ReceivingCall,
  IkusNetLineStatus_Connected_Called,
  IkusNetLineStatus_Connected_Received,
  IkusNetLineStatus_NotAvailable,
  IkusNetLineStatus_NegotiatingDhcp,
  IkusNetLineStatus_Reconnecting,
  IkusNetLineStatus_Connected_TestingLine,
  IkusNetLineStatus_Connected_UploadingFile,
  IkusNetLineStatus_Connected_DownloadingFile,
  IkusNetLineStatus_Initializing,
};

constexpr auto EnumTableOf(_eIkusNetLineStatus)
{
  return MakeEnumTable<_eIkusNetLineStatus>("IkusNetLineStatus_", {
      {.Value = IkusNetLineStatus_NoPhysicalLine, .Key = "NoPhysicalLine"},
      {.Value = IkusNetLineStatus_Disconnected, .Key = "Disconnected"},
      {.Value = IkusNetLineStatus_Disconnecting, .Key = "Disconnecting"},
      {.Value = IkusNetLineStatus_Calling, .Key = "Calling"},
      {.Value = IkusNetLineStatus_ReceivingCall, .Key = "ReceivingCall"},
      {.Value = IkusNetLineStatus_Connected_Called, .Key = "Connected_Called"},
      {.Value = IkusNetLineStatus_Connected_Received, .Key = "Connected_Received"},
      {.Value = IkusNetLineStatus_NotAvailable, .Key = "NotAvailable"},
      {.Value = IkusNetLineStatus_NegotiatingDhcp, .Key = "NegotiatingDhcp"},
      {.Value = IkusNetLineStatus_Reconnecting, .Key = "Reconnecting"},
      {.Value = IkusNetLineStatus_Connected_TestingLine, .Key = "Connected_TestingLine"},
      {.Value = IkusNetLineStatus_Connected_UploadingFile, .Key = "Connected_UploadingFile"},
      {.Value = IkusNetLineStatus_Connected_DownloadingFile, .Key = "Connected_DownloadingFile"},
      {.Value = IkusNetLineStatus_Initializing, .Key = "Initializing"},
  });
}

enum _eIkusNetIPCallType {
  IkusNetIPCallType_Invalid,
  IkusNetIPCallType_UnicastBidirectional,
  IkusNetIPCallType_UnicastUnidirectional_Tx,
  IkusNetIPCallType_UnicastUnidirectional_Rx,
  IkusNetIPCallType_Multicast_Tx,
  IkusNetIPCallType_Multicast_Rx,
  IkusNetIPCallType_UnicastBidirectionalAsymmetrical,
};

constexpr auto EnumTableOf(_eIkusNetIPCallType)
{
  return MakeEnumTable<_eIkusNetIPCallType>("IkusNetIPCallType_", {
      {.Value = IkusNetIPCallType_Invalid, .Key = "Invalid"},
      {.Value = IkusNetIPCallType_UnicastBidirectional, .Key = "UnicastBidirectional"},
      {.Value = IkusNetIPCallType_UnicastUnidirectional_Tx, .Key = "UnicastUnidirectional_Tx"},
      {.Value = IkusNetIPCallType_UnicastUnidirectional_Rx, .Key = "UnicastUnidirectional_Rx"},
      {.Value = IkusNetIPCallType_Multicast_Tx, .Key = "Multicast_Tx"},
      {.Value = IkusNetIPCallType_Multicast_Rx, .Key = "Multicast_Rx"},
      {.Value = IkusNetIPCallType_UnicastBidirectionalAsymmetrical, .Key = "UnicastBidirectionalAsymmetrical"},
  });
}

enum _eIkusNetCallContent {
  IkusNetCallContent_Invalid,
  IkusNetCallContent_Audio,
  IkusNetCallContent_Video,
  IkusNetCallContent_AudioVideo,
};

constexpr auto EnumTableOf(_eIkusNetCallContent)
{
  return MakeEnumTable<_eIkusNetCallContent>("IkusNetCallContent_", {
      {.Value = IkusNetCallContent_Invalid, .Key = "Invalid"},
      {.Value = IkusNetCallContent_Audio, .Key = "Audio"},
      {.Value = IkusNetCallContent_Video, .Key = "Video"},
      {.Value = IkusNetCallContent_AudioVideo, .Key = "AudioVideo"},
  });
}

namespace IkusNet {

enum : uint32_t {
  cmdLogin = 1,
  cmdCall = 110,
  cmdHangup = 111,
  cmdLineInfo = 115,
  cmdAnswer = 152,
  cmdCallFromBook = 158,
};

inline constexpr size_t cLineInfoSize = 268;
inline constexpr size_t cCallRequestSize = 524;
inline constexpr size_t cCallAddressOffset = 268;
inline constexpr size_t cCallAddressMaxLength = 32;

// "IkusNet External" and four zero bytes.
TReceivedPacket LoginRequest();
// The wire ID of line iLine (0-based) of codec iCodec (0-based): 1..10 for
// the first codec, 100..109 for the second.
uint32_t LineID(int iCodec, int iLine);
// The 524-byte call request of codec iCodec (0-based); the address at most
// 32 CP1252 bytes, else EProdysProtocolError.
TReceivedPacket CallRequest(uint32_t iCodec, uint32_t iCallContent, uint32_t iCallType, std::string_view iAddress);

struct TLineInfo {
  std::string Address;
  uint32_t Status = 0;
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};
// An answer of code 115 with 268 data bytes.
std::optional<TLineInfo> ParseLineInfo(const TReceivedPacket& iResponse);

}  // namespace IkusNet
