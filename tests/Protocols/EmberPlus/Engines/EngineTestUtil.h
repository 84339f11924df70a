// Helpers shared by the Ember+ engine tests: a hand-set clock, Glow request
// builders and a decoder that logs what an engine sent.
#pragma once

#include "../Codec/EmberTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberBer.h"
#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberGlowTags.h"
#include "Protocols/EmberPlus/Codec/EmberPlusBase.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace enginetest {

struct TFakeClock {
  int64_t Ms = 1'000'000;
  TMillisecondClock Fn()
  {
    return [this] { return Ms; };
  }
};

// Decodes the bytes and returns the reader's lines (see embertest::Recorder).
inline std::vector<std::string> Decode(std::span<const uint8_t> bytes)
{
  embertest::Recorder r;
  r.Feed(bytes);
  return r.Log;
}

inline std::vector<uint8_t> GetDirectory(std::span<const int32_t> path,
                                         EGlowElementType type = GlowElementType_Node,
                                         emberplus::GlowFieldFlags mask = 0)
{
  emberplus::GlowOutput out;
  out.BeginPackage();
  emberplus::GlowCommand command;
  command.DirFieldMask = mask;
  out.WriteQualifiedCommand(command, path, type);
  return out.FinishPackage();
}

inline std::vector<uint8_t> ValueWrite(std::span<const int32_t> path, const emberplus::GlowValue& value)
{
  emberplus::GlowOutput out;
  out.BeginPackage();
  emberplus::GlowParameter p;
  p.Value = value;
  out.WriteQualifiedParameter(p, emberplus::GlowField::Value, path);
  return out.FinishPackage();
}

inline emberplus::GlowValue Int(int64_t v)
{
  emberplus::GlowValue value;
  value.Type = GlowParameterType_Integer;
  value.Integer = v;
  return value;
}

// A qualified parameter that carries a value and, as its child, a command:
// what older consumers send when they ask a parameter for its directory.
inline std::vector<uint8_t> ValueWithCommand(std::span<const int32_t> path, int64_t value, int32_t command)
{
  using namespace emberplus;
  ber::Writer w;
  w.Open(ber::ApplicationTag(glow::kRoot));
  w.Open(ber::ApplicationTag(glow::kRootElementCollection));
  w.Open(ber::ContextTag(0));
  w.Open(ber::ApplicationTag(glow::kQualifiedParameter));
  w.Open(ber::ContextTag(0));
  w.WriteRelativeOid(path);
  w.Close();
  w.Open(ber::ContextTag(1));
  w.Open(ber::UniversalTag(ber::universal::Set, true));
  w.Open(ber::ContextTag(2));
  w.WriteInteger(value);
  w.Close();
  w.Close();
  w.Close();
  w.Open(ber::ContextTag(2));
  w.Open(ber::ApplicationTag(glow::kElementCollection));
  w.Open(ber::ContextTag(0));
  w.Open(ber::ApplicationTag(glow::kCommand));
  w.Open(ber::ContextTag(0));
  w.WriteInteger(command);
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  w.Close();
  return s101::EncodeEmberMessage(w.TakeBytes());
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace enginetest
