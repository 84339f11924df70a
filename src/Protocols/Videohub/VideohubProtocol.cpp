/*
 * Turns the Videohub text protocol into values and back, without any socket. TVideohubBlockReader
 * gathers framed lines into blocks and holds the half-read block between calls until an empty line
 * ends it. VideohubBlockUpdates maps a finished block's body lines to parameter updates according
 * to its header. VideohubWriteLines builds the block to send for a routing or lock parameter.
 * TVideohubPreludeReader takes the same blocks during the greeting and collects port counts and
 * labels until the end-of-prelude header, then ignores later blocks. The small parsers in the
 * anonymous namespace reject any line that does not fit, so a malformed line yields no update
 * rather than a wrong one.
 */
#include "Protocols/Videohub/VideohubProtocol.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace {

// Headers are compared whole, colon included, against TVideohubBlock::Header, so a header with
// trailing blanks matches none of them.
constexpr std::string_view cDeviceHeader = "VIDEOHUB DEVICE:";
constexpr std::string_view cRoutingHeader = "VIDEO OUTPUT ROUTING:";
constexpr std::string_view cLocksHeader = "VIDEO OUTPUT LOCKS:";
constexpr std::string_view cEndPreludeHeader = "END PRELUDE:";
// The suffix of a label header: AddBlock needs a header that is exactly a name from
// cVideohubBlockNames followed by this, e.g. "OUTPUT" + " LABELS:".
constexpr std::string_view cLabelsHeaderEnd = " LABELS:";

bool IsDigit(char iChar) { return iChar >= '0' && iChar <= '9'; }

// A port number: ASCII digits only that fit an int (a router has far fewer
// ports; a longer number is garbage, not a port).
std::optional<int> ParsePort(std::string_view iText)
{
  // Every character is checked first, so a sign such as "-3" is rejected; from_chars alone would
  // read it as a negative port.
  if (iText.empty()) return std::nullopt;
  for (char c : iText)
    if (!IsDigit(c)) return std::nullopt;
  int value = 0;
  auto [end, error] = std::from_chars(iText.data(), iText.data() + iText.size(), value);
  // result_out_of_range catches digit strings too long for an int, such as "99999999999".
  if (error != std::errc() || end != iText.data() + iText.size()) return std::nullopt;
  return value;
}

// The blank, every byte below it and DEL count. The cast to unsigned char keeps bytes above 127
// from looking like controls.
bool IsBlankOrControl(char iChar) { return static_cast<unsigned char>(iChar) <= ' ' || iChar == '\x7F'; }

// "<digits> <digits>": an output and the input routed to it.
bool ParseRoutingLine(std::string_view iLine, int& oOutput, int& oInput)
{
  // The line is split at the first blank: "3 12" gives output 3 and input 12. "3  12" fails
  // because the input part starts with a blank, and "3 12 x" fails the digit check.
  const size_t blank = iLine.find(' ');
  if (blank == std::string_view::npos) return false;
  std::optional<int> output = ParsePort(iLine.substr(0, blank));
  std::optional<int> input = ParsePort(iLine.substr(blank + 1));
  if (!output || !input) return false;
  oOutput = *output;
  oInput = *input;
  return true;
}

// "<digits> <one word>": an output and its lock letter. A word with a control
// character is no lock state, and could not be written back either.
bool ParseLockLine(std::string_view iLine, int& oOutput, std::string_view& oLock)
{
  // The lock is everything after the first blank and must be one word: "4 O" gives output 4 and
  // lock "O", while "4 O x" fails at the inner blank.
  const size_t blank = iLine.find(' ');
  if (blank == std::string_view::npos) return false;
  std::optional<int> output = ParsePort(iLine.substr(0, blank));
  const std::string_view lock = iLine.substr(blank + 1);
  if (!output || lock.empty()) return false;
  for (char c : lock)
    if (IsBlankOrControl(c)) return false;
  oOutput = *output;
  oLock = lock;
  return true;
}

