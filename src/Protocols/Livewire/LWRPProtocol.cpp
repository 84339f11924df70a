/*
 * Converts LWRP text lines into parameter updates and parameter writes into text lines, without
 * touching sockets. ParseLWRPLine splits a line into a verb, plain words and keyed values.
 * TLWRPReplyHandler::HandleLine dispatches on the verb and passes the fields to the TUpdates
 * helpers or to the stateful handlers for pins, mixer and levels. LWRPWriteLines matches a
 * parameter name against fixed patterns and formats the commands, and raises ELWRPWriteError
 * before anything is returned for a value that cannot be sent. LWRPLevelCommand and
 * LWRPNodeCountsOfReply serve the level-detection setup and the dialog's "Retrieve from Device".
 */
#include "Protocols/Livewire/LWRPProtocol.h"

#include "Classes/Connections/BaseParameterConnection.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cctype>

namespace {

std::optional<int32_t> Int32Of(std::string_view iText)
{
  int32_t value = 0;
  if (!TryTextToInt32(iText, value)) return std::nullopt;
  return value;
}

// A null pointer, meaning the key was absent, gives no number, the same result as an unreadable
// text.
std::optional<int32_t> Int32Of(const std::string* iText)
{
  return iText ? Int32Of(*iText) : std::nullopt;
}

// The first plain word as a number: the port, source or destination a reply is about.
std::optional<int32_t> FirstNumber(const TLWRPLine& iLine)
{
  // For "SRC 3 PSNM:…" the words are ["3"], so the result is 3; a line with no plain word gives
  // none.
  return iLine.Words.empty() ? std::nullopt : Int32Of(iLine.Words.front());
}

// "STAT <iWhat> <n>": exactly two words, the second a number.
std::optional<int32_t> StatNumber(const TLWRPLine& iLine, std::string_view iWhat)
{
  // "STAT DST 4 STREAM:UP" has the words ["DST", "4"] and gives 4 for iWhat "DST". Any other word
  // count, or another first word, gives none.
  if (iLine.Words.size() != 2 || iLine.Words[0] != iWhat) return std::nullopt;
  return Int32Of(iLine.Words[1]);
}

// Appends to the caller's vector through a reference, so it must not outlive the HandleLine call
// it was made in. Every method skips a missing key except Boolean, which always appends.
class TUpdates {
public:
  explicit TUpdates(std::vector<TLWRPUpdate>& ioUpdates) : fUpdates(ioUpdates) {}
  void Text(std::string iName, const std::string* iValue)
  {
    if (iValue) fUpdates.push_back({std::move(iName), TParameterValue::FromString(*iValue)});
  }
  // True exactly when the value is iTrueText.
  void Flag(std::string iName, const std::string* iValue, std::string_view iTrueText)
  {
    if (iValue) Boolean(std::move(iName), *iValue == iTrueText);
  }
  void Boolean(std::string iName, bool iValue)
  {
    fUpdates.push_back({std::move(iName), TParameterValue::FromBoolean(iValue)});
  }
  // Only a value that is an integer.
  void Integer(std::string iName, const std::string* iValue)
  {
    if (const std::optional<int32_t> number = Int32Of(iValue))
      fUpdates.push_back({std::move(iName), TParameterValue::FromInteger(*number)});
  }
  // Tenths of a dB as a float; a value that is no number reads as 0.
  void Gain(std::string iName, const std::string* iValue)
  {
    // A missing key adds nothing, but a present non-numeric value is sent as 0 dB. "-35" becomes
    // -3.5.
    if (iValue)
      fUpdates.push_back({std::move(iName), TParameterValue::FromFloat(Int32Of(*iValue).value_or(0) / 10.0)});
  }

private:
  std::vector<TLWRPUpdate>& fUpdates;
};

// Tenths of iValue, truncated toward zero; a value beyond the 32-bit range
// (or NaN) cannot be sent.
int32_t Tenths(double iValue)
{
  // 12.35 gives 123.5, which is cast to 123; -0.05 gives -0.5, which is cast to 0.
  const double tenths = iValue * 10.0;
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too;
  // the limits are one beyond each end of the int32 range.
  if (!(tenths > -2147483649.0 && tenths < 2147483648.0))
    throw ELWRPWriteError(fmt::sprintf("Value out of range: %s", FloatToText(iValue)));
  return static_cast<int32_t>(tenths);
}

int32_t IntegerValue(const TParameterValue& iValue)
{
  // Checked in 64 bits before narrowing, so a value outside int32 raises an error instead of
  // wrapping.
  const int64_t value = iValue.ToInteger();
  if (value < INT32_MIN || value > INT32_MAX)
    throw ELWRPWriteError(fmt::sprintf("Value out of range: %d", value));
  return static_cast<int32_t>(value);
}

// A pin write: the pin string "xxxxx" with the pin's position set. A trigger
// pulses the pin (active, then inactive).
std::vector<std::string> PinLines(const char* iVerb, int32_t iPort, int32_t iPin, bool iInvertLogic,
                                  const TParameterValue& iValue)
{
  const auto line = [&](char iState) {
    std::string pins = "xxxxx";
    // iPin must be 1..5; LWRPWriteLines checks this before calling. Pin 2 of port 3 set high gives
    // "GPO 3 xHxxx", and the other positions stay "x".
    pins[static_cast<size_t>(iPin - 1)] = iState;
    return fmt::sprintf("%s %d %s", iVerb, iPort, pins);
  };
  if (iValue.ValueType == pvtTrigger)
    return {line(iInvertLogic ? 'L' : 'H'), line(iInvertLogic ? 'H' : 'L')};
  // Logical true is 'H' unless the logic is inverted; with inversion true becomes 'L' and false
  // becomes 'H'.
  return {line(iValue.ToBoolean() != iInvertLogic ? 'H' : 'L')};
}

}  // namespace

