/*
 * Builds and parses K8055 packets and keeps one open board. Each setter copies the last sent
 * outputs under fLock, changes one field and sends the whole packet. ReadInputs drains the
 * device's queue under the same lock to find this board's newest packet.
 */
#include "Protocols/HID/K8055Protocol.h"

#include <fmt/printf.h>

THIDBytes K8055OutputReport(const TK8055Outputs& iOutputs)
{
  return {0x00, cK8055SetOutputCommand, iOutputs.Digital, iOutputs.Analog1, iOutputs.Analog2, 0, 0, 0, 0};
}

std::optional<TK8055Inputs> ParseK8055InputPacket(const THIDBytes& iPacket, int iAddress)
{
  if (iPacket.size() != cK8055PacketSize) return std::nullopt;
  // Address 2 accepts the marks 3 and 13; a packet from another board is ignored.
  if (iPacket[1] != iAddress + 1 && iPacket[1] != iAddress + 11) return std::nullopt;
  const uint8_t raw = iPacket[0];
  TK8055Inputs inputs;
  // Gathers input bits 4, 5, 0, 6 and 7 into bits 0..4: raw 0x11 gives 0x05, which is inputs 1 and
  // 3.
  inputs.Digital = uint8_t(((raw >> 4) & 0x03) | ((raw << 2) & 0x04) | ((raw >> 3) & 0x18));
  inputs.Analog1 = iPacket[2];
  inputs.Analog2 = iPacket[3];
  return inputs;
}

TK8055Board::TK8055Board(int iAddress)
    : TK8055Board(iAddress, std::make_unique<THIDDevice>(OpenHIDDevice(
                                cK8055VendorID, static_cast<uint16_t>(cK8055FirstProductID + iAddress), {})))
{
}

TK8055Board::TK8055Board(int iAddress, std::unique_ptr<THIDDevice> iDevice)
    : fAddress(iAddress), fDevice(std::move(iDevice))
{
  // Non-blocking reads let Read(0) return an empty packet when nothing is queued, and that empty
  // packet ends the drain loop in ReadInputs.
  fDevice->SetNonBlockingRead(true);
}

TK8055Board::~TK8055Board() = default;

TK8055Inputs TK8055Board::ReadInputs(int iTimeout)
{
  std::lock_guard lock(fLock);
  // The library queues the board's packets; the last one queued is the
  // board's present state, and a fresh one is waited for when none is queued.
  std::optional<TK8055Inputs> newest;
  // At most 64 packets are drained; packets that do not parse are skipped.
  for (int i = 0; i < 64; ++i) {
    const THIDBytes packet = fDevice->Read(0);
    if (packet.empty()) break;
    if (auto inputs = ParseK8055InputPacket(packet, fAddress)) newest = inputs;
  }
  if (!newest) {
    const THIDBytes packet = fDevice->Read(iTimeout);
    newest = ParseK8055InputPacket(packet, fAddress);
    // An empty packet here means nothing arrived within iTimeout.
    if (!newest)
      throw EHIDError(packet.empty() ? std::string("no input from the board")
                                     : fmt::sprintf("unexpected input packet: %s", HIDBytesToHex(packet)));
  }
  return *newest;
}

TK8055Outputs TK8055Board::Outputs() const
{
  std::lock_guard lock(fLock);
  return fOutputs;
}

void TK8055Board::Send(const TK8055Outputs& iOutputs)
{
  // Called with fLock held. fOutputs changes only after Write returns, so a throwing write leaves
  // the old copy in place.
  fDevice->Write(K8055OutputReport(iOutputs));
  fOutputs = iOutputs;
}

void TK8055Board::SetDigitalChannel(int iChannel, bool iOn)
{
  std::lock_guard lock(fLock);
  TK8055Outputs outputs = fOutputs;
  const auto bit = uint8_t(1u << (iChannel - 1));
  outputs.Digital = iOn ? uint8_t(outputs.Digital | bit) : uint8_t(outputs.Digital & ~bit);
  Send(outputs);
}

void TK8055Board::SetAllDigital(bool iOn)
{
  std::lock_guard lock(fLock);
  TK8055Outputs outputs = fOutputs;
  outputs.Digital = iOn ? 0xFF : 0x00;
  Send(outputs);
}

void TK8055Board::SetAnalogChannel(int iChannel, uint8_t iValue)
{
  std::lock_guard lock(fLock);
  TK8055Outputs outputs = fOutputs;
  (iChannel == 1 ? outputs.Analog1 : outputs.Analog2) = iValue;
  Send(outputs);
}

void TK8055Board::SetAllAnalog(uint8_t iValue1, uint8_t iValue2)
{
  std::lock_guard lock(fLock);
  TK8055Outputs outputs = fOutputs;
  outputs.Analog1 = iValue1;
  outputs.Analog2 = iValue2;
  Send(outputs);
}
