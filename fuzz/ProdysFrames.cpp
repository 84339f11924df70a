// Reads arbitrary bytes as a stream of Prodys codec answers, whole or in
// chunks (the first byte picks the chunk size), and reads every answer the
// way the connections do. Frames come out whole and below the size limit,
// re-encode to the bytes they came from, and a refused size never grows memory.
#include "Protocols/Prodys/ProdysProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 32;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string buffer;
  std::string consumed;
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
      }
    }
  } catch (const EProdysProtocolError&) {
    if (buffer.size() < cProdysFrameHeaderSize) std::abort();
  }
  if (stream.compare(0, consumed.size(), consumed) != 0) std::abort();
  return 0;
}