// --- Level detection ---------------------------------------------------------------

std::string LWRPLevelCommand(TLevelDetectType iType, int iChannel, const TLWRPLevelConfig& iConfig)
{
  // Levels are sent in tenths of a dB: a ClipLevel of -10.0 gives CLIP.LEVEL:-100, and -60.0 gives
  // LOW.LEVEL:-600. Durations are sent as they are stored.
  return fmt::sprintf("LVL %s %d CLIP.LEVEL:%d CLIP.TIME:%d LOW.LEVEL:%d LOW.TIME:%d",
                      iType == ldtInput ? "ICH" : "OCH", iChannel, TruncFloatToInteger<int32_t>(iConfig.ClipLevel * 10),
                      iConfig.ClipDuration, TruncFloatToInteger<int32_t>(iConfig.SilenceLevel * 10),
                      iConfig.SilenceDuration);
}

// --- Lines ---------------------------------------------------------------------------

const std::string* TLWRPLine::Find(std::string_view iKey) const
{
  // The map's transparent comparator lets a string_view key be looked up without building a
  // std::string.
  const auto found = Values.find(iKey);
  return found == Values.end() ? nullptr : &found->second;
}

bool ParseLWRPLine(std::string_view iLine, TLWRPLine& oLine)
{
  // Cleared first, so a failed parse leaves an empty line and no fields from the previous call.
  oLine = {};
  std::vector<std::string> tokens;
  std::string token;
  bool quoted = false;
  for (size_t i = 0; i < iLine.size(); ++i) {
    const char c = iLine[i];
    if (!quoted) {
      if (c == ' ') {
        if (!token.empty()) tokens.push_back(std::move(token));
        token.clear();
        continue;
      }
      token += c;
      // A quote opens a quoted stretch; until the closing quote, spaces belong to the token.
      quoted = c == '"';
    } else if (c == '\\' && i + 1 < iLine.size() && iLine[i + 1] == '"') {
      token += '"';
      ++i;
    } else {
      token += c;
      quoted = c != '"';
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));
  if (tokens.empty()) return false;

  oLine.Verb = std::move(tokens.front());
  for (size_t t = 1; t < tokens.size(); ++t) {
    std::string& item = tokens[t];
    const size_t colon = item.find(':');
    // A token stays a plain word if it has no colon, if its only colon is its first character, or
    // if it starts with a quote.
    if (colon == std::string::npos || item.find(':', 1) == std::string::npos || item.front() == '"') {
      oLine.Words.push_back(std::move(item));
      continue;
    }
    std::string value = item.substr(colon + 1);
    if (!value.empty() && value.front() == '"') {
      // Strips the outer quotes: "Studio "A"" becomes Studio "A". A value that is a lone quote
      // becomes empty.
      value = value.size() < 2 ? std::string() : value.substr(1, value.size() - 2);
      for (size_t pair = value.find("\\\""); pair != std::string::npos; pair = value.find("\\\"", pair + 1))
        value.erase(pair, 1);
    }
    // The key is the text before the first colon, and a repeated key overwrites the earlier value.
    oLine.Values.insert_or_assign(item.substr(0, colon), std::move(value));
  }
  return true;
}

