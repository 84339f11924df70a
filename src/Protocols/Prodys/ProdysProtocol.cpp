/*
 * Builds and parses Prodys control frames as plain byte strings, with no I/O. ProdysUInt32 and
 * AppendProdysUInt32 are the little-endian primitives that the other functions use.
 * EncodeProdysFrame and TakeProdysFrame write and cut the 8-byte code-and-size frames, while
 * ProdysFramedPacket and ProdysPacketOfFrame handle the size-less form that ProdysFramingOptions
 * describes. The request builders and parsers lay fixed-size ProntoNet and IkusNet records over
 * TReceivedPacket data, and a parser returns nullopt unless both the code and the exact data size
 * match.
 */
#include "Protocols/Prodys/ProdysProtocol.h"

#include "Classes/Text/Charset.h"
#include "Classes/Text/Hex.h"
#include "Classes/Text/Utf8.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>

uint32_t ProdysUInt32(std::string_view iBytes, size_t iOffset)
{
  // The first test keeps the subtraction from wrapping: with 6 bytes and offset 8, 6 - 8 as size_t
  // would be huge and would pass the second test.
  if (iOffset > iBytes.size() || iBytes.size() - iOffset < 4)
    throw EProdysProtocolError("Field beyond the end of the data");
  const auto byte = [&](size_t i) { return uint32_t(static_cast<unsigned char>(iBytes[iOffset + i])); };
  // Little-endian: the bytes 01 02 00 00 give 0x0201, which is 513.
  return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

void AppendProdysUInt32(std::string& ioBytes, uint32_t iValue)
{
  for (int shift = 0; shift < 32; shift += 8) ioBytes.push_back(static_cast<char>((iValue >> shift) & 0xFF));
}

TReceivedPacket TReceivedPacket::Create(uint32_t iCode, uint32_t iDataSize, const void* iData)
{
  return Create(iCode, std::string_view(static_cast<const char*>(iData), iDataSize));
}

TReceivedPacket TReceivedPacket::Create(uint32_t iCode, std::string_view iData)
{
  TReceivedPacket packet;
  packet.Code = iCode;
  packet.DataSize = static_cast<uint32_t>(iData.size());
  packet.Data = std::string(iData);
  return packet;
}

std::string TReceivedPacket::ToString() const
{
  return fmt::sprintf("Code: %.2x, Size: %d, Data: %s", Code, DataSize, HexBytesText(Data));
}

bool TReceivedPacket::IsAckForCommand(uint32_t iCode) const
{
  // Exactly 8 bytes are required, so a longer reply that begins with the code and 1 does not count
  // as an acknowledgement.
  return Data.size() == 8 && ProdysUInt32(Data, 0) == iCode && ProdysUInt32(Data, 4) == 1;
}

std::string EncodeProdysFrame(const TReceivedPacket& iPacket)
{
  std::string frame;
  frame.reserve(cProdysFrameHeaderSize + iPacket.Data.size());
  AppendProdysUInt32(frame, iPacket.Code);
  // The size field comes from Data.size(), not from the DataSize member, so the wire always
  // matches the bytes that follow.
  AppendProdysUInt32(frame, static_cast<uint32_t>(iPacket.Data.size()));
  frame += iPacket.Data;
  return frame;
}

namespace {

// Uses {} placeholders because it goes both to fmt::format here and into the framing options
// below.
constexpr std::string_view cOversizeText = "Response too large: {} bytes (at most {})";

}  // namespace

TProdysFrameHeader DecodeProdysFrameHeader(std::string_view iHeader)
{
  if (iHeader.size() != cProdysFrameHeaderSize) throw EProdysProtocolError("Incomplete frame header");
  const TProdysFrameHeader header{ProdysUInt32(iHeader, 0), ProdysUInt32(iHeader, 4)};
  // Rejecting an oversize field here stops TakeProdysFrame from waiting for, and buffering, up to
  // 4 GiB of a stream that is out of step.
  if (header.DataSize > cProdysMaxDataSize)
    throw EProdysProtocolError(fmt::format(fmt::runtime(cOversizeText), header.DataSize, cProdysMaxDataSize));
  return header;
}

TLengthPrefixOptions ProdysFramingOptions()
{
  // Describes the same layout as the 8-byte header: 4 leading code bytes, then a 4-byte
  // little-endian size that counts the data alone.
  return {.FieldSize = 4,
          .BigEndian = false,
          .SizeIncludesHeader = false,
          .MaxPayload = cProdysMaxDataSize,
          .LeadingBytes = 4,
          .OversizeText = cOversizeText};
}

std::string ProdysFramedPacket(const TReceivedPacket& iPacket)
{
  std::string frame;
  frame.reserve(4 + iPacket.Data.size());
  AppendProdysUInt32(frame, iPacket.Code);
  // There is no size field here, unlike in EncodeProdysFrame: the frame is the code followed by
  // the data.
  return frame += iPacket.Data;
}

TReceivedPacket ProdysPacketOfFrame(std::string_view iFrame)
{
  // A frame shorter than 4 bytes makes ProdysUInt32 throw EProdysProtocolError. The std::min keeps
  // substr from throwing std::out_of_range instead if it is evaluated first.
  return TReceivedPacket::Create(ProdysUInt32(iFrame, 0), iFrame.substr(std::min<size_t>(4, iFrame.size())));
}

std::optional<TReceivedPacket> TakeProdysFrame(std::string& ioBuffer)
{
  if (ioBuffer.size() < cProdysFrameHeaderSize) return std::nullopt;
  const TProdysFrameHeader header =
      DecodeProdysFrameHeader(std::string_view(ioBuffer).substr(0, cProdysFrameHeaderSize));
  // Example: with 10 bytes buffered and a header size of 4, 10 - 8 = 2 < 4 gives nullopt and
  // leaves the buffer as it is. At 12 bytes the packet takes bytes 8..11 and all 12 are erased. A
  // header that fails to decode throws with the buffer untouched.
  if (ioBuffer.size() - cProdysFrameHeaderSize < header.DataSize) return std::nullopt;
  TReceivedPacket packet =
      TReceivedPacket::Create(header.Code, std::string_view(ioBuffer).substr(cProdysFrameHeaderSize, header.DataSize));
  ioBuffer.erase(0, cProdysFrameHeaderSize + header.DataSize);
  return packet;
}

std::string ProdysTextField(std::string_view iText, size_t iFieldSize)
{
  std::string field = Utf8ToCp1252(iText);
  // The limit counts the converted CP1252 bytes, not the UTF-8 input. The text is sanitized before
  // it goes into the message.
  if (field.size() > iFieldSize)
    throw EProdysProtocolError(
        fmt::sprintf("\"%s\" is longer than %d characters", Utf8Sanitize(iText), int(iFieldSize)));
  // A text of exactly iFieldSize bytes gets no zero terminator, and ProdysFieldText copes with
  // that.
  field.resize(iFieldSize, '\0');
  return field;
}

std::string ProdysFieldText(std::string_view iField)
{
  // When there is no zero byte, find returns npos and the whole field is taken.
  return Cp1252ToUtf8(iField.substr(0, iField.find('\0')));
}

TReceivedPacket ProdysNumberRequest(uint32_t iCode, uint32_t iNumber)
{
  std::string data;
  AppendProdysUInt32(data, iNumber);
  return TReceivedPacket::Create(iCode, data);
}

TReceivedPacket ProdysNumberPairRequest(uint32_t iCode, uint32_t iFirst, uint32_t iSecond)
{
  std::string data;
  AppendProdysUInt32(data, iFirst);
  AppendProdysUInt32(data, iSecond);
  return TReceivedPacket::Create(iCode, data);
}

namespace ProntoNet {

TReceivedPacket LoginRequest()
{
  // The explicit length of 20 makes the two trailing zeros part of the data: 18 text bytes plus 2.
  return TReceivedPacket::Create(cmdLogin, std::string_view("ProntoNet External\0\0", 20));
}

TReceivedPacket CallRequest(uint32_t iLine, std::string_view iNumber, uint32_t iCallType)
{
  std::string data;
  AppendProdysUInt32(data, iLine);
  // The data is 40 bytes: the line at 0, the 32-byte number field at 4 and the call type at 36.
  data += ProdysTextField(iNumber, cNumberFieldSize);
  AppendProdysUInt32(data, iCallType);
  return TReceivedPacket::Create(cmdCall, data);
}

std::optional<uint32_t> ParseLineStatus(const TReceivedPacket& iResponse)
{
  if (iResponse.Code != cmdLineStatus || iResponse.Data.size() != 4) return std::nullopt;
  return ProdysUInt32(iResponse.Data, 0);
}

std::optional<TCallDetails> ParseCallDetails(const TReceivedPacket& iResponse)
{
  if (iResponse.Code != cmdCallDetails || iResponse.Data.size() != cCallDetailsSize) return std::nullopt;
  const std::string_view data = iResponse.Data;
  // The size check above guarantees these reads: the number in bytes 0..31 and the codes at 32 and
  // 36.
  return TCallDetails{ProdysFieldText(data.substr(0, cNumberFieldSize)), ProdysUInt32(data, 32),
                      ProdysUInt32(data, 36)};
}

}  // namespace ProntoNet

namespace IkusNet {

TReceivedPacket LoginRequest()
{
  // 16 text bytes plus four zeros, again 20 in all.
  return TReceivedPacket::Create(cmdLogin, std::string_view("IkusNet External\0\0\0\0", 20));
}

uint32_t LineID(int iCodec, int iLine)
{
  return iCodec == 0 ? uint32_t(iLine + 1) : uint32_t(iLine + 100);
}

TReceivedPacket CallRequest(uint32_t iCodec, uint32_t iCallContent, uint32_t iCallType, std::string_view iAddress)
{
  std::string data;
  data.reserve(cCallRequestSize);
  AppendProdysUInt32(data, iCodec);
  AppendProdysUInt32(data, iCallContent);
  AppendProdysUInt32(data, iCallType);
  // Zero-pads bytes 12..267 so the address starts at 268. Its 32 bytes end at 300, and zeros fill
  // the rest up to 524.
  data.resize(cCallAddressOffset, '\0');
  data += ProdysTextField(iAddress, cCallAddressMaxLength);
  data.resize(cCallRequestSize, '\0');
  return TReceivedPacket::Create(cmdCall, data);
}

std::optional<TLineInfo> ParseLineInfo(const TReceivedPacket& iResponse)
{
  if (iResponse.Code != cmdLineInfo || iResponse.Data.size() != cLineInfoSize) return std::nullopt;
  const std::string_view data = iResponse.Data;
  // A 256-byte address field comes first, then the status at 256, the disconnection code at 260
  // and the call type at 264.
  return TLineInfo{ProdysFieldText(data.substr(0, 256)), ProdysUInt32(data, 256), ProdysUInt32(data, 260),
                   ProdysUInt32(data, 264)};
}

}  // namespace IkusNet
