/*
 * Checks the MQTT wire format on both sides: the Encode functions must produce exact byte strings,
 * and TMQTTPacketReader must turn bytes into TMQTTIncoming packets or a malformed-packet error.
 * ReadPackets prints each decoded packet as one line, so a test compares lists of text. Each input
 * is fed once whole and once a byte at a time, and both must give the same lines, so the reader
 * has to keep partial packets between Feed calls. A separate test shows that an oversized payload
 * is skipped as it streams in and is never buffered.
 */
#include "Classes/Net/MQTTPackets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(const std::string& iText)
{
  return std::vector<uint8_t>(iText.begin(), iText.end());
}

std::string Text(const std::vector<uint8_t>& iBytes)
{
  return std::string(iBytes.begin(), iBytes.end());
}

// What a reader makes of iInput, fed whole or one byte at a time: one line
// per packet, or the error that ended it.
std::vector<std::string> ReadPackets(const std::string& iInput, size_t iMaxPayload, bool iByteByByte)
{
  std::vector<std::string> seen;
  TMQTTPacketReader reader(iMaxPayload);
  // Prints one line per packet kind. A packet ID is printed only for PUBLISH with a nonzero QoS,
  // and SUBACK lists every granted code.
  const auto take = [&](const TMQTTIncoming& iPacket) {
    using K = TMQTTIncoming::TKind;
    switch (iPacket.Kind) {
    case K::ConnAck: seen.push_back("CONNACK " + std::to_string(iPacket.ReturnCode) + (iPacket.SessionPresent ? " session" : "")); break;
    case K::SubAck: {
      std::string line = "SUBACK " + std::to_string(iPacket.PacketId);
      for (uint8_t code : iPacket.GrantedQoS) line += " " + std::to_string(code);
      seen.push_back(line);
      break;
    }
    case K::Publish:
      seen.push_back("PUBLISH " + iPacket.Topic + "=" + iPacket.Payload + " qos" + std::to_string(iPacket.QoS) +
                     (iPacket.Retain ? " retain" : "") + (iPacket.QoS ? " id" + std::to_string(iPacket.PacketId) : ""));
      break;
    case K::OversizedPublish: seen.push_back("TOO LARGE " + iPacket.Topic + " " + std::to_string(iPacket.PayloadSize)); break;
    case K::PingResp: seen.push_back("PINGRESP"); break;
    case K::Other: seen.push_back("OTHER " + std::to_string(iPacket.PacketId)); break;
    }
  };
  try {
    const std::vector<uint8_t> bytes = Bytes(iInput);
    // Feeding one byte per call forces the reader to resume mid-header, mid-length and mid-payload
    // across calls.
    if (iByteByByte)
      for (uint8_t b : bytes) reader.Feed(std::span<const uint8_t>(&b, 1), take);
    else
      reader.Feed(bytes, take);
  } catch (const EMQTTPacketError& e) {
    // An error ends reading, and its text becomes the last line, so tests see the packets decoded
    // before it too.
    seen.push_back(e.what());
  }
  return seen;
}

}  // namespace

TEST(MQTTPackets, OutgoingPacketsAsBytes)
{
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Encoded;
    std::string Expected;
  };
  // Built with an explicit length of 3 so the leading NUL byte is part of the password; the 3.1
  // case checks it is sent as bytes.
  const std::string password("\x00pw", 3);  // bytes, NUL included
  const TCase cases[] = {
      {"3.1.1 without login", EncodeMQTTConnect({.ClientID = "c1"}),
       std::string("\x10\x0e\x00\x04MQTT\x04\x02\x00\x14\x00\x02" "c1", 16)},
      {"3.1 with user and password",
       EncodeMQTTConnect({.Protocol = TMQTTProtocol::mpV31, .ClientID = "c", .User = "u", .Password = password}),
       std::string("\x10\x17\x00\x06MQIsdp\x03\xc2\x00\x14\x00\x01" "c\x00\x01u\x00\x03\x00pw", 25)},
      {"a password without a user is not sent", EncodeMQTTConnect({.ClientID = "c", .Password = "pw", .KeepAliveSeconds = 5}),
       std::string("\x10\x0d\x00\x04MQTT\x04\x02\x00\x05\x00\x01" "c", 15)},
      {"subscribe", EncodeMQTTSubscribe(7, {"a/#", "b"}),
       std::string("\x82\x0c\x00\x07\x00\x03" "a/#\x00\x00\x01" "b\x00", 14)},
      {"publish retained", EncodeMQTTPublish("t", "v", true), std::string("\x31\x04\x00\x01tv", 6)},
      {"publish empty", EncodeMQTTPublish("t", "", false), std::string("\x30\x03\x00\x01t", 5)},
      {"ping", EncodeMQTTPingRequest(), std::string("\xc0\x00", 2)},
      {"disconnect", EncodeMQTTDisconnect(), std::string("\xe0\x00", 2)},
  };
  for (const TCase& c : cases) EXPECT_EQ(Text(c.Encoded), c.Expected) << c.Name;

  // Lengths of two, three and four bytes.
  for (const auto& [payload, header] : std::vector<std::pair<size_t, std::string>>{
           {126, std::string("\x30\x80\x01", 3)},
           {16382, std::string("\x30\x80\x80\x01", 4)},
           {2097150, std::string("\x30\x80\x80\x80\x01", 5)}}) {
    const std::vector<uint8_t> packet = EncodeMQTTPublish("", std::string(payload, 'x'), false);
    EXPECT_EQ(Text(packet).substr(0, header.size()), header) << payload;
    // Packet size is the header, the two-byte empty-topic length and the payload.
    EXPECT_EQ(packet.size(), header.size() + 2 + payload);
    // Reading the packet back with a 4 MiB limit must give one packet, so the encoder's length
    // agrees with the reader's.
    EXPECT_EQ(ReadPackets(Text(packet), 1 << 22, false).size(), 1u);
  }
  // A 65536-byte topic does not fit the 16-bit length field, whose maximum is 65535, so encoding
  // throws. An empty subscription list throws too.
  EXPECT_THROW(EncodeMQTTPublish(std::string(65536, 't'), "", false), EMQTTPacketError);
  EXPECT_THROW(EncodeMQTTSubscribe(1, {}), EMQTTPacketError);
}

