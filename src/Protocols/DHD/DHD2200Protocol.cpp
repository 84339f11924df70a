/*
 * Implements the console's byte-level protocol. TDHD2200Framing cuts the escaped byte stream into
 * frames and escapes outgoing ones. TDHD2200Receiver turns incoming frames into parameter updates
 * and keeps each fader's last LED and status words, so a status report only publishes bits that
 * changed. DHD2200ConnectFrames and DHD2200WriteFrame build outgoing data frames, which the
 * framing then encodes. The ID tables map key numbers and bit positions to parameter names; the
 * connection uses the same tables to list its parameters.
 */
#include "Protocols/DHD/DHD2200Protocol.h"

#include "Classes/Text/Charset.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>

// Table order is key order: key 1 is "default" and key 32 is "talk2".
const std::array<TParameterIDAndCaption, 32> cDHD2200MainButtons = {{
    {"default", "Default"},   {"loadset", "Load Set"},       {"loadch", "Load Ch"},      {"menu", "Menu"},
    {"f1", "F1"},             {"f2", "F2"},                  {"f3", "F3"},               {"f4", "F4"},
    {"esc", "Esc"},           {"ok", "OK"},                  {"gain", "Gain"},           {"eqhigh", "EQ High"},
    {"dyn", "Dyn"},           {"fctsel", "Fct Sel"},         {"panbal", "Pan/Bal"},      {"eqmid", "EQ Mid"},
    {"aux1", "Aux 1"},        {"input", "Input"},            {"filter", "Filter"},       {"eqlow", "EQ Low"},
    {"aux2", "Aux 2"},        {"cfout", "CF Out"},           {"gp1", "GP 1"},            {"gp2", "GP 2"},
    {"gp3", "GP 3"},          {"gp4", "GP 4"},               {"monext", "Mon Ext"},      {"monselector", "Mon Selector"},
    {"monpgm2", "Mon Pgm 2"}, {"monpgm1", "Mon Pgm 1"},      {"talk1", "Talk 1"},        {"talk2", "Talk 2"},
}};

const std::array<TParameterIDAndCaption, 5> cDHD2200FaderButtons = {{
    {"program1", "Program 1"}, {"program2", "Program 2"}, {"select", "Select"}, {"cue", "Cue"}, {"on", "On"},
}};

const std::array<TParameterIDAndCaption, 15> cDHD2200FaderLEDs = {{
    {"inputlevel", "Input Level"}, {"inputerror", "Input Error"}, {"cfout", "CF Out"},
    {"gain", "Gain"},              {"panbal", "Pan/Bal"},         {"program1", "Program 1"},
    {"program2", "Program 2"},     {"eq", "EQ"},                  {"dyn", "Dyn"},
    {"aux1", "Aux1"},              {"aux2", "Aux2"},              {"select", "Select"},
    {"cue", "Cue"},                {"onbutton", "On Button"},     {"channelon", "Channel On Indicator"},
}};

const std::array<TParameterIDAndCaption, 4> cDHD2200FaderStatusFlags = {{
    {"inputmute", "Input Mute"}, {"timer", "Timer"}, {"faderstart", "Faderstart"},
    {"loadsetup", "Enable Load Channel Setup"},
}};

