#pragma once
// The Livewire Routing Protocol as text, without sockets: one command or reply
// per line, a verb, plain words and keyed values ("KEY:value", the value
// possibly a quoted text with \" for a quote inside).
//
//   SRC 3 PSNM:"Studio \"A\"" RTPE:1 NCHN:2     <- verb SRC, word 3, three keyed values
//
// ParseLWRPLine splits a line; TLWRPReplyHandler turns reply lines into
// parameter updates and keeps the state that needs (pin strings per GPIO port,
// mixer levels, silence and clipping flags); LWRPWriteLines turns a parameter
// write into command lines; LWRPQuotedText makes a text safe to send.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// --- Level detection settings -------------------------------------------------

enum TLevelDetectType { ldtInput, ldtOutput };

constexpr auto EnumTableOf(TLevelDetectType)
{
  return MakeEnumTable<TLevelDetectType>("ldt", {
      {.Value = ldtInput, .Key = "Input"},
      {.Value = ldtOutput, .Key = "Output"},
  });
}

inline constexpr int cLWRPLevelChannels = 24;  // channels 1..24 per type

// The largest mixer handled: outputs and inputs 1..256 (65536 mix points).
inline constexpr int cLWRPMaxMixpoints = 256;
// Most sources, destinations, GPI and GPO ports or inputs one node (or engine)
// has; as many as the port tracking keeps.
inline constexpr int cLWRPMaxCount = 4096;

// One level-detection channel. The initial values are those a stored entry
// without the keys reads as, so a new channel detects at sensible levels.
struct TLWRPLevelConfig {
  static constexpr double cDefaultSilenceLevel = -60.0;
  static constexpr int32_t cDefaultSilenceDuration = 3000;
  static constexpr double cDefaultClipLevel = -10.0;
  static constexpr int32_t cDefaultClipDuration = 3000;

  bool Enabled = false;
  double SilenceLevel = cDefaultSilenceLevel;      // dB
  int32_t SilenceDuration = cDefaultSilenceDuration;  // ms
  double ClipLevel = cDefaultClipLevel;            // dB
  int32_t ClipDuration = cDefaultClipDuration;     // ms

  friend bool operator==(const TLWRPLevelConfig&, const TLWRPLevelConfig&) = default;
};

// [type][channel - 1]
using TLevelDetectConfig = std::array<std::array<TLWRPLevelConfig, cLWRPLevelChannels>, 2>;

// The command that sets up detection on one channel:
// "LVL ICH 2 CLIP.LEVEL:-100 CLIP.TIME:3000 LOW.LEVEL:-600 LOW.TIME:3000"
// (levels in tenths of a dB, truncated toward zero).
std::string LWRPLevelCommand(TLevelDetectType iType, int iChannel, const TLWRPLevelConfig& iConfig);

// --- Lines ----------------------------------------------------------------------

struct TLWRPLine {
  std::string Verb;
  std::vector<std::string> Words;  // plain tokens in order, quotes kept
  std::map<std::string, std::string, std::less<>> Values;  // keyed values; a later key wins

  // The value under iKey, or null.
  const std::string* Find(std::string_view iKey) const;
};

// Splits a line into verb, words and keyed values (oLine is cleared first).
// Blanks (only the space) separate tokens outside quotes; inside a quoted
// stretch \" stands for a quote. False for a line without tokens.
bool ParseLWRPLine(std::string_view iLine, TLWRPLine& oLine);

// The text with every quote replaced by a backslash and a quote.
std::string EscapeLWRPString(std::string_view iText);

// Raised for a write that cannot be sent as it is (nothing is sent).
class ELWRPWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The text between quotes, escaped. A text that would not come back whole
// from the node's splitter could end the quoted stretch early or never, and
// the rest of the line would become keys of its own: CR, LF and NUL (a line
// of its own), and a backslash right before a quote or at the end (it would
// swallow the escape or the closing quote) raise ELWRPWriteError.
std::string LWRPQuotedText(std::string_view iText);

// --- Replies ----------------------------------------------------------------------

// One value a reply reports.
struct TLWRPUpdate {
  std::string Name;
  TParameterValue Value;
};

// Turns reply lines into updates. Keeps, across links, the pin strings seen
// per GPI and GPO port (the first report of a port gives every pin), the
// mixer levels (only changes are reported) and the silence and clipping
// flags per channel side. Not thread-safe: one reader feeds it.
class TLWRPReplyHandler {
public:
  // Distinct GPI (and GPO) ports whose pin strings are kept; reports of
  // further ports count as first reports every time.
  static constexpr size_t cMaxTrackedPorts = 4096;
  // Mixer levels: -1000 is a mix point without a level.
  static constexpr int32_t cNoMixLevel = -1000;

  // iInvertLogic: an electrically high pin is false. iMixpoints: outputs and
  // inputs of the mixer both run 1..iMixpoints (0 or less: no mixer; more
  // than cLWRPMaxMixpoints: that many).
  TLWRPReplyHandler(bool iInvertLogic, int iMixpoints);

  // Appends what iLine reports; lines that fit no reply are ignored.
  void HandleLine(std::string_view iLine, std::vector<TLWRPUpdate>& ioUpdates);

private:
  struct TMixerState {
    bool Known = false;
    int32_t Value = cNoMixLevel;
  };
  struct TSideFlags {
    bool Silent = false, SilenceKnown = false, Clipping = false, ClippingKnown = false;
  };

  void HandlePins(const char* iPrefix, std::map<int32_t, std::string>& ioLastState, int32_t iPort,
                  std::string iPins, std::vector<TLWRPUpdate>& ioUpdates);
  void HandleMixer(const TLWRPLine& iLine, std::vector<TLWRPUpdate>& ioUpdates);
  void HandleLevel(const TLWRPLine& iLine, std::vector<TLWRPUpdate>& ioUpdates);

  const bool fInvertLogic;
  const int fMixpoints;
  std::map<int32_t, std::string> fLastGPIState;  // by the node's port number
  std::map<int32_t, std::string> fLastGPOState;
  std::vector<TMixerState> fMixerState;  // [(output - 1) * fMixpoints + input - 1]
  std::array<std::array<std::array<TSideFlags, 2>, cLWRPLevelChannels>, 2> fLevelState{};  // [type][channel-1][side]
};

// --- Writes -----------------------------------------------------------------------

// What of the configuration the writes depend on.
struct TLWRPWriteSettings {
  bool InvertLogic = true;
  bool WriteableGPIs = false;
  int32_t GPICount = 0;
  int32_t GPOCount = 0;
};

// The lines a write sends, in order; empty when the parameter is none the
// node takes (or its number lies outside the configured ports). A text that
// cannot be sent, or a number beyond the 32-bit range, raises ELWRPWriteError
// and nothing is sent.
std::vector<std::string> LWRPWriteLines(const TLWRPWriteSettings& iSettings, std::string_view iParameter,
                                        const TParameterValue& iValue);

// --- Node properties ------------------------------------------------------------------

// The counts a "VER" reply announces, as the node writes them ("0" for a
// missing key): NDST, NSRC, NGPI, NGPO, MIX, INP.
struct TLWRPNodeCounts {
  std::string Destinations = "0", Sources = "0", GPIs = "0", GPOs = "0", Mixpoints = "0", Inputs = "0";
};

// The counts of a "VER" reply; none for an empty line or another verb.
std::optional<TLWRPNodeCounts> LWRPNodeCountsOfReply(std::string_view iLine);
