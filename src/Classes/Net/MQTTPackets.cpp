/*
 * Encodes the outgoing MQTT packets into byte vectors and decodes the broker's packets
 * incrementally. Each encoder first computes the remaining length, writes the fixed header with
 * BeginPacket, then appends the fields in protocol order. TMQTTPacketReader::Feed moves through
 * the Type, Length, Body and Skip stages across calls, keeping partial progress in its members.
 * BeginBody sets how many body bytes to collect, PublishHeaderDone decides after a PUBLISH topic
 * whether its payload is kept or skipped, and Complete turns the collected body into a
 * TMQTTIncoming for the callback. Any format error throws EMQTTPacketError.
 */
#include "Classes/Net/MQTTPackets.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Control packet types, found in the high nibble of the fixed header's first byte.
enum : uint8_t {
  cConnect = 1,
  cConnAck = 2,
  cPublish = 3,
  cPubAck = 4,
  cPubRec = 5,
  cPubRel = 6,
  cPubComp = 7,
  cSubscribe = 8,
  cSubAck = 9,
  cUnsubAck = 11,
  cPingReq = 12,
  cPingResp = 13,
  cDisconnect = 14,
};

// What a packet other than PUBLISH may hold: a SUBACK answers our few filters.
constexpr size_t cMaxOtherBody = 64 * 1024;

[[noreturn]] void Malformed(const std::string& iWhat)
{
  throw EMQTTPacketError("Malformed packet: " + iWhat);
}

size_t LengthFieldSize(size_t iRemaining)
{
  // Bytes the variable-length encoding needs at seven bits each, e.g. 200 needs 2 and 2097152
  // needs 4; used only to reserve space.
  return iRemaining < 128 ? 1 : iRemaining < 16384 ? 2 : iRemaining < 2097152 ? 3 : 4;
}

// The fixed header of a packet of iRemaining bytes after it.
void BeginPacket(std::vector<uint8_t>& oBytes, uint8_t iFirst, size_t iRemaining)
{
  // Checked first, so the loop below writes at most four length bytes.
  if (iRemaining > cMQTTMaxRemainingLength)
    throw EMQTTPacketError(fmt::format("Packet too large: {} bytes, more than MQTT allows", iRemaining));
  oBytes.reserve(1 + LengthFieldSize(iRemaining) + iRemaining);
  oBytes.push_back(iFirst);
  do {
    // Seven bits per byte, least significant first, the top bit marking that more follow: 321
    // gives 0xC1 (65 with the continuation bit) then 0x02.
    uint8_t digit = iRemaining % 128;
    iRemaining /= 128;
    if (iRemaining > 0) digit |= 0x80;
    oBytes.push_back(digit);
  } while (iRemaining > 0);
}

void AppendUInt16(std::vector<uint8_t>& oBytes, size_t iValue)
{
  // Big-endian, as MQTT sends every two-byte integer; higher bits are dropped, so string lengths
  // go through CheckString first.
  oBytes.push_back(uint8_t(iValue >> 8));
  oBytes.push_back(uint8_t(iValue));
}

void CheckString(std::string_view iText, const char* iWhat)
{
  if (iText.size() > cMQTTMaxStringLength)
    throw EMQTTPacketError(fmt::format("{} too long: {} bytes, more than {}", iWhat, iText.size(), cMQTTMaxStringLength));
}

void AppendString(std::vector<uint8_t>& oBytes, std::string_view iText)
{
  AppendUInt16(oBytes, iText.size());
  oBytes.insert(oBytes.end(), iText.begin(), iText.end());
}

uint16_t UInt16At(const std::vector<uint8_t>& iBytes, size_t iOffset)
{
  // The caller guarantees two bytes exist at iOffset.
  return uint16_t(iBytes[iOffset] << 8 | iBytes[iOffset + 1]);
}

std::string_view TextOf(const std::vector<uint8_t>& iBytes, size_t iOffset, size_t iLength)
{
  // A view into iBytes, valid only until that vector changes; callers copy it into a std::string
  // at once.
  return std::string_view(reinterpret_cast<const char*>(iBytes.data()) + iOffset, iLength);
}

}  // namespace