// "<name>: <value>", split at the last ": ".
bool ParseNameValueLine(std::string_view iLine, std::string_view& oName, std::string_view& oValue)
{
  // Because rfind is used, a name may itself contain ": ": "A: B: C" gives name "A: B" and value
  // "C". The value is empty when the line ends in ": ".
  const size_t separator = iLine.rfind(": ");
  if (separator == std::string_view::npos) return false;
  oName = iLine.substr(0, separator);
  oValue = iLine.substr(separator + 2);
  return true;
}

void AddDeviceUpdates(const TVideohubBlock& iBlock, std::vector<TVideohubUpdate>& ioUpdates)
{
  for (const std::string& line : iBlock.Lines) {
    std::string_view name, value;
    if (!ParseNameValueLine(line, name, value)) continue;
    // Only these exact names count. Other device lines, such as the port counts read by
    // TVideohubPreludeReader, give no update. "Device present" is true only for the exact text
    // "true".
    if (name == "Device present")
      ioUpdates.push_back({"device/present", TParameterValue::FromBoolean(value == "true")});
    else if (name == "Friendly name")
      ioUpdates.push_back({"device/name", TParameterValue::FromString(std::string(value))});
    else if (name == "Model name")
      ioUpdates.push_back({"device/model", TParameterValue::FromString(std::string(value))});
    else if (name == "Unique ID")
      ioUpdates.push_back({"device/uniqueid", TParameterValue::FromString(std::string(value))});
  }
}

// The count of "<Name>: <digits>" in a device block, for the dialog.
std::optional<int> CountOfDeviceLine(std::string_view iLine, std::string_view iName)
{
  std::string_view name, value;
  // The whole name must equal iName, so "Video outputs" never matches a "Video monitoring outputs"
  // line.
  if (!ParseNameValueLine(iLine, name, value) || name != iName) return std::nullopt;
  return ParsePort(value);
}

}  // namespace

// Works in two states. Outside a block, the first non-empty line becomes the header. Inside a
// block, non-empty lines join the body, and the first empty line hands the block out and returns
// to outside. Example: "VIDEO OUTPUT ROUTING:", "0 5", "" returns one block with one body line on
// the third call.
std::optional<TVideohubBlock> TVideohubBlockReader::AddLine(std::string_view iLine)
{
  if (!fInBlock) {
    if (iLine.empty()) return std::nullopt;  // a stray blank line stands for nothing
    fInBlock = true;
    fBlock.Header.assign(iLine);
    fBlock.Lines.clear();
    return std::nullopt;
  }
  if (!iLine.empty()) {
    // Lines past the limit are dropped, but the block stays open, so its end is still found at the
    // empty line.
    if (fBlock.Lines.size() < cMaxBlockLines) fBlock.Lines.emplace_back(iLine);
    return std::nullopt;
  }
  fInBlock = false;
  // Moving out leaves fBlock in a valid but unspecified state, so it is set empty before the next
  // header arrives.
  TVideohubBlock block = std::move(fBlock);
  fBlock = {};
  return block;
}

// After a reset, the next non-empty line is taken as a header, so a block cut off by a lost link
// never merges with the next greeting.
void TVideohubBlockReader::Reset()
{
  fInBlock = false;
  fBlock = {};
}

// Output numbers stay as on the wire, counted from 0: output 2 becomes "output/2/routing".
std::string VideohubRoutingParameter(int iOutput) { return fmt::format("output/{}/routing", iOutput); }

std::string VideohubLockParameter(int iOutput) { return fmt::format("output/{}/locked", iOutput); }

// Dispatches on the exact header. Unknown headers, including the label blocks, give an empty
// vector.
std::vector<TVideohubUpdate> VideohubBlockUpdates(const TVideohubBlock& iBlock)
{
  std::vector<TVideohubUpdate> updates;
  if (iBlock.Header == cDeviceHeader) {
    AddDeviceUpdates(iBlock, updates);
  } else if (iBlock.Header == cRoutingHeader) {
    for (const std::string& line : iBlock.Lines) {
      int output = 0, input = 0;
      if (ParseRoutingLine(line, output, input))
        updates.push_back({VideohubRoutingParameter(output), TParameterValue::FromInteger(input)});
    }
  } else if (iBlock.Header == cLocksHeader) {
    for (const std::string& line : iBlock.Lines) {
      int output = 0;
      std::string_view lock;
      if (ParseLockLine(line, output, lock))
        updates.push_back({VideohubLockParameter(output), TParameterValue::FromString(std::string(lock))});
    }
  }
  return updates;
}

