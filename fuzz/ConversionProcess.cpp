// Runs value conversions with settings and values taken from the input bytes:
// every type, odd fader ranges (NaN, infinities, huge spans), arbitrary
// regular expressions and texts (also invalid UTF-8). Process, the summary and
// a JSON round trip must never crash, hang or disagree with themselves.
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Rules/ValueConversion.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

class TBytes {
public:
  TBytes(const uint8_t* iData, size_t iSize) : fData(iData), fSize(iSize) {}

  uint8_t Byte() { return fPos < fSize ? fData[fPos++] : 0; }
  bool Bool() { return Byte() & 1; }

  double Number()
  {
    switch (Byte() % 8) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -std::numeric_limits<double>::infinity();
    case 3: return (Byte() % 2 ? -1 : 1) * std::numeric_limits<double>::max();
    case 4: {
      double d = 0;
      uint8_t raw[sizeof d];
      for (auto& b : raw)
        b = Byte();
      std::memcpy(&d, raw, sizeof d);
      return d;
    }
    default: return (static_cast<int>(Byte()) - 128) / 8.0;
    }
  }

  // Short texts, separated in the input by a zero byte.
  std::string Text()
  {
    std::string result;
    while (fPos < fSize && result.size() < 64) {
      const char c = static_cast<char>(fData[fPos++]);
      if (c == 0)
        break;
      result += c;
    }
    return result;
  }

private:
  const uint8_t* fData;
  size_t fSize;
  size_t fPos = 0;
};

TParameterValue MakeValue(TBytes& b)
{
  switch (b.Byte() % 5) {
  case 0: return TParameterValue::FromInteger(static_cast<int64_t>(b.Byte()) - 128);
  case 1: return TParameterValue::FromFloat(b.Number());
  case 2: return TParameterValue::FromBoolean(b.Bool());
  case 3: return TParameterValue::FromString(b.Text());
  default: return TParameterValue::FromTrigger();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
  TBytes b(iData, iSize);
  TValueConversion c(static_cast<TConversionType>(b.Byte() % TEnum<TConversionType>::Count));
  for (int n = b.Byte() % 4; n > 0; --n)
    c.ValueMapping.push_back({b.Text(), b.Text()});
  c.ScaleFactor = b.Number();
  c.ScaleOffset = b.Number();
  c.FaderMin = b.Number();
  c.FaderMax = b.Number();
  c.FaderDBMin = b.Number();
  c.FaderDBMax = b.Number();
  c.FixedValue = b.Text();
  for (int n = b.Byte() % 4; n > 0; --n)
    c.FilterValues.push_back(b.Text());
  c.FilterNegate = b.Bool();
  c.FilterRegExp = b.Bool();
  c.FilterReturnBool = b.Bool();
  c.SearchString = b.Text();
  c.ReplaceString = b.Text();
  c.StringReplaceRegExp = b.Bool();
  if (b.Bool())
    c.CompilePatterns();

  const TParameterValue value = MakeValue(b);
  // A pattern that does not compile is an error of the conversion (raised),
  // and the same one after the trip through JSON.
  const auto run = [&value](const TValueConversion& iConversion, bool& oContinue, bool& oRaised) {
    oRaised = false;
    try {
      return iConversion.Process(value, oContinue);
    } catch (const EConversionPatternError&) {
      oRaised = true;
      return TParameterValue();
    }
  };
  bool cont = true, raised = false;
  const TParameterValue out = run(c, cont, raised);
  (void)out.ToString();
  (void)c.GetSummary();
  (void)c.PatternError();

  // A conversion read back from its own JSON gives the same result (NaN settings
  // do not survive the trip as equal, so only finite ones are compared).
  TValueConversion read = c;
  read.SetConfig(c.GetConfig());
  bool cont2 = true, raised2 = false;
  const TParameterValue out2 = run(read, cont2, raised2);
  if (read == c && (raised2 != raised || cont2 != cont || !(out2.Equals(out) || out2.ToString() == out.ToString())))
    std::abort();
  return 0;
}
