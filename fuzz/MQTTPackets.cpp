// A broker's byte stream as the MQTT client reads it. The first byte picks
// how the rest is cut into pieces (the reader must give the same packets
// whatever the pieces); every packet respects the reader's limit, and a
// PUBLISH survives a write/read round trip unchanged. Malformed input ends
// in EMQTTPacketError, whose text says so.
#include "Classes/Net/MQTTPackets.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr size_t cMaxPayload = 64;  // small, so the fuzzer reaches the skipping

// Each packet as text, or the error that ended the stream.
std::vector<std::string> Read(std::span<const uint8_t> iBytes, size_t iPiece)
{
  std::vector<std::string> seen;
  TMQTTPacketReader reader(cMaxPayload);
  const auto take = [&](const TMQTTIncoming& iPacket) {
    if (iPacket.Kind == TMQTTIncoming::TKind::Publish && iPacket.Payload.size() > cMaxPayload) std::abort();
    if (iPacket.Kind == TMQTTIncoming::TKind::OversizedPublish && iPacket.PayloadSize <= cMaxPayload) std::abort();
    if (iPacket.Kind == TMQTTIncoming::TKind::Publish && iPacket.QoS == 0) {
      const std::vector<uint8_t> again = EncodeMQTTPublish(iPacket.Topic, iPacket.Payload, iPacket.Retain);
      TMQTTPacketReader check(cMaxPayload);
      bool same = false;
      check.Feed(again, [&](const TMQTTIncoming& iCopy) {
        same = iCopy.Topic == iPacket.Topic && iCopy.Payload == iPacket.Payload && iCopy.Retain == iPacket.Retain;
      });
      if (!same) std::abort();
    }
    seen.push_back(std::to_string(int(iPacket.Kind)) + ":" + iPacket.Topic + ":" + iPacket.Payload + ":" +
                   std::to_string(iPacket.PayloadSize) + ":" + std::to_string(iPacket.ReturnCode) + ":" +
                   std::to_string(iPacket.PacketId) + ":" + std::to_string(iPacket.GrantedQoS.size()));
  };
  try {
    for (size_t at = 0; at < iBytes.size(); at += iPiece) reader.Feed(iBytes.subspan(at, std::min(iPiece, iBytes.size() - at)), take);
  } catch (const EMQTTPacketError& e) {
    if (std::string(e.what()).rfind("Malformed packet: ", 0) != 0) std::abort();
    seen.push_back(e.what());
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  const size_t piece = size_t(data[0] % 16) + 1;
  if (Read(bytes, piece) != Read(bytes, bytes.size() + 1)) std::abort();
  return 0;
}
