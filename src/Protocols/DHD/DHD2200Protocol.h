#pragma once
// The binary protocol of the DHD RM2200D console. Pure code over bytes: the
// framing, the receive state (last LED and status word per fader, so only
// changed lamps are reported), the frames of the connect sequence and the
// frames of writes; the connection carries them over TCP.
//
// Frame, both ways: 0xFD, the length n (0..255), n data bytes; the length and
// the data are escaped (a byte from 0xF8 up goes out as 0xF8, byte - 0xF0), so
// an unescaped 0xFD only ever starts a frame. The first data byte is the
// command.

#include "Classes/Net/Framing.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr uint8_t cDHD2200FrameStart = 0xFD;
inline constexpr uint8_t cDHD2200Escape = 0xF8;
inline constexpr int cDHD2200FaderCount = 16;

// Commands (first data byte).
inline constexpr uint8_t cDHD2200KeyPress = 0x47;      // from the console: group, key, state
inline constexpr uint8_t cDHD2200FaderStatus = 0xC9;   // request (fader) / report (fader, LEDs, status)
inline constexpr uint8_t cDHD2200Source = 0xCB;        // request (0) / select or report (fader, source)
inline constexpr uint8_t cDHD2200LCDText = 0x4B;       // from the console: line, count, characters
inline constexpr uint8_t cDHD2200ChannelOn = 0x4A;     // to the console: fader, 1 or 0
inline constexpr uint8_t cDHD2200Cue = 0x49;           // to the console: fader, 1 or 0

struct TParameterIDAndCaption {
  const char* ID;       // in parameter names
  const char* Caption;  // in parameter captions
};

// Row i is key i + 1 of the main-button group.
extern const std::array<TParameterIDAndCaption, 32> cDHD2200MainButtons;
// Row i is button i + 1 within a fader.
extern const std::array<TParameterIDAndCaption, 5> cDHD2200FaderButtons;
// Row i is bit i of a fader's LED word.
extern const std::array<TParameterIDAndCaption, 15> cDHD2200FaderLEDs;
// Row i is bit i of a fader's status word.
extern const std::array<TParameterIDAndCaption, 4> cDHD2200FaderStatusFlags;

// Cuts the byte stream into frames (data bytes, command first). Bytes before
// a start byte are skipped; a bare start byte inside a frame drops the cut
// frame and opens a new one; a frame of length 0 yields nothing. An escape
// byte followed by anything but 0x08..0x0F breaks the frame: it is dropped
// and the next start byte is waited for. Never raises.
class TDHD2200Framing final : public IFraming {
public:
  void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) override;
  // EFramingError for more than 255 data bytes (nothing to send then).
  std::string Encode(std::string_view iFrame) const override;
  void Reset() override;

private:
  enum class TStage { Idle, Length, Data };
  TStage fStage = TStage::Idle;
  bool fEscaped = false;
  size_t fLength = 0;
  std::string fFrame;
};

struct TDHD2200Update {
  std::string Parameter;
  TParameterValue Value;
};

// What the console's frames mean, with the last LED and status word of each
// fader, so that a status report publishes only the bits that changed (all
// of them the first time after Reset).
class TDHD2200Receiver {
public:
  // The updates one received frame stands for, in publishing order.
  std::vector<TDHD2200Update> Receive(std::string_view iFrame);
  // Forgets every fader's last report (a new link).
  void Reset();

private:
  struct TFaderStatus {
    bool Known = false;
    uint16_t LEDs = 0;
    uint16_t Status = 0;
  };
  void ReceiveFaderStatus(std::string_view iFrame, std::vector<TDHD2200Update>& ioUpdates);
  std::array<TFaderStatus, cDHD2200FaderCount> fLastFaderStatus{};
};

// The frames sent on every new link: a status request per fader 1..16, then
// the request of the sources.
std::vector<std::string> DHD2200ConnectFrames();

struct TDHD2200Write {
  std::string Frame;
  bool Echo = false;  // the console reports sources itself, on and cue are echoed
};

// The frame for a write to iParameter ("fader/N/on", "fader/N/cue",
// "fader/N/source" with N in 1..16); nothing for any other parameter.
std::optional<TDHD2200Write> DHD2200WriteFrame(std::string_view iParameter, const TParameterValue& iValue);