std::vector<uint8_t> EncodeMQTTConnect(const TMQTTConnectRequest& iRequest)
{
  const bool v311 = iRequest.Protocol == TMQTTProtocol::mpV311;
  const std::string_view name = v311 ? "MQTT" : "MQIsdp";
  const bool withUser = !iRequest.User.empty();
  // The password flag is not allowed without the user flag, so a password with no user is left
  // out.
  const bool withPassword = withUser && !iRequest.Password.empty();
  CheckString(iRequest.ClientID, "Client ID");
  CheckString(iRequest.User, "User name");
  CheckString(iRequest.Password, "Password");
  // Protocol name with its length, level byte, flags byte, keep-alive, then the client ID with its
  // length: 3.1.1 with client ID "ab" and no login gives 2+4+1+1+2+2+2 = 14.
  size_t remaining = 2 + name.size() + 1 + 1 + 2 + 2 + iRequest.ClientID.size();
  if (withUser) remaining += 2 + iRequest.User.size();
  if (withPassword) remaining += 2 + iRequest.Password.size();
  std::vector<uint8_t> bytes;
  BeginPacket(bytes, cConnect << 4, remaining);
  AppendString(bytes, name);
  // The enum's value is the protocol level byte: 4 for 3.1.1, 3 for 3.1.
  bytes.push_back(uint8_t(iRequest.Protocol));
  // Bit 7 user name, bit 6 password, bit 1 clean session; the will bits stay zero.
  bytes.push_back(uint8_t((withUser ? 0x80 : 0) | (withPassword ? 0x40 : 0) | (iRequest.CleanSession ? 0x02 : 0)));
  AppendUInt16(bytes, iRequest.KeepAliveSeconds);
  AppendString(bytes, iRequest.ClientID);
  if (withUser) AppendString(bytes, iRequest.User);
  if (withPassword) AppendString(bytes, iRequest.Password);
  return bytes;
}

std::vector<uint8_t> EncodeMQTTSubscribe(uint16_t iPacketId, const std::vector<std::string>& iFilters)
{
  if (iFilters.empty()) throw EMQTTPacketError("SUBSCRIBE without a topic filter");
  // The protocol forbids packet id 0 for SUBSCRIBE.
  if (iPacketId == 0) throw EMQTTPacketError("SUBSCRIBE with packet id 0");
  size_t remaining = 2;
  for (const std::string& filter : iFilters) {
    CheckString(filter, "Topic filter");
    // Each filter adds its length field, its bytes and one requested-QoS byte.
    remaining += 2 + filter.size() + 1;
  }
  std::vector<uint8_t> bytes;
  // SUBSCRIBE's fixed header must carry the flags 0010.
  BeginPacket(bytes, cSubscribe << 4 | 0x02, remaining);
  AppendUInt16(bytes, iPacketId);
  for (const std::string& filter : iFilters) {
    AppendString(bytes, filter);
    bytes.push_back(0);  // QoS 0
  }
  return bytes;
}

std::vector<uint8_t> EncodeMQTTPublish(std::string_view iTopic, std::string_view iPayload, bool iRetain)
{
  CheckString(iTopic, "Topic");
  std::vector<uint8_t> bytes;
  // QoS 0, so no packet id: the topic string is followed by the raw payload; the payload size is
  // bounded only by BeginPacket's total-length check.
  BeginPacket(bytes, uint8_t(cPublish << 4 | (iRetain ? 0x01 : 0)), 2 + iTopic.size() + iPayload.size());
  AppendString(bytes, iTopic);
  bytes.insert(bytes.end(), iPayload.begin(), iPayload.end());
  return bytes;
}

std::vector<uint8_t> EncodeMQTTPingRequest()
{
  // The type nibble and a zero remaining length.
  return {cPingReq << 4, 0};
}

std::vector<uint8_t> EncodeMQTTDisconnect()
{
  return {cDisconnect << 4, 0};
}

std::string MQTTConnAckRefusalText(int iReturnCode)
{
  // Codes 1 to 5 are the defined CONNACK refusals; any other code is reported by number.
  switch (iReturnCode) {
  case 1: return "Connection refused: Unacceptable protocol version";
  case 2: return "Connection refused: Identifier rejected";
  case 3: return "Connection refused: Server unavailable";
  case 4: return "Connection refused: Bad user name or password";
  case 5: return "Connection refused: Not authorized";
  default: return fmt::format("Connection refused: return code {}", iReturnCode);
  }
}

// ---------------------------------------------------------------------------
// TMQTTPacketReader

TMQTTPacketReader::TMQTTPacketReader(size_t iMaxPayload) : fMaxPayload(iMaxPayload) {}

