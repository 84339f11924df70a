/*
 * Turns Ember+ names, filters and texts into decisions and values without any connection state.
 * The filters test parameter names against regular expressions and node paths against prefixes,
 * and the provider path is split into a connection and a parameter. The matrix text functions
 * format and parse connections through three private helpers: JoinSorted for output, SplitSources
 * and OperationOf for input. The only state is the two static compiled patterns, plus whatever
 * CachedRegex keeps.
 */
#include "Protocols/EmberPlus/EmberPlusProtocol.h"

#include "Classes/Text/Regex.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

bool MatchesEmberParameterFilter(const std::vector<std::string>& iFilter, std::string_view iName)
{
  if (iFilter.empty())
    return true;
  for (const auto& entry : iFilter) {
    if (entry.empty())
      continue;
    try {
      // An entry that throws while compiling is only skipped, so the entries after it are still
      // tried.
      if (CachedRegex(entry)->IsMatch(iName))
        return true;
    } catch (const ERegexError&) {
      // a pattern that does not compile matches nothing
    }
  }
  return false;
}

std::optional<TEmberWriteTarget> SplitEmberProviderPath(std::string_view iIdentifierPath)
{
  // For example, "Connections/mixer/fader/1" gives rest "mixer/fader/1" and a slash at 5, so the
  // result is {"mixer", "fader/1"}; later slashes stay in the parameter.
  const std::string prefix = std::string(cEmberConnectionsNode) + "/";
  if (!iIdentifierPath.starts_with(prefix))
    return std::nullopt;
  const auto rest = iIdentifierPath.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0)
    return std::nullopt;
  return TEmberWriteTarget{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

bool EmberWalkFilterAllows(const std::vector<std::string>& iFilter, std::string_view iNodePath)
{
  if (iFilter.empty())
    return true;
  return std::ranges::any_of(iFilter, [&](const std::string& f) {
    // The first test admits the ancestors of a filtered path, so filter "a/b" lets the walk enter
    // "a". The second admits the path and its descendants, such as "a/b/c". Both compare plain
    // text, so "a/b" also admits "a/bc", and an empty entry admits every node through the second
    // test.
    return (!f.empty() && f.starts_with(iNodePath)) || iNodePath.starts_with(f);
  });
}

namespace {

// The vector is taken by value, so sorting leaves the caller's copy alone; {5,4} gives "4,5" and
// an empty vector gives "".
std::string JoinSorted(std::vector<int32_t> iNumbers)
{
  std::ranges::sort(iNumbers);
  std::string out;
  for (size_t i = 0; i < iNumbers.size(); ++i)
    out += fmt::format("{}{}", i == 0 ? "" : ",", iNumbers[i]);
  return out;
}

// "1,2,,3": the numbers; a piece that is no 32-bit number counts as 0.
std::vector<int32_t> SplitSources(std::string_view iText)
{
  std::vector<int32_t> out;
  size_t start = 0;
  // The loop uses <= so the piece after the last comma is visited too; empty pieces are skipped,
  // so "7,,x" gives {7, 0}.
  while (start <= iText.size()) {
    auto end = iText.find(',', start);
    if (end == std::string_view::npos)
      end = iText.size();
    const auto piece = iText.substr(start, end - start);
    if (!piece.empty()) {
      int32_t value = 0;
      const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
      // A piece counts only when all of it is consumed, so "99999999999" (out of range) or "3a"
      // becomes 0.
      out.push_back(ec == std::errc() && ptr == piece.data() + piece.size() ? value : 0);
    }
    start = end + 1;
  }
  return out;
}

// An empty sign group, that is no sign at all, means an absolute write.
EGlowConnectionOperation OperationOf(const std::string& iSign)
{
  if (iSign == "+")
    return GlowConnectionOperation_Connect;
  if (iSign == "-")
    return GlowConnectionOperation_Disconnect;
  return GlowConnectionOperation_Absolute;
}

}  // namespace

// The map yields targets in ascending order, and a target with no sources is left out; {1:[],
// 2:[5,4]} gives "2:4,5".
std::string EmberMatrixText(const std::map<int32_t, std::vector<int32_t>>& iConnections)
{
  std::string out;
  for (const auto& [target, sources] : iConnections) {
    if (sources.empty())
      continue;
    out += fmt::format("{}{}:{}", out.empty() ? "" : " ", target, JoinSorted(sources));
  }
  return out;
}

std::string EmberTargetText(std::vector<int32_t> iSources)
{
  return JoinSorted(std::move(iSources));
}

std::vector<TEmberPlusMatrixConnection> ParseEmberMatrixWrite(std::string_view iText)
{
  static const TRegex cPiece(R"(([-\+])?(\d+):(\d+(,\d+)*)?)");
  std::vector<TEmberPlusMatrixConnection> out;
  size_t start = 0;
  // Consecutive blanks give empty pieces, which are skipped; start advances before any continue so
  // a skipped piece cannot repeat.
  while (start < iText.size()) {
    auto end = iText.find(' ', start);
    if (end == std::string_view::npos)
      end = iText.size();
    const auto piece = iText.substr(start, end - start);
    start = end + 1;
    if (piece.empty())
      continue;
    const auto match = cPiece.Match(piece);
    if (!match.Success)
      continue;
    int32_t target = 0;
    const auto& t = match.Groups[2];
    if (std::from_chars(t.data(), t.data() + t.size(), target).ec != std::errc())
      continue;  // a target beyond 32 bits addresses nothing
    // For example, "+3:1,2" gives target 3, sources {1,2} and Connect, while "-4:" gives target 4
    // with no sources and Disconnect.
    out.push_back({.Target = target, .Sources = SplitSources(match.Groups[3]), .Operation = OperationOf(match.Groups[1])});
  }
  return out;
}

std::optional<TEmberPlusMatrixConnection> ParseEmberTargetWrite(std::string_view iText, int32_t iTarget)
{
  // This pattern is anchored and allows blanks around, so " +4,5 " gives Connect with {4,5}, and a
  // blank text gives an absolute write with no sources.
  static const TRegex cTarget(R"(^\s*([-\+])?(\d+(,\d+)*)?\s*$)");
  const auto match = cTarget.Match(iText);
  if (!match.Success)
    return std::nullopt;
  return TEmberPlusMatrixConnection{
    .Target = iTarget, .Sources = SplitSources(match.Groups[2]), .Operation = OperationOf(match.Groups[1])};
}

std::optional<TGlowTreeValue> EmberWriteValue(EGlowParameterType iType, int32_t iFactor, const TParameterValue& iValue)
{
  switch (iType) {
    case GlowParameterType_Integer:
      // A factor of 0 or 1 writes the integer as it is. Any other factor scales the float value
      // and truncates it, so 1.57 with factor 10 gives 15. Casting through uint32_t keeps the low
      // 32 bits of the 64-bit result.
      if (iFactor == 1 || iFactor == 0)
        return TGlowTreeValue::NewInteger(static_cast<int32_t>(static_cast<uint32_t>(iValue.ToInteger())));
      return TGlowTreeValue::NewInteger(
        static_cast<int32_t>(static_cast<uint32_t>(TruncFloatToInt64(iValue.ToFloat() * iFactor))));
    case GlowParameterType_Real: return TGlowTreeValue::NewReal(iValue.ToFloat());
    case GlowParameterType_String: return TGlowTreeValue::NewString(iValue.ToString());
    case GlowParameterType_Boolean: return TGlowTreeValue::NewBoolean(iValue.ToBoolean());
    case GlowParameterType_Trigger: return TGlowTreeValue::NewTrigger();
    case GlowParameterType_Enum:
      // An enum is written as its integer index, and no factor applies to it.
      return TGlowTreeValue::NewInteger(static_cast<int32_t>(static_cast<uint32_t>(iValue.ToInteger())));
    default: return std::nullopt;
  }
}