TEST(MQTTPackets, IncomingPacketsWholeAndByteByByte)
{
  struct TCase {
    const char* Name;
    std::string Input;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"accepted", std::string("\x20\x02\x00\x00", 4), {"CONNACK 0"}},
      {"refused, session present", std::string("\x20\x02\x01\x05", 4), {"CONNACK 5 session"}},
      {"suback with a refusal", std::string("\x90\x04\x00\x09\x00\x80", 6), {"SUBACK 9 0 128"}},
      {"publish, ping, retained", std::string("\x30\x05\x00\x01" "a" "xy\xd0\x00\x31\x03\x00\x01" "b", 14),
       {"PUBLISH a=xy qos0", "PINGRESP", "PUBLISH b= qos0 retain"}},
      {"QoS 1 and 2 from the broker carry a packet id",
       std::string("\x32\x06\x00\x01" "a\x12\x34" "v\x34\x05\x00\x01" "b\x00\x02", 15),
       {"PUBLISH a=v qos1 id4660", "PUBLISH b= qos2 id2"}},
      {"acknowledgements we never ask for", std::string("\x40\x02\x00\x03\x62\x02\x00\x04\xb0\x02\x00\x05", 12),
       {"OTHER 3", "OTHER 4", "OTHER 5"}},
      {"payload beyond the limit is skipped, the next packet read",
       std::string("\x30\x0a\x00\x03" "big" "12345\xd0\x00", 14), {"TOO LARGE big 5", "PINGRESP"}},
      {"payload at the limit is kept", std::string("\x30\x09\x00\x03" "big" "1234", 11), {"PUBLISH big=1234 qos0"}},
      {"CONNACK of three bytes", std::string("\x20\x03\x00\x00\x00", 5), {"Malformed packet: CONNACK of 3 bytes"}},
      {"CONNACK flags", std::string("\x20\x02\x02\x00", 4), {"Malformed packet: CONNACK flags 0x2"}},
      {"five length bytes", std::string("\x30\xff\xff\xff\xff\x01", 6),
       {"Malformed packet: remaining length longer than 4 bytes"}},
      {"topic longer than the packet", std::string("\x30\x04\x00\x05" "ab", 6),
       {"Malformed packet: PUBLISH topic longer than the packet"}},
      {"QoS 3", std::string("\x36\x00", 2), {"Malformed packet: PUBLISH with QoS 3"}},
      {"a CONNECT from the broker", std::string("\x10\x00", 2),
       {"Malformed packet: packet type 1 does not come from a broker"}},
      {"SUBACK without a code", std::string("\x90\x02\x00\x01", 4), {"Malformed packet: SUBACK of 2 bytes"}},
      {"SUBACK code 3", std::string("\x90\x03\x00\x01\x03", 5), {"Malformed packet: SUBACK return code 0x3"}},
      {"PUBREL flags", std::string("\x60\x02\x00\x01", 4), {"Malformed packet: PUBREL with flags 0x0"}},
      {"huge PINGRESP", std::string("\xd0\x01\x00", 3), {"Malformed packet: PINGRESP of 1 bytes"}},
  };
  for (const TCase& c : cases) {
    // The payload limit is 4: the 4-byte payload in "payload at the limit" is kept, and the 5-byte
    // one is reported as too large.
    EXPECT_EQ(ReadPackets(c.Input, 4, false), c.Expected) << c.Name;
    EXPECT_EQ(ReadPackets(c.Input, 4, true), c.Expected) << c.Name << " (byte by byte)";
  }
}

// A 200 MB payload is skipped as its bytes arrive: the reader never holds
// more than a piece of it.
TEST(MQTTPackets, OversizedPayloadIsNeverBufferedWhole)
{
  // A 200 MiB payload against a 1 MiB reader limit. The loop below encodes the remaining length,
  // which is the 2-byte topic length, the 3-byte topic "a/x" and the payload, seven bits per byte
  // with the high bit marking that more follow.
  constexpr size_t cPayload = 200u << 20;
  std::string header("\x30", 1);
  size_t remaining = 2 + 3 + cPayload;
  do {
    uint8_t digit = remaining % 128;
    remaining /= 128;
    if (remaining) digit |= 0x80;
    header += char(digit);
  } while (remaining);
  header += std::string("\x00\x03" "a/x", 5);
  TMQTTPacketReader reader(1 << 20);
  std::vector<std::string> seen;
  const auto take = [&](const TMQTTIncoming& iPacket) {
    seen.push_back(iPacket.Topic + " " + std::to_string(iPacket.PayloadSize));
  };
  reader.Feed(Bytes(header), take);
  const std::vector<uint8_t> chunk(64 * 1024, 'z');
  // 209715200 / 65536 = 3200 chunks, which is exactly the payload. AtPacketStart must then be
  // true, and the next PUBLISH, topic "b" with a 1-byte payload, is read normally.
  for (size_t sent = 0; sent < cPayload; sent += chunk.size()) reader.Feed(chunk, take);
  EXPECT_TRUE(reader.AtPacketStart());
  reader.Feed(Bytes(std::string("\x30\x04\x00\x01" "bv", 6)), take);
  EXPECT_EQ(seen, (std::vector<std::string>{"a/x " + std::to_string(cPayload), "b 1"}));
}