void TMQTTPacketReader::Feed(std::span<const uint8_t> iBytes, const TPacketProc& iOn)
{
  // Each stage consumes what it can and keeps its progress in members, so a packet may be split
  // across any number of calls.
  size_t at = 0;
  while (at < iBytes.size()) {
    switch (fStage) {
    case TStage::Type: {
      fType = iBytes[at++];
      const uint8_t type = fType >> 4;
      const uint8_t flags = fType & 0x0F;
      // Only packets a broker may send pass, with their reserved flag bits checked: 0x30 is a QoS
      // 0 PUBLISH, 0x62 a PUBREL.
      switch (type) {
      case cPublish:
        if ((flags >> 1 & 3) == 3) Malformed("PUBLISH with QoS 3");
        break;
      case cPubRel:
        if (flags != 0x02) Malformed(fmt::format("PUBREL with flags {:#x}", flags));
        break;
      case cConnAck:
      case cPubAck:
      case cPubRec:
      case cPubComp:
      case cSubAck:
      case cUnsubAck:
      case cPingResp:
        if (flags != 0) Malformed(fmt::format("packet type {} with flags {:#x}", type, flags));
        break;
      default: Malformed(fmt::format("packet type {} does not come from a broker", type));
      }
      // The length state restarts for every packet.
      fStage = TStage::Length;
      fRemaining = 0;
      fLengthBytes = 0;
      fLengthMultiplier = 1;
      break;
    }
    case TStage::Length: {
      const uint8_t digit = iBytes[at++];
      // Digits arrive least significant first: 0xC1 0x02 gives 65 + 2*128 = 321.
      fRemaining += size_t(digit & 0x7F) * fLengthMultiplier;
      ++fLengthBytes;
      if (digit & 0x80) {
        // A fourth byte still asking for more would need a fifth, beyond what the protocol allows.
        if (fLengthBytes == 4) Malformed("remaining length longer than 4 bytes");
        fLengthMultiplier *= 128;
        break;
      }
      BeginBody();
      // An empty body (PINGRESP) completes now, as no body bytes will come to trigger it.
      if (fRemaining == 0) Complete(iOn);
      break;
    }
    case TStage::Body: {
      // Takes only what is still wanted, so bytes of the next packet stay for the next round of
      // the loop.
      const size_t take = std::min(fBodyWanted - fBody.size(), iBytes.size() - at);
      fBody.insert(fBody.end(), iBytes.begin() + at, iBytes.begin() + at + take);
      at += take;
      if (fBody.size() < fBodyWanted) break;
      // A PUBLISH is collected in steps: the topic's length field, then topic and packet id, then
      // either the payload or a skip.
      if ((fType >> 4) == cPublish && !fPublishHeaderRead) {
        if (!PublishHeaderDone(iOn)) break;
        // PublishHeaderDone raised fBodyWanted to the whole packet; a payload already here or
        // empty completes at once.
        if (fBody.size() < fBodyWanted) break;
      }
      Complete(iOn);
      break;
    }
    case TStage::Skip: {
      const size_t take = std::min(fSkipLeft, iBytes.size() - at);
      at += take;
      fSkipLeft -= take;
      if (fSkipLeft == 0) fStage = TStage::Type;
      break;
    }
    }
  }
}

void TMQTTPacketReader::BeginBody()
{
  const uint8_t type = fType >> 4;
  fBody.clear();
  fPublishHeaderRead = false;
  fStage = TStage::Body;
  // Fixed-size packets must have exactly their size, e.g. CONNACK 2 bytes.
  const auto exactly = [&](size_t iLength, const char* iName) {
    if (fRemaining != iLength) Malformed(fmt::format("{} of {} bytes", iName, fRemaining));
  };
  switch (type) {
  case cConnAck: exactly(2, "CONNACK"); break;
  case cPingResp: exactly(0, "PINGRESP"); break;
  case cPubAck:
  case cPubRec:
  case cPubRel:
  case cPubComp:
  case cUnsubAck: exactly(2, "acknowledgement"); break;
  case cSubAck:
    // A packet id and at least one return code.
    if (fRemaining < 3) Malformed(fmt::format("SUBACK of {} bytes", fRemaining));
    break;
  case cPublish: {
    // QoS 1 and 2 carry a packet id after the topic; the minimum is an empty topic's length field
    // plus that id.
    const size_t header = (fType >> 1 & 3) > 0 ? 4 : 2;
    if (fRemaining < header) Malformed(fmt::format("PUBLISH of {} bytes", fRemaining));
    // Returns before the cMaxOtherBody cap: a PUBLISH is bounded by fMaxPayload in
    // PublishHeaderDone instead.
    fBodyWanted = 2;  // the topic's length first
    return;
  }
  default: break;
  }
  // Any other body is held whole in fBody, so it is capped.
  if (fRemaining > cMaxOtherBody) Malformed(fmt::format("packet type {} of {} bytes", type, fRemaining));
  fBodyWanted = fRemaining;
}

