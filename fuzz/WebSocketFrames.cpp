// Reads arbitrary bytes as a client's WebSocket stream. Whatever comes out
// must respect the limits (text is UTF-8, control payloads are short), survive
// a write/read round trip unchanged, and a text message must go through the
// write parser without harm. A refusal carries one of the protocol's codes.
#include "Protocols/RESTAPI/RESTAPIServer.h"
#include "Classes/Net/WebSocketFrames.h"

#include "Classes/Text/Utf8.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // Small limits, so the fuzzer reaches the chunking and overflow paths.
  TWebSocketFrameLimits limits;
  limits.RXBufferSize = 125;
  limits.MaxPayloadSize = 1000;
  TMemoryByteSource source(std::span<const uint8_t>(data, size));
  TWebSocketFrameReader reader(source, limits);
  try {
    for (;;) {
      TSimpleWSPacket packet;
      const auto result = reader.ReadNext(packet);
      if (result == TWebSocketFrameReader::wrMessage) {
        if (packet.Payload.size() > limits.MaxPayloadSize) std::abort();
        if (packet.Opcode != wsoText && packet.Opcode != wsoBinary) std::abort();
        if (packet.Opcode == wsoText) {
          if (!IsValidUtf8(packet.PayloadText())) std::abort();
          std::string connection, parameter;
          TParameterValue value;
          ParseWebSocketWrite(packet.PayloadText(), connection, parameter, value);
        }
      } else if (packet.Payload.size() > cWebSocketMaxControlPayload) {
        std::abort();
      }
      static const std::array<uint8_t, 4> cKey{1, 2, 3, 4};
      const std::vector<uint8_t> frame = EncodeWebSocketFrame(packet, &cKey);
      TMemoryByteSource again(frame);
      TWebSocketFrameReader check(again, TWebSocketFrameLimits{});
      TSimpleWSPacket copy;
      check.ReadNext(copy);
      if (copy.Opcode != packet.Opcode || copy.Payload != packet.Payload) std::abort();
    }
  } catch (const EWebSocketProtocolError& e) {
    const uint16_t code = e.CloseCode();
    if (code != wscProtocolError && code != wscInvalidPayload && code != wscMessageTooBig) std::abort();
  } catch (const EWebSocketError&) {
  }
  return 0;
}
