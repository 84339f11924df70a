#pragma once
// The report format of the IOWarrior I/O boards' pin interface (interface 0):
// input and output reports carry one byte per port, port 0 first, bit b of a
// byte is pin b of that port, and a pin is active low (bit 0 = pulled to
// ground = true). Output reports go with report ID 0 in front.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr uint16_t cIOWarriorVendorID = 0x07C0;

// Pins of the board with this product ID (0x1500: 32, 0x1501: 16, 0x1503: 50); 0 for others.
int IOWarriorPinCount(int iProductID);
// Ports (report bytes) for a pin count: the pins divided by 8, rounded up.
inline int IOWarriorPortCount(int iPinCount) { return (iPinCount + 7) / 8; }

// The pins of one board and what the connection drives. Input reports are
// taken on one thread (the read thread) and the driven flags set on another
// (the write queue); the flags are atomic, so neither waits for the other.
class TIOWarriorPins {
public:
  struct TChange {
    int Port, Pin;
    bool State;  // true: pulled low
  };

  explicit TIOWarriorPins(int iPinCount);

  int PinCount() const { return fPinCount; }
  int PortCount() const { return IOWarriorPortCount(fPinCount); }
  // Whether port/pin names one of the board's pins.
  bool HasPin(int iPort, int iPin) const;

  // The input states that changed since the last report, skipping driven pins;
  // false for a report whose length is not the port count (nothing changes).
  bool TakeInputReport(const std::vector<uint8_t>& iReport, std::vector<TChange>& oChanges);
  // Marks the pin driven (true) or released; the caller checked HasPin.
  void SetDriven(int iPort, int iPin, bool iDriven);
  bool IsDriven(int iPort, int iPin) const;
  // The output report's port bytes (without the report ID): 0xFF with the
  // bits of the driven pins cleared.
  std::vector<uint8_t> OutputPorts() const;

private:
  int fPinCount;
  std::vector<uint8_t> fLastInput;                // per port: bit set = last reported true; input thread
  std::unique_ptr<std::atomic<uint8_t>[]> fDriven;  // per port: bit set = driven
};