std::string EscapeLWRPString(std::string_view iText)
{
  std::string escaped;
  escaped.reserve(iText.size());
  for (char c : iText) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string LWRPQuotedText(std::string_view iText)
{
  // The view is built with an explicit length of 3, because a plain literal would stop at the NUL
  // and the NUL check would be lost.
  if (iText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw ELWRPWriteError("Text contains CR, LF or NUL");
  if (iText.ends_with('\\') || iText.find("\\\"") != std::string_view::npos)
    throw ELWRPWriteError("Text contains a backslash before a quote or at its end");
  return "\"" + EscapeLWRPString(iText) + "\"";
}

// --- Replies -------------------------------------------------------------------------

TLWRPReplyHandler::TLWRPReplyHandler(bool iInvertLogic, int iMixpoints)
    : fInvertLogic(iInvertLogic), fMixpoints(std::clamp(iMixpoints, 0, cLWRPMaxMixpoints))
{
  // The grid holds one entry per output and input pair; 256 mix points give 65536 entries. Zero
  // mix points give an empty grid, and HandleMixer then rejects every output.
  fMixerState.resize(static_cast<size_t>(fMixpoints) * static_cast<size_t>(fMixpoints));
}

void TLWRPReplyHandler::HandleLine(std::string_view iLine, std::vector<TLWRPUpdate>& ioUpdates)
{
  TLWRPLine line;
  if (!ParseLWRPLine(iLine, line)) return;
  TUpdates updates(ioUpdates);
  const std::string& verb = line.Verb;

  if (verb == "VER") {
    updates.Text("device/name", line.Find("DEVN"));
    updates.Text("device/product", line.Find("PRODUCT"));
    updates.Text("device/model", line.Find("MODEL"));
    updates.Text("device/version", line.Find("SVER"));
  } else if (verb == "SRC") {
    const std::optional<int32_t> n = FirstNumber(line);
    if (!n) return;
    const std::string prefix = fmt::sprintf("source/%d/", *n);
    updates.Text(prefix + "name", line.Find("PSNM"));
    updates.Flag(prefix + "enabled", line.Find("RTPE"), "1");
    updates.Text(prefix + "address", line.Find("RTPA"));
    updates.Integer(prefix + "channels", line.Find("NCHN"));
    updates.Gain(prefix + "gain", line.Find("INGN"));
  } else if (verb == "DST") {
    const std::optional<int32_t> n = FirstNumber(line);
    if (!n) return;
    const std::string prefix = fmt::sprintf("destination/%d/", *n);
    updates.Text(prefix + "name", line.Find("NAME"));
    updates.Text(prefix + "address", line.Find("ADDR"));
    updates.Integer(prefix + "channels", line.Find("NCHN"));
    updates.Gain(prefix + "gain", line.Find("OUGN"));
  } else if (verb == "GPI" || verb == "GPO") {
    const std::optional<int32_t> n = FirstNumber(line);
    if (!n) return;
    const bool input = verb == "GPI";
    // A keyed CMD value is reported as a message; otherwise only a line shaped like "GPI 3 hHlLx"
    // (two words, five characters) is read as pins.
    if (const std::string* message = line.Find("CMD"))
      updates.Text(fmt::sprintf(input ? "gpi/%d/message" : "gpo/%d/message", *n), message);
    else if (line.Words.size() == 2 && line.Words[1].size() == 5)
      HandlePins(input ? "gpi" : "gpo", input ? fLastGPIState : fLastGPOState, *n, line.Words[1], ioUpdates);
  } else if (verb == "MIX") {
    HandleMixer(line, ioUpdates);
  } else if (verb == "STAT") {
    // Only the first pattern that matches applies; a STAT line with any other subject adds
    // nothing.
    if (const std::optional<int32_t> n = StatNumber(line, "DST")) {
      updates.Flag(fmt::sprintf("destination/%d/up", *n), line.Find("STREAM"), "UP");
      updates.Text(fmt::sprintf("destination/%d/receiveaddress", *n), line.Find("RADDR"));
    } else if (const std::optional<int32_t> n = StatNumber(line, "SRC")) {
      updates.Text(fmt::sprintf("source/%d/sendaddress", *n), line.Find("ADDR"));
    } else if (const std::optional<int32_t> n = StatNumber(line, "ICH")) {
      updates.Flag(fmt::sprintf("input/%d/aessync", *n), line.Find("AESSYNC"), "OK");
    }
  } else if (verb == "FPSTAT") {
    updates.Flag("status/psu", line.Find("PSU"), "1");
    updates.Flag("status/poe", line.Find("POE"), "1");
    updates.Flag("status/net0", line.Find("NET0"), "1");
    updates.Flag("status/net1", line.Find("NET1"), "1");
    double temperature = 0;
    // The temperature is added only if the text reads as a number. The flags above use the plain
    // Flag rule: true only for "1".
    if (const std::string* text = line.Find("TEMP"); text && TryTextToFloat(*text, temperature))
      ioUpdates.push_back({"status/temperature", TParameterValue::FromFloat(temperature)});
  } else if (verb == "LVL") {
    HandleLevel(line, ioUpdates);
  }
}

void TLWRPReplyHandler::HandlePins(const char* iPrefix, std::map<int32_t, std::string>& ioLastState, int32_t iPort,
                                   std::string iPins, std::vector<TLWRPUpdate>& ioUpdates)
{
  // Negative port numbers are ignored and never stored.
  if (iPort < 0) return;
  const auto last = ioLastState.find(iPort);
  // Before the first report of a port nothing of it is known: every pin counts.
  if (last == ioLastState.end())
    std::transform(iPins.begin(), iPins.end(), iPins.begin(), [](char c) { return char(std::toupper(uint8_t(c))); });
  if (last != ioLastState.end())
    last->second = iPins;
  else if (ioLastState.size() < cMaxTrackedPorts)
    ioLastState.emplace(iPort, iPins);
  for (size_t p = 0; p < iPins.size(); ++p) {
    if (iPins[p] != 'H' && iPins[p] != 'L') continue;
    const bool high = iPins[p] == 'H';
    ioUpdates.push_back({fmt::sprintf("%s/%d/pin/%d", iPrefix, iPort, p + 1),
                         TParameterValue::FromBoolean(high != fInvertLogic)});
  }
}

void TLWRPReplyHandler::HandleMixer(const TLWRPLine& iLine, std::vector<TLWRPUpdate>& ioUpdates)
{
  const std::optional<int32_t> output = FirstNumber(iLine);
  if (!output || *output < 1 || *output > fMixpoints) return;
  for (int input = 1; input <= fMixpoints; ++input) {
    // Each input's level is under the key of its number, as in "MIX 2 1:-100 3:0". A missing or
    // unreadable key reads as cNoMixLevel (-1000).
    const int32_t level = Int32Of(iLine.Find(std::to_string(input))).value_or(cNoMixLevel);
    TMixerState& state = fMixerState[static_cast<size_t>(*output - 1) * static_cast<size_t>(fMixpoints) +
                                     static_cast<size_t>(input - 1)];
    // A known level that has not changed is skipped. With 4 mix points, the first "MIX 2 1:-100"
    // reports all four inputs of output 2, with -100 for input 1 and -1000 for inputs 2 to 4.
    if (state.Known && state.Value == level) continue;
    state.Known = true;
    state.Value = level;
    ioUpdates.push_back({fmt::sprintf("mixer/%d/%d", *output, input), TParameterValue::FromInteger(level)});
  }
}

void TLWRPReplyHandler::HandleLevel(const TLWRPLine& iLine, std::vector<TLWRPUpdate>& ioUpdates)
{
  if (iLine.Words.size() != 3) return;
  const std::string& type = iLine.Words[0];
  if (type != "ICH" && type != "OCH") return;
  // "<channel>.<L|R>"
  const std::string& where = iLine.Words[1];
  const size_t dot = where.find('.');
  // Accepts only "<digits>.L" or "<digits>.R": the dot must be the second-to-last character and
  // not the first, so "3.L" passes and "3.LR" or ".L" do not.
  if (dot == std::string::npos || dot == 0 || dot + 2 != where.size() || (where.back() != 'L' && where.back() != 'R'))
    return;
  const std::string_view digits = std::string_view(where).substr(0, dot);
  // Only digits are allowed before the dot, so a sign or spaces that Int32Of might accept are
  // rejected here.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  const std::optional<int32_t> channel = Int32Of(digits);
  if (!channel || *channel < 1 || *channel > cLWRPLevelChannels) return;

  const std::string& event = iLine.Words[2];
  const bool silence = event == "LOW" || event == "NO-LOW";
  if (!silence && event != "CLIP" && event != "NO-CLIP") return;
  const bool on = event == "LOW" || event == "CLIP";

  const size_t side = where.back() == 'L' ? 0 : 1;
  auto& sides = fLevelState[type == "ICH" ? ldtInput : ldtOutput][static_cast<size_t>(*channel - 1)];
  TSideFlags& mine = sides[side];
  const TSideFlags& other = sides[1 - side];
  bool& flag = silence ? mine.Silent : mine.Clipping;
  bool& known = silence ? mine.SilenceKnown : mine.ClippingKnown;
  flag = on;
  known = true;
  // The other side counts only if its flag is set and has been reported; a side never reported
  // counts as off.
  const bool otherOn = silence ? other.Silent && other.SilenceKnown : other.Clipping && other.ClippingKnown;

  const std::string prefix = fmt::sprintf(type == "ICH" ? "input/%d/%s/" : "output/%d/%s/", *channel,
                                          silence ? "silence" : "clip");
  ioUpdates.push_back({prefix + (side == 0 ? "left" : "right"), TParameterValue::FromBoolean(on)});
  // With the other side on, "both" changes (and "any" stays on); otherwise "any".
  ioUpdates.push_back({prefix + (otherOn ? "both" : "any"), TParameterValue::FromBoolean(on)});
}

// --- Writes ------------------------------------------------------------------------------

std::vector<std::string> LWRPWriteLines(const TLWRPWriteSettings& iSettings, std::string_view iParameter,
                                        const TParameterValue& iValue)
{
  // Built once on the first call and shared by later calls. Numbers are captured as text and
  // range-checked below.
  static const TWritePattern cGPOPin("gpo/(\\d+)/pin/(\\d+)");
  static const TWritePattern cGPOMessage("gpo/(\\d+)/message");
  static const TWritePattern cGPIPin("gpi/(\\d+)/pin/(\\d+)");
  static const TWritePattern cGPIMessage("gpi/(\\d+)/message");
  static const TWritePattern cDestination("destination/(\\d+)/(\\S+)");
  static const TWritePattern cSource("source/(\\d+)/(\\S+)");
  static const TWritePattern cMixer("mixer/(\\d+)/(\\d+)");

  const auto number = [](const TRegexMatch& iMatch, size_t iGroup) { return Int32Of(iMatch.Groups[iGroup]); };
  const auto inRange = [](std::optional<int32_t> iNumber, int32_t iMax) {
    return iNumber && *iNumber >= 1 && *iNumber <= iMax;
  };

  TRegexMatch match;
  // GPO is tried first, and a match from either pattern is left in match; the verb is then taken
  // from the name's prefix.
  if ((match = cGPOPin.Match(iParameter)).Success || (match = cGPIPin.Match(iParameter)).Success) {
    const bool output = iParameter.starts_with("gpo");
    // A GPI pin write is dropped unless WriteableGPIs is set. GPI message writes below have no
    // such check.
    if (!output && !iSettings.WriteableGPIs) return {};
    const std::optional<int32_t> port = number(match, 1), pin = number(match, 2);
    // The port must lie in 1..the configured count and the pin in 1..5, so PinLines never indexes
    // outside "xxxxx".
    if (!inRange(port, output ? iSettings.GPOCount : iSettings.GPICount) || !inRange(pin, 5)) return {};
    return PinLines(output ? "GPO" : "GPI", *port, *pin, iSettings.InvertLogic, iValue);
  }
  if ((match = cGPOMessage.Match(iParameter)).Success || (match = cGPIMessage.Match(iParameter)).Success) {
    const bool output = iParameter.starts_with("gpo");
    const std::optional<int32_t> port = number(match, 1);
    if (!inRange(port, output ? iSettings.GPOCount : iSettings.GPICount)) return {};
    return {fmt::sprintf("%s %d CMD:%s", output ? "GPO" : "GPI", *port, LWRPQuotedText(iValue.ToString()))};
  }
  if ((match = cDestination.Match(iParameter)).Success) {
    const std::optional<int32_t> n = number(match, 1);
    const std::string& item = match.Groups[2];
    // Destination and source numbers are only checked to be numbers, not against a count. Items
    // other than the listed ones, such as "up", send nothing.
    if (!n) return {};
    if (item == "address") return {fmt::sprintf("DST %d ADDR:%s", *n, LWRPQuotedText(iValue.ToString()))};
    if (item == "name") return {fmt::sprintf("DST %d NAME:%s", *n, LWRPQuotedText(iValue.ToString()))};
    if (item == "channels") return {fmt::sprintf("DST %d NCHN:%d", *n, IntegerValue(iValue))};
    if (item == "gain") return {fmt::sprintf("DST %d OUGN:%d", *n, Tenths(iValue.ToFloat()))};
    return {};
  }
  if ((match = cSource.Match(iParameter)).Success) {
    const std::optional<int32_t> n = number(match, 1);
    const std::string& item = match.Groups[2];
    if (!n) return {};
    if (item == "address") return {fmt::sprintf("SRC %d RTPA:%s", *n, LWRPQuotedText(iValue.ToString()))};
    if (item == "name") return {fmt::sprintf("SRC %d PSNM:%s", *n, LWRPQuotedText(iValue.ToString()))};
    if (item == "gain") return {fmt::sprintf("SRC %d INGN:%d", *n, Tenths(iValue.ToFloat()))};
    if (item == "enabled") return {fmt::sprintf("SRC %d RTPE:%d", *n, iValue.ToBoolean() ? 1 : 0)};
    return {};
  }
  if ((match = cMixer.Match(iParameter)).Success) {
    const std::optional<int32_t> output = number(match, 1), input = number(match, 2);
    if (!output || !input) return {};
    const int64_t level = iValue.ToInteger();
    // A level of -1000 or below sends "MIX o i" without a level. Any other level goes through
    // IntegerValue, which raises an error above the int32 range.
    if (level <= TLWRPReplyHandler::cNoMixLevel) return {fmt::sprintf("MIX %d %d", *output, *input)};
    return {fmt::sprintf("MIX %d %d:%d", *output, *input, IntegerValue(iValue))};
  }
  return {};
}

// --- Node properties --------------------------------------------------------------------

std::optional<TLWRPNodeCounts> LWRPNodeCountsOfReply(std::string_view iLine)
{
  TLWRPLine line;
  // A reply with another verb gives none; ShowRetrievedProperties then shows it as an unexpected
  // reply.
  if (!ParseLWRPLine(iLine, line) || line.Verb != "VER") return std::nullopt;
  TLWRPNodeCounts counts;
  const auto take = [&](std::string_view iKey, std::string& oCount) {
    // A missing key keeps the default "0", and a present value is copied as text without checking
    // that it is a number.
    if (const std::string* value = line.Find(iKey)) oCount = *value;
  };
  take("NDST", counts.Destinations);
  take("NSRC", counts.Sources);
  take("NGPI", counts.GPIs);
  take("NGPO", counts.GPOs);
  take("MIX", counts.Mixpoints);
  take("INP", counts.Inputs);
  return counts;
}
