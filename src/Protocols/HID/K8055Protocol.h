#pragma once
// The USB packets of the Velleman K8055 (VM110) experiment board and our own
// board driver over the HID layer.
//
// The board (vendor 0x10CF, product 0x5500 + its jumper address 0..3) has no
// report IDs: every packet is 8 bytes, written with a leading 0.
//   output: [0x05, digital outputs (bit 0 = output 1), analog 1, analog 2, 0, 0, 0, 0]
//   input:  [digital inputs, address mark, analog 1, analog 2, counter 1 (2), counter 2 (2)]
// The input byte carries input 1 in bit 4, input 2 in bit 5, input 3 in bit 0,
// input 4 in bit 6 and input 5 in bit 7; the address mark is the address + 1
// (the K8055N: address + 11). An output packet sets every output at once, so
// the driver keeps a copy of the board's outputs and changes one channel in it.

#include "Protocols/HID/HID.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

inline constexpr uint16_t cK8055VendorID = 0x10CF;
inline constexpr uint16_t cK8055FirstProductID = 0x5500;
inline constexpr size_t cK8055PacketSize = 8;
inline constexpr uint8_t cK8055SetOutputCommand = 0x05;

struct TK8055Outputs {
  uint8_t Digital = 0;  // bit 0 = output 1
  uint8_t Analog1 = 0;
  uint8_t Analog2 = 0;
  friend bool operator==(const TK8055Outputs&, const TK8055Outputs&) = default;
};

struct TK8055Inputs {
  uint8_t Digital = 0;  // bit 0 = input 1 ... bit 4 = input 5
  uint8_t Analog1 = 0;
  uint8_t Analog2 = 0;
};

// The output report as written: report ID 0, then the 8-byte packet.
THIDBytes K8055OutputReport(const TK8055Outputs& iOutputs);
// An input packet of board iAddress; nothing for a packet of another length
// or another board.
std::optional<TK8055Inputs> ParseK8055InputPacket(const THIDBytes& iPacket, int iAddress);

// One open board. Every call is one select-and-use of the board: the
// connection's poll and write threads may call at the same time.
class TK8055Board {
public:
  // Opens the board at jumper address iAddress (0..3); raises EHIDError.
  explicit TK8055Board(int iAddress);
  // For tests and other transports: the board on an open device.
  TK8055Board(int iAddress, std::unique_ptr<THIDDevice> iDevice);
  ~TK8055Board();

  int Address() const { return fAddress; }

  // The newest input packet; raises EHIDError when the board sends none in time.
  TK8055Inputs ReadInputs(int iTimeout);

  void SetDigitalChannel(int iChannel, bool iOn);  // 1..8
  void SetAllDigital(bool iOn);
  void SetAnalogChannel(int iChannel, uint8_t iValue);  // 1..2
  void SetAllAnalog(uint8_t iValue1, uint8_t iValue2);
  TK8055Outputs Outputs() const;

private:
  // Sends the changed copy; on failure the copy stays as the board has it.
  void Send(const TK8055Outputs& iOutputs);

  const int fAddress;
  std::unique_ptr<THIDDevice> fDevice;
  mutable std::mutex fLock;  // fOutputs and the read sequence
  TK8055Outputs fOutputs;
};
