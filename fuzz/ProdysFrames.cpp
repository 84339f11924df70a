// Reads arbitrary bytes as a stream of Prodys codec answers, whole or in
// chunks (the first byte picks the chunk size), both through the codec's own
// frame reader and through the length-prefixed framing the connections read
// with. Both give the same packets up to the same error; frames come out
// whole and below the size limit, re-encode to the bytes they came from, and a
// refused size never grows memory.
#include "Protocols/Prodys/ProdysProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 32;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buffer;
  std::string consumed;
  std::vector<TReceivedPacket> packets;
  bool codecError = false;
  try {
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      buffer.append(stream, pos, chunk);
      while (auto packet = TakeProdysFrame(buffer)) {
        if (packet->DataSize > cProdysMaxDataSize || packet->Data.size() != packet->DataSize) std::abort();
        consumed += EncodeProdysFrame(*packet);
        (void)packet->ToString();
        (void)packet->IsAckForCommand(packet->Code);
        (void)ProntoNet::ParseLineStatus(*packet);
        (void)ProntoNet::ParseCallDetails(*packet);
        (void)IkusNet::ParseLineInfo(*packet);
        packets.push_back(std::move(*packet));
      }
    }
  } catch (const EProdysProtocolError&) {
    if (buffer.size() < cProdysFrameHeaderSize) std::abort();
    codecError = true;
  }
  if (stream.compare(0, consumed.size(), consumed) != 0) std::abort();

  TLengthPrefixedFraming framing(ProdysFramingOptions());
  std::vector<std::string> frames;
  bool framingError = false;
  try {
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
      framing.Feed(std::string_view(stream).substr(pos, chunk), frames);
  } catch (const EFramingError&) {
    framingError = true;
  }
  if (framingError != codecError || frames.size() != packets.size()) std::abort();
  for (size_t i = 0; i < frames.size(); ++i) {
    const TReceivedPacket packet = ProdysPacketOfFrame(frames[i]);
    if (packet.Code != packets[i].Code || packet.Data != packets[i].Data) std::abort();
    if (framing.Encode(ProdysFramedPacket(packet)) != EncodeProdysFrame(packet)) std::abort();
  }
  return 0;
}
