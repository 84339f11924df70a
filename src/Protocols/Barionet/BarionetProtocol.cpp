/*
 * Parses the device's text lines and builds its commands as free functions that keep no state
 * between calls. ParseDigits and NumberAfter are the shared number readers behind every parser
 * here. A notification line goes through ParseBarionetStateChange into BarionetReports, which maps
 * its address onto raw, relay, digital input and analog input parameters using the I/O counts. A
 * write goes the other way: BarionetWriteAddress finds the address, and BarionetCommandValue and
 * BarionetSetIOCommand build the command text. ParseBarionetIOListReply turns an "io," reply into
 * such a count list.
 */
#include "Protocols/Barionet/BarionetProtocol.h"

#include <fmt/format.h>

#include <charconv>

namespace {

// A non-empty run of ASCII digits that fits a non-negative 32-bit integer.
std::optional<int32_t> ParseDigits(std::string_view iText)
{
  if (iText.empty()) return std::nullopt;
  // The digit check comes before from_chars because from_chars takes a leading minus for a signed
  // type, so "-5" would otherwise parse.
  for (char c : iText)
    if (c < '0' || c > '9') return std::nullopt;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(iText.data(), iText.data() + iText.size(), value);
  // "2147483648" makes from_chars report result_out_of_range, so too large a number is rejected
  // instead of wrapping.
  if (error != std::errc() || end != iText.data() + iText.size()) return std::nullopt;
  return value;
}

// N of "<prefix>N" when the rest of the name is digits.
std::optional<int32_t> NumberAfter(std::string_view iName, std::string_view iPrefix)
{
  if (!iName.starts_with(iPrefix)) return std::nullopt;
  return ParseDigits(iName.substr(iPrefix.size()));
}

// Point numbers start at 1, so a count of 0 puts no number in range.
bool InRange(int32_t iNumber, int32_t iCount) { return iNumber >= 1 && iNumber <= iCount; }

}  // namespace

std::optional<TBarionetStateChange> ParseBarionetStateChange(std::string_view iLine)
{
  constexpr std::string_view cPrefix = "statechange,";
  if (!iLine.starts_with(cPrefix)) return std::nullopt;
  iLine.remove_prefix(cPrefix.size());
  // Only the first comma splits the line, so in "statechange,201,1,2" the value part is "1,2",
  // which ParseDigits rejects.
  const size_t comma = iLine.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::optional<int32_t> address = ParseDigits(iLine.substr(0, comma));
  const std::optional<int32_t> value = ParseDigits(iLine.substr(comma + 1));
  if (!address || !value) return std::nullopt;
  return TBarionetStateChange{*address, *value};
}

std::vector<TBarionetReport> BarionetReports(const TBarionetStateChange& iChange, const TBarionetIOList& iIOList)
{
  std::vector<TBarionetReport> reports;
  const int32_t address = iChange.Address;
  // The raw report is made for every address, even one that matches no configured point.
  reports.push_back({fmt::format("raw/{}", address), TParameterValue::FromInteger(iChange.Value)});
  // The three checks are independent, with no else between them, so an address reports under every
  // block whose count reaches it.
  if (InRange(address, iIOList[iotRelay]))
    reports.push_back({fmt::format("relay/{}", address), TParameterValue::FromBoolean(iChange.Value != 0)});
  // With a DigitalIn count of at least 1, address 201 gives 201 - 200 = 1 and reports
  // digital/in/1, true for any nonzero value.
  if (InRange(address - cBarionetDigitalInOffset, iIOList[iotDigitalIn]))
    reports.push_back({fmt::format("digital/in/{}", address - cBarionetDigitalInOffset),
                       TParameterValue::FromBoolean(iChange.Value != 0)});
  // A value of 512 at address 501 reads 512 * 5.0 / 1024 = 2.5 on analog/in/1.
  if (InRange(address - cBarionetAnalogInOffset, iIOList[iotAnalogIn]))
    reports.push_back({fmt::format("analog/in/{}", address - cBarionetAnalogInOffset),
                       TParameterValue::FromFloat(iChange.Value * 5.0 / 1024)});
  return reports;
}

std::vector<TBarionetReport> BarionetLineReports(std::string_view iLine, const TBarionetIOList& iIOList)
{
  const std::optional<TBarionetStateChange> change = ParseBarionetStateChange(iLine);
  if (!change) return {};
  return BarionetReports(*change, iIOList);
}

std::optional<int32_t> BarionetWriteAddress(std::string_view iParameter, const TBarionetIOList& iIOList)
{
  // "digital/out/3" with a count of 3 or more goes to address 103. A number beyond the count
  // yields nothing instead of falling through to raw.
  if (const auto n = NumberAfter(iParameter, "digital/out/"))
    return InRange(*n, iIOList[iotDigitalOut]) ? std::optional<int32_t>(*n + cBarionetDigitalOutOffset) : std::nullopt;
  // A relay's number is its address as it stands.
  if (const auto n = NumberAfter(iParameter, "relay/"))
    return InRange(*n, iIOList[iotRelay]) ? n : std::nullopt;
  return NumberAfter(iParameter, "raw/");
}

TLineFramingOptions BarionetLineFramingOptions()
{
  return {.Terminator = TLineTerminator::ltAny, .Charset = TLineCharset::lcASCII, .WriteTerminator = "\r"};
}

std::string BarionetSetIOCommand(int32_t iAddress, int32_t iValue)
{
  return fmt::format("setio,{},{}", iAddress, iValue);
}

int32_t BarionetCommandValue(const TParameterValue& iValue)
{
  // The steps through uint64 and uint32 keep the low 32 bits, so 4294967297 is sent as 1 and
  // 4294967295 as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(iValue.ToInteger())));
}

std::optional<TBarionetIOList> ParseBarionetIOListReply(std::string_view iLine)
{
  constexpr std::string_view cPrefix = "io,";
  if (!iLine.starts_with(cPrefix)) return std::nullopt;
  iLine.remove_prefix(cPrefix.size());
  std::vector<std::string_view> fields;
  // Empty fields are kept: "io,1,,3" gives three fields with the middle one empty, and a trailing
  // comma adds an empty last field. Exactly six commas make the seven fields.
  for (size_t start = 0;;) {
    const size_t comma = iLine.find(',', start);
    fields.push_back(iLine.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != cBarionetIOTypeCount) return std::nullopt;
  TBarionetIOList list;
  for (int i = 0; i < cBarionetIOTypeCount; ++i) {
    int32_t count = 0;
    // The count goes back to 0 after a failed read, so whatever the call left in it is not used.
    if (!TryTextToInt32(fields[i], count)) count = 0;
    list.Counts[i] = count;
  }
  return list;
}
