// Helpers shared by the Ember+ codec tests: hex text and a reader that logs
// every callback as one line of text.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embertest {

// Pairs hex digits of either case and skips everything else. So "0e 1F" gives {0x0E, 0x1F}, digits
// pair across spaces ("0 E" gives 0x0E), and a last unpaired digit is dropped.
inline std::vector<uint8_t> Hex(std::string_view text)
{
  std::vector<uint8_t> out;
  // The pending first digit of a byte, or -1 when none is waiting.
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    if (v < 0)
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Uppercase two-digit bytes with single spaces between them and none at the end; an empty span
// gives "".
inline std::string ToHex(std::span<const uint8_t> bytes)
{
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i)
    out += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
  return out;
}

// Dotted path text; the root's empty path gives "", which is why a root command logs as at ''.
inline std::string PathText(std::span<const int32_t> path)
{
  std::string out;
  for (size_t i = 0; i < path.size(); ++i)
    out += fmt::format("{}{}", i == 0 ? "" : ".", path[i]);
  return out;
}

// Enum, None and any other type without a case print "none"; a trigger prints "null".
inline std::string ValueText(const emberplus::GlowValue& v)
{
  switch (v.Type) {
    case GlowParameterType_Integer: return fmt::format("int:{}", v.Integer);
    case GlowParameterType_Real: return fmt::format("real:{}", v.Real);
    case GlowParameterType_String: return fmt::format("str:{}", v.String);
    case GlowParameterType_Boolean: return v.Boolean ? "bool:true" : "bool:false";
    case GlowParameterType_Trigger: return "null";
    case GlowParameterType_Octets: return "oct:" + ToHex(v.Octets);
    default: return "none";
  }
}

// Decodes with a reader whose callbacks append one line each to Log.
struct Recorder {
  // One line for each callback, in the order the reader made the calls.
  std::vector<std::string> Log;
  // Messages from OnError are kept out of Log, so a test can require that none occurred.
  std::vector<std::string> Errors;
  // Declared after Log and Errors, so those exist before the reader is built with callbacks that
  // write into them.
  emberplus::GlowReader Reader;

  explicit Recorder(emberplus::GlowReaderLimits limits = {}) : Reader(Callbacks(), limits) {}

  // Each callback captures this, so its lines land in the Recorder that built the reader.
  emberplus::GlowReaderCallbacks Callbacks()
  {
    emberplus::GlowReaderCallbacks cb;
    cb.OnNode = [this](const emberplus::GlowNode& n, emberplus::GlowFieldFlags f, emberplus::GlowPathView p) {
      // {:#x} adds the 0x prefix, and zero prints as 0x0.
      Log.push_back(fmt::format("node {} f={:#x} id={}", PathText(p), f, n.Identifier));
    };
    cb.OnParameter = [this](const emberplus::GlowParameter& x, emberplus::GlowFieldFlags f,
                            emberplus::GlowPathView p) {
      Log.push_back(fmt::format("param {} f={:#x} id={} value={}", PathText(p), f, x.Identifier, ValueText(x.Value)));
    };
    cb.OnCommand = [this](const emberplus::GlowCommand& c, emberplus::GlowPathView p) {
      // The mask is printed in hex, so -1 reads 0xffffffff.
      Log.push_back(fmt::format("command {} at '{}' mask={:#x}", c.Number, PathText(p), c.DirFieldMask));
    };
    cb.OnMatrix = [this](const emberplus::GlowMatrix& m, emberplus::GlowPathView p) {
      Log.push_back(fmt::format("matrix {} id={} {}x{}", PathText(p), m.Identifier, m.TargetCount, m.SourceCount));
    };
    cb.OnConnection = [this](const emberplus::GlowConnection& c, emberplus::GlowPathView p) {
      Log.push_back(fmt::format("connection {} target={} sources={} op={}", PathText(p), c.Target,
                                PathText(c.Sources), static_cast<int>(c.Operation)));
    };
    // Packages that are not Glow come through raw, for example a keep-alive as "other 00 0E 01
    // 01".
    cb.OnOtherPackage = [this](std::span<const uint8_t> bytes) { Log.push_back("other " + ToHex(bytes)); };
    cb.OnError = [this](const std::string& e) { Errors.push_back(e); };
    return cb;
  }

  void Feed(std::span<const uint8_t> bytes) { Reader.ReadBytes(bytes); }
};

}  // namespace embertest