// Parses the name back the way VideohubRoutingParameter and VideohubLockParameter build it. For
// example, "output/2/routing" with value 5 gives "VIDEO OUTPUT ROUTING:", "2 5", "": a complete
// block to send line by line.
std::vector<std::string> VideohubWriteLines(std::string_view iParameter, const TParameterValue& iValue)
{
  // "output/<digits>/routing" or "output/<digits>/locked"
  constexpr std::string_view cPrefix = "output/";
  if (!iParameter.starts_with(cPrefix)) return {};
  const std::string_view rest = iParameter.substr(cPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  // ParsePort rejects an empty or signed output, so "output//routing" and "output/-1/locked" write
  // nothing.
  const std::optional<int> output = ParsePort(rest.substr(0, slash));
  const std::string_view what = rest.substr(slash + 1);
  if (!output) return {};

  if (what == "routing") {
    const int64_t input = iValue.ToInteger();
    // Inputs outside 0..INT_MAX are refused, which is the same range the reader accepts for an
    // input.
    if (input < 0 || input > std::numeric_limits<int>::max()) return {};
    return {std::string(cRoutingHeader), fmt::format("{} {}", *output, input), ""};
  }
  if (what == "locked") {
    const std::string lock = iValue.ToString();
    if (lock.empty()) return {};
    // This is the same one-word rule as ParseLockLine, so any lock text sent here passes that
    // parser when it is echoed back.
    for (char c : lock)
      if (IsBlankOrControl(c)) return {};
    return {std::string(cLocksHeader), fmt::format("{} {}", *output, lock), ""};
  }
  return {};
}

// Returns everything after the first blank: "3 Camera 1" gives "Camera 1", and "3" gives an empty
// label. The port number itself is not checked.
std::string VideohubLabelOfLine(std::string_view iLine)
{
  const size_t blank = iLine.find(' ');
  if (blank == std::string_view::npos) return {};
  return std::string(iLine.substr(blank + 1));
}

TVideohubPreludeReader::TVideohubPreludeReader() = default;

// Counts and labels go into fProperties by connection type index. Both cCountNames and
// cVideohubBlockNames list the kinds in TVideohubConnectionType order.
void TVideohubPreludeReader::AddBlock(const TVideohubBlock& iBlock)
{
  if (fFinished) return;
  if (iBlock.Header == cEndPreludeHeader) {
    fFinished = true;
    return;
  }
  if (iBlock.Header == cDeviceHeader) {
    fTookProperties = true;
    // Index k here is the same kind as fProperties[k]. A later count line with the same name
    // overwrites the earlier one.
    static constexpr std::array<std::string_view, cVideohubConnectionTypeCount> cCountNames = {
        "Video inputs", "Video processing units", "Video outputs", "Video monitoring outputs", "Serial ports"};
    for (const std::string& line : iBlock.Lines)
      for (size_t type = 0; type < cCountNames.size(); ++type)
        if (std::optional<int> count = CountOfDeviceLine(line, cCountNames[type])) fProperties[type].Count = *count;
    return;
  }
  for (size_t type = 0; type < cVideohubBlockNames.size(); ++type) {
    const std::string_view name = cVideohubBlockNames[type];
    const std::string_view header = iBlock.Header;
    // Length, prefix and suffix together demand an exact header. "OUTPUT LABELS:" matches only
    // ctOutputs, not "MONITORING OUTPUT". "OUTPUT EXTRA LABELS:" fails on length.
    if (header.size() == name.size() + cLabelsHeaderEnd.size() && header.starts_with(name) &&
        header.ends_with(cLabelsHeaderEnd)) {
      fTookProperties = true;
      std::vector<std::string>& labels = fProperties[type].Labels;
      // Labels are replaced, not appended, so a repeated label block keeps only its last list.
      // Position k in the vector is body line k, whatever port number that line carries.
      labels.clear();
      for (const std::string& line : iBlock.Lines) labels.push_back(VideohubLabelOfLine(line));
      return;
    }
  }
}