namespace {

// The length is a single byte, so a frame holds at most 255 data bytes.
constexpr size_t cMaxDataBytes = 255;
// A key press with group 8 is a main-panel button. Groups 0 to 3 are fader keys.
constexpr int cMainButtonGroup = 8;
constexpr int cLastFaderKeyGroup = 3;
// These are the rows "cue" (12) and "channelon" (14) in cDHD2200FaderLEDs.
constexpr int cCueLEDBit = 12;
constexpr int cChannelOnLEDBit = 14;

void AppendEscaped(std::string& ioBytes, uint8_t iByte)
{
  // 0xFD goes out as F8 0D and 0xF8 as F8 08, so no data byte ever looks like a start byte. Bytes
  // below 0xF8 pass unchanged.
  if (iByte >= cDHD2200Escape) {
    ioBytes += static_cast<char>(cDHD2200Escape);
    ioBytes += static_cast<char>(iByte - 0xF0);
  } else {
    ioBytes += static_cast<char>(iByte);
  }
}

uint8_t Byte(std::string_view iFrame, size_t iIndex)
{
  // The cast reads bytes from 0x80 up as 128..255 instead of negative char values.
  return static_cast<uint8_t>(iFrame[iIndex]);
}

bool IsFader(int iFader)
{
  return iFader >= 1 && iFader <= cDHD2200FaderCount;
}

std::string Frame(std::initializer_list<uint8_t> iBytes)
{
  return std::string(iBytes.begin(), iBytes.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// TDHD2200Framing

void TDHD2200Framing::Reset()
{
  // Idle makes every byte up to the next start byte be ignored.
  fStage = TStage::Idle;
  fEscaped = false;
  fLength = 0;
  fFrame.clear();
}

void TDHD2200Framing::Feed(std::string_view iBytes, std::vector<std::string>& ioFrames)
{
  for (const char c : iBytes) {
    auto b = static_cast<uint8_t>(c);
    // This check runs before escape handling, so a raw 0xFD always starts a frame. An escaped 0xFD
    // arrives as F8 0D and never reaches this check as 0xFD.
    if (b == cDHD2200FrameStart) {
      // Always a new frame: a frame cut off before it is dropped.
      Reset();
      fStage = TStage::Length;
      continue;
    }
    if (fStage == TStage::Idle) continue;  // noise between frames
    // An escape followed by 0x08..0x0F decodes to 0xF8..0xFF, so F8 0D becomes 0xFD.
    if (fEscaped) {
      fEscaped = false;
      if (b < 0x08 || b > 0x0F) {
        Reset();  // a broken escape: the frame cannot be trusted
        continue;
      }
      b = static_cast<uint8_t>(b + 0xF0);
    } else if (b == cDHD2200Escape) {
      fEscaped = true;
      continue;
    }
    if (fStage == TStage::Length) {
      fLength = b;
      if (fLength == 0) {
        Reset();  // an empty frame carries no command
        continue;
      }
      fStage = TStage::Data;
      continue;
    }
    fFrame += static_cast<char>(b);
    // A frame is emitted once it holds fLength bytes, so FD 02 CB 00 yields the two bytes CB 00.
    if (fFrame.size() == fLength) {
      ioFrames.push_back(std::move(fFrame));
      // Reset clears the moved-from fFrame and returns to Idle until the next start byte.
      Reset();
    }
  }
}

std::string TDHD2200Framing::Encode(std::string_view iFrame) const
{
  // The limit is checked before anything is built, so an oversized frame produces no bytes at all.
  if (iFrame.size() > cMaxDataBytes)
    throw EFramingError(fmt::sprintf("Frame longer than %d bytes", static_cast<int>(cMaxDataBytes)));
  std::string bytes;
  // The worst case is the start byte plus every byte escaped, length included: 1 + 2 * (n + 1) =
  // 2n + 3.
  bytes.reserve(2 * iFrame.size() + 3);
  bytes += static_cast<char>(cDHD2200FrameStart);
  // Lengths of 248..255 are escaped too and take two bytes.
  AppendEscaped(bytes, static_cast<uint8_t>(iFrame.size()));
  for (const char c : iFrame) AppendEscaped(bytes, static_cast<uint8_t>(c));
  return bytes;
}

// ---------------------------------------------------------------------------
// TDHD2200Receiver

void TDHD2200Receiver::Reset()
{
  // Only Known is cleared. The old words stay in place but are not compared while Known is false.
  for (TFaderStatus& status : fLastFaderStatus) status.Known = false;
}

std::vector<TDHD2200Update> TDHD2200Receiver::Receive(std::string_view iFrame)
{
  std::vector<TDHD2200Update> updates;
  if (iFrame.empty()) return updates;
  const size_t length = iFrame.size();
  switch (Byte(iFrame, 0)) {
  case cDHD2200KeyPress: {
    // Each command's length is checked before its bytes are read, so Byte never indexes past the
    // frame.
    if (length != 4) break;
    const int group = Byte(iFrame, 1);
    const int key = Byte(iFrame, 2);
    const bool pressed = Byte(iFrame, 3) == 1;
    if (group == cMainButtonGroup) {
      if (key >= 1 && key <= static_cast<int>(cDHD2200MainButtons.size()))
        updates.push_back({fmt::sprintf("main/button/%s", cDHD2200MainButtons[key - 1].ID),
                           TParameterValue::FromBoolean(pressed)});
    } else if (group <= cLastFaderKeyGroup) {
      // Key 23 gives fader 3, button 3, which is "select". Key 10 gives button 0 and is dropped.
      const int fader = key / 10 + 1;
      const int button = key % 10;
      if (IsFader(fader) && button >= 1 && button <= static_cast<int>(cDHD2200FaderButtons.size()))
        updates.push_back({fmt::sprintf("fader/%d/button/%s", fader, cDHD2200FaderButtons[button - 1].ID),
                           TParameterValue::FromBoolean(pressed)});
    }
    break;
  }
  case cDHD2200FaderStatus:
    if (length == 6) ReceiveFaderStatus(iFrame, updates);
    break;
  case cDHD2200Source: {
    if (length != 4) break;
    const int fader = Byte(iFrame, 1);
    if (IsFader(fader))
      updates.push_back({fmt::sprintf("fader/%d/source", fader),
                         TParameterValue::FromInteger(Byte(iFrame, 2) * 256 + Byte(iFrame, 3))});
    break;
  }
  case cDHD2200LCDText: {
    if (length <= 2) break;
    const int line = Byte(iFrame, 1);
    if (line != 1 && line != 2) break;
    // The count may claim more characters than the frame holds.
    const size_t count = std::min<size_t>(Byte(iFrame, 2), length - 3);
    updates.push_back({fmt::sprintf("main/lcd/%d", line),
                       TParameterValue::FromString(Cp1252ToUtf8(iFrame.substr(3, count)))});
    break;
  }
  default: break;
  }
  return updates;
}

void TDHD2200Receiver::ReceiveFaderStatus(std::string_view iFrame, std::vector<TDHD2200Update>& ioUpdates)
{
  const int fader = Byte(iFrame, 1);
  if (!IsFader(fader)) return;
  TFaderStatus& last = fLastFaderStatus[fader - 1];
  // Bit i of the LED word is row i of cDHD2200FaderLEDs, so bit 15 has no row. In the status word,
  // only bits 0..3 have rows.
  const auto leds = static_cast<uint16_t>(Byte(iFrame, 2) << 8 | Byte(iFrame, 3));
  const auto status = static_cast<uint16_t>(Byte(iFrame, 4) << 8 | Byte(iFrame, 5));
  for (size_t bit = 0; bit < cDHD2200FaderLEDs.size(); ++bit) {
    const bool on = (leds >> bit) & 1;
    // Once a report is known, unchanged bits are skipped. The first report after Reset publishes
    // all 15.
    if (last.Known && on == static_cast<bool>((last.LEDs >> bit) & 1)) continue;
    const TParameterValue value = TParameterValue::FromBoolean(on);
    ioUpdates.push_back({fmt::sprintf("fader/%d/led/%s", fader, cDHD2200FaderLEDs[bit].ID), value});
    // The cue and channel-on LEDs also feed the writable fader/N/cue and fader/N/on, so those only
    // update when the LED bit changes.
    if (bit == cCueLEDBit) ioUpdates.push_back({fmt::sprintf("fader/%d/cue", fader), value});
    if (bit == cChannelOnLEDBit) ioUpdates.push_back({fmt::sprintf("fader/%d/on", fader), value});
  }
  for (size_t bit = 0; bit < cDHD2200FaderStatusFlags.size(); ++bit) {
    const bool on = (status >> bit) & 1;
    if (last.Known && on == static_cast<bool>((last.Status >> bit) & 1)) continue;
    ioUpdates.push_back({fmt::sprintf("fader/%d/status/%s", fader, cDHD2200FaderStatusFlags[bit].ID),
                         TParameterValue::FromBoolean(on)});
  }
  // The words are stored after both loops, so each comparison uses the previous report.
  last = {true, leds, status};
}

// ---------------------------------------------------------------------------

std::vector<std::string> DHD2200ConnectFrames()
{
  std::vector<std::string> frames;
  for (int fader = 1; fader <= cDHD2200FaderCount; ++fader)
    frames.push_back(Frame({cDHD2200FaderStatus, static_cast<uint8_t>(fader)}));
  // The source request carries 0 in place of a fader number.
  frames.push_back(Frame({cDHD2200Source, 0}));
  return frames;
}

std::optional<TDHD2200Write> DHD2200WriteFrame(std::string_view iParameter, const TParameterValue& iValue)
{
  constexpr std::string_view cPrefix = "fader/";
  if (!iParameter.starts_with(cPrefix)) return std::nullopt;
  const std::string_view rest = iParameter.substr(cPrefix.size());
  const size_t slash = rest.find('/');
  // slash == 0 rejects "fader//on", and npos rejects "fader/3" with nothing after it.
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = rest.substr(0, slash);
  // The digit check rejects a sign such as "-1". An overlong run of digits fails in from_chars as
  // out of range.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int fader = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fader);
  if (error != std::errc() || !IsFader(fader)) return std::nullopt;
  const std::string_view what = rest.substr(slash + 1);
  const auto f = static_cast<uint8_t>(fader);
  // Any value that reads as true sends 1.
  if (what == "on") return TDHD2200Write{Frame({cDHD2200ChannelOn, f, iValue.ToBoolean() ? uint8_t{1} : uint8_t{0}}), true};
  if (what == "cue") return TDHD2200Write{Frame({cDHD2200Cue, f, iValue.ToBoolean() ? uint8_t{1} : uint8_t{0}}), true};
  if (what == "source") {
    // Only the low 16 bits are kept: 70000 becomes 4464 (0x1170) and is sent as 0x11 0x70.
    const auto source = static_cast<uint16_t>(iValue.ToInteger() & 0xFFFF);
    return TDHD2200Write{Frame({cDHD2200Source, f, static_cast<uint8_t>(source >> 8), static_cast<uint8_t>(source & 0xFF)}), false};
  }
  return std::nullopt;
}
