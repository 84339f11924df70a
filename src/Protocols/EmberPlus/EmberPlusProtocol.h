#pragma once
// What the Ember+ connections make of names, filters and texts, with no
// socket and no thread: the provider's tree paths and parameter filter, the
// consumer's walk filter, the text form of matrix connections (both ways)
// and the Glow value a parameter write becomes.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"
#include "Protocols/EmberPlus/Codec/GlowTree.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum TEmberPlusMatrixSupport { msDisabled, msWriteOnly, msSimple, msExpand };

constexpr auto EnumTableOf(TEmberPlusMatrixSupport)
{
  return MakeEnumTable<TEmberPlusMatrixSupport>("ms", {
      {.Value = msDisabled, .Key = "Disabled", .Caption = "Disabled"},
      {.Value = msWriteOnly, .Key = "WriteOnly", .Caption = "Write-only (one string parameter)"},
      {.Value = msSimple, .Key = "Simple", .Caption = "Simple (one string parameter)"},
      {.Value = msExpand, .Key = "Expand", .Caption = "Extended (one parameter per target)"},
  });
}

// The provider's root node that holds one node per served connection.
inline constexpr std::string_view cEmberConnectionsNode = "Connections";

// Whether a name passes the provider's filter: an empty list lets every name
// pass; otherwise at least one non-empty entry, as a regular expression, must
// match somewhere in it (an empty entry, or one that does not compile,
// matches nothing).
bool MatchesEmberParameterFilter(const std::vector<std::string>& iFilter, std::string_view iName);

// The connection and parameter a tree path "Connections/<connection>/<parameter>"
// addresses; nothing for any other path (no "Connections/" at the start, no
// "/" after the connection, or an empty connection).
struct TEmberWriteTarget {
  std::string Connection;
  std::string Parameter;
};
std::optional<TEmberWriteTarget> SplitEmberProviderPath(std::string_view iIdentifierPath);

// Whether the consumer walks a node under its prefix filter: an empty filter
// walks everything; otherwise some entry F must either begin with the node's
// path (F not empty) or be a beginning of the node's path.
bool EmberWalkFilterAllows(const std::vector<std::string>& iFilter, std::string_view iNodePath);

// "1:3 2:4,5": one item per target with sources, targets and sources ascending.
std::string EmberMatrixText(const std::map<int32_t, std::vector<int32_t>>& iConnections);
// "4,5": the sources ascending.
std::string EmberTargetText(std::vector<int32_t> iSources);

// The connections a matrix text asks for: pieces separated by blanks, each
// "[+|-]target:[sources]"; pieces without such a form are skipped.
std::vector<TEmberPlusMatrixConnection> ParseEmberMatrixWrite(std::string_view iText);
// The connection a target text asks for ("[+|-][sources]" with blanks
// around); nothing when the text has another form.
std::optional<TEmberPlusMatrixConnection> ParseEmberTargetWrite(std::string_view iText, int32_t iTarget);

// The Glow value a written parameter value becomes for a parameter of the
// given type and factor; nothing for types that take no writes (None,
// Octets) or a value that does not convert.
std::optional<TGlowTreeValue> EmberWriteValue(EGlowParameterType iType, int32_t iFactor, const TParameterValue& iValue);
