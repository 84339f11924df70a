#pragma once
// What the "HTTPClient" connection type makes of a reply, with no socket and
// no thread: the parse modes, and a JSON reply flattened into one value per
// leaf under a path ("data/a", "data/b/0", ...).

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum THTTPClientParseMode { pmNone, pmJSON };

constexpr auto EnumTableOf(THTTPClientParseMode)
{
  return MakeEnumTable<THTTPClientParseMode>("pm", {
      {.Value = pmNone, .Key = "None"},
      {.Value = pmJSON, .Key = "JSON"},
  });
}

// A reply that may not become parameters (too deep, too many leaves).
class EHTTPClientReplyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Limits for what one reply may make (a peer cannot grow the parameter list
// without bounds or recurse the reporter deeply).
inline constexpr size_t cHTTPClientMaxReplySize = 8u << 20;  // bytes of body
inline constexpr int cHTTPClientMaxJsonDepth = 64;           // nested arrays and objects
inline constexpr size_t cHTTPClientMaxJsonLeaves = 100000;

struct THTTPClientLeaf {
  std::string Path;
  TParameterValue Value;
};

// A JSON number as a parameter value: an integer when it has no fractional
// part and fits 64 bits, a float otherwise (also beyond 64 bits).
TParameterValue JsonNumberValue(double iNumber);

// The leaves of the JSON text under iRoot, in document order: null as the
// empty string, numbers by JsonNumberValue, strings and Booleans as
// themselves; array elements under "path/i" (from 0), object members under
// "path/name"; empty arrays and objects give nothing, a scalar root is iRoot
// itself. Raises EPersistentStorageError for text that is no JSON and
// EHTTPClientReplyError beyond the limits above; nothing is returned then.
std::vector<THTTPClientLeaf> FlattenJsonReply(std::string_view iText, std::string_view iRoot = "data");