bool TMQTTPacketReader::PublishHeaderDone(const TPacketProc& iOn)
{
  const size_t idLength = (fType >> 1 & 3) > 0 ? 2 : 0;
  // Topic length field, topic and optional id: topic length 5 with QoS 1 gives 2+5+2 = 9.
  const size_t header = 2 + size_t(UInt16At(fBody, 0)) + idLength;
  if (header > fRemaining) Malformed("PUBLISH topic longer than the packet");
  if (fBody.size() < header) {
    fBodyWanted = header;  // the topic and packet id next
    return false;
  }
  fPublishHeaderRead = true;
  const size_t payload = fRemaining - header;
  // Within the limit: collect the rest of the packet into fBody.
  if (payload <= fMaxPayload) {
    fBodyWanted = fRemaining;
    return true;
  }
  // Too large: report the header now and let the Skip stage pass over the payload bytes without
  // storing them.
  TMQTTIncoming packet;
  packet.Kind = TMQTTIncoming::TKind::OversizedPublish;
  packet.QoS = fType >> 1 & 3;
  packet.Retain = fType & 1;
  packet.Duplicate = fType & 8;
  packet.Topic = std::string(TextOf(fBody, 2, header - 2 - idLength));
  if (idLength) packet.PacketId = UInt16At(fBody, header - 2);
  packet.PayloadSize = payload;
  fStage = TStage::Skip;
  fSkipLeft = payload;
  // The Skip stage never reads fBody, so the header bytes go now.
  fBody.clear();
  iOn(packet);
  return false;
}

void TMQTTPacketReader::Complete(const TPacketProc& iOn)
{
  // Set before the callback, so AtPacketStart is true while iOn runs.
  fStage = TStage::Type;
  TMQTTIncoming packet;
  switch (fType >> 4) {
  case cConnAck:
    // Only bit 0, session present, may be set in the acknowledge flags.
    if (fBody[0] & 0xFE) Malformed(fmt::format("CONNACK flags {:#x}", fBody[0]));
    packet.Kind = TMQTTIncoming::TKind::ConnAck;
    packet.SessionPresent = fBody[0] & 1;
    packet.ReturnCode = fBody[1];
    break;
  case cSubAck:
    packet.Kind = TMQTTIncoming::TKind::SubAck;
    packet.PacketId = UInt16At(fBody, 0);
    packet.GrantedQoS.assign(fBody.begin() + 2, fBody.end());
    // A granted QoS 0 to 2 or 0x80 for a refused filter are the only valid codes.
    for (uint8_t code : packet.GrantedQoS)
      if (code > 2 && code != 0x80) Malformed(fmt::format("SUBACK return code {:#x}", code));
    break;
  case cPublish: {
    const size_t idLength = (fType >> 1 & 3) > 0 ? 2 : 0;
    const size_t topicLength = UInt16At(fBody, 0);
    packet.Kind = TMQTTIncoming::TKind::Publish;
    packet.QoS = fType >> 1 & 3;
    packet.Retain = fType & 1;
    packet.Duplicate = fType & 8;
    packet.Topic = std::string(TextOf(fBody, 2, topicLength));
    if (idLength) packet.PacketId = UInt16At(fBody, 2 + topicLength);
    const size_t header = 2 + topicLength + idLength;
    packet.Payload = std::string(TextOf(fBody, header, fBody.size() - header));
    packet.PayloadSize = packet.Payload.size();
    break;
  }
  case cPingResp: packet.Kind = TMQTTIncoming::TKind::PingResp; break;
  default:
    packet.Kind = TMQTTIncoming::TKind::Other;
    // Each of these has a two-byte body holding a packet id, as BeginBody checked.
    packet.PacketId = UInt16At(fBody, 0);
    break;
  }
  // A large payload leaves a large buffer; swapping with an empty vector releases it instead of
  // keeping it between packets.
  if (fBody.capacity() > cMaxOtherBody) std::vector<uint8_t>().swap(fBody);  // a large payload's buffer goes
  iOn(packet);
}
