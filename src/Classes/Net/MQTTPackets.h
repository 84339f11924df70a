#pragma once
// The MQTT 3.1.1 packets our client speaks (and 3.1 where a broker refuses
// 3.1.1), as pure functions over bytes: no sockets, no threads.
//
// Out: CONNECT, SUBSCRIBE (QoS 0), PUBLISH (QoS 0), PINGREQ, DISCONNECT.
// In: CONNACK, SUBACK, PUBLISH (a QoS 1 or 2 one from a broker is read with
// its packet id), PINGRESP; the acknowledgements of QoS 1/2 and UNSUBACK are
// read and left aside. Anything else, or a packet that breaks the format, is
// an EMQTTPacketError "Malformed packet: ...".
//
// The reader takes bytes as they arrive and never holds more than one packet
// that fits its limits: the payload of a PUBLISH larger than MaxPayload is
// skipped as its bytes arrive, and only its topic and size are reported.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EMQTTPacketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

enum class TMQTTProtocol : uint8_t {
  mpV311 = 4,  // "MQTT", level 4
  mpV31 = 3,   // "MQIsdp", level 3
};

struct TMQTTConnectRequest {
  TMQTTProtocol Protocol = TMQTTProtocol::mpV311;
  std::string ClientID;
  std::string User;      // empty: not sent
  std::string Password;  // empty: not sent; sent only with a user (the protocol allows no password alone)
  uint16_t KeepAliveSeconds = 20;
  bool CleanSession = true;
};

// The largest remaining length the protocol can express.
inline constexpr size_t cMQTTMaxRemainingLength = 268'435'455;
// The longest MQTT string (topic, client ID, user, password).
inline constexpr size_t cMQTTMaxStringLength = 65535;

// The packets as bytes. Strings longer than an MQTT string, or a packet
// beyond the largest remaining length, raise EMQTTPacketError.
std::vector<uint8_t> EncodeMQTTConnect(const TMQTTConnectRequest& iRequest);
std::vector<uint8_t> EncodeMQTTSubscribe(uint16_t iPacketId, const std::vector<std::string>& iFilters);
std::vector<uint8_t> EncodeMQTTPublish(std::string_view iTopic, std::string_view iPayload, bool iRetain);
std::vector<uint8_t> EncodeMQTTPingRequest();
std::vector<uint8_t> EncodeMQTTDisconnect();

// One packet from the broker.
struct TMQTTIncoming {
  enum class TKind {
    ConnAck,
    SubAck,
    Publish,
    // A PUBLISH whose payload passes MaxPayload: Topic and PayloadSize only;
    // its payload is skipped.
    OversizedPublish,
    PingResp,
    // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK: well-formed, nothing to do.
    Other,
  };
  TKind Kind = TKind::Other;
  // ConnAck
  bool SessionPresent = false;
  uint8_t ReturnCode = 0;
  // SubAck (PacketId also for a Publish with QoS 1 or 2, and for Other)
  uint16_t PacketId = 0;
  std::vector<uint8_t> GrantedQoS;  // 0..2, or 0x80 for a refused filter
  // Publish, OversizedPublish
  std::string Topic;
  std::string Payload;
  size_t PayloadSize = 0;
  uint8_t QoS = 0;
  bool Retain = false;
  bool Duplicate = false;
};

class TMQTTPacketReader {
public:
  using TPacketProc = std::function<void(const TMQTTIncoming& iPacket)>;

  explicit TMQTTPacketReader(size_t iMaxPayload);

  // Reads iBytes on from where the last call ended; calls iOn for each
  // packet completed. Raises EMQTTPacketError for malformed input, after
  // which the reader is of no further use (the link ends).
  void Feed(std::span<const uint8_t> iBytes, const TPacketProc& iOn);

  // True between packets (nothing half read).
  bool AtPacketStart() const { return fStage == TStage::Type; }

private:
  enum class TStage { Type, Length, Body, Skip };

  void BeginBody();
  // A whole packet of fType with fBody.
  void Complete(const TPacketProc& iOn);
  // The PUBLISH header (topic, packet id) is in fBody: decides whether the
  // payload is kept or skipped.
  bool PublishHeaderDone(const TPacketProc& iOn);

  const size_t fMaxPayload;
  TStage fStage = TStage::Type;
  uint8_t fType = 0;  // the fixed header's first byte
  size_t fRemaining = 0;
  int fLengthBytes = 0;
  uint32_t fLengthMultiplier = 1;
  std::vector<uint8_t> fBody;  // the packet read so far, after the fixed header
  size_t fBodyWanted = 0;      // how many bytes of the body go to fBody before a decision
  bool fPublishHeaderRead = false;
  size_t fSkipLeft = 0;
};

// "Connection refused: ..." for CONNACK return codes 1 to 5.
std::string MQTTConnAckRefusalText(int iReturnCode);
