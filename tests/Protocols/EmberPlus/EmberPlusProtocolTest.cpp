/*
 * Runs the Ember+ protocol helpers as plain table tests, with no connection and no peer. The
 * helpers covered are the parameter filter of regular expressions, the split of provider write
 * paths into connection and parameter, the prefix test that decides which nodes a walk enters, the
 * texts that show matrix connections, the parsing of matrix and target writes, and the conversion
 * of written values into Glow values. Each table runs in a loop with the case printed on failure.
 * Describe turns parsed connections into one short string, so a whole parse result is compared at
 * once.
 */
#include "Protocols/EmberPlus/EmberPlusProtocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

// Each connection is shown as a sign ("+" for connect, "-" for disconnect, "=" for any other
// operation), then the target, a colon and the sources joined by commas, with spaces between
// connections. For example, a connect of target 3 to sources 1 and 2 gives "+3:1,2", and an
// absolute write with no sources gives "=6:".
std::string Describe(const std::vector<TEmberPlusMatrixConnection>& iConnections)
{
  std::string out;
  for (const auto& c : iConnections) {
    // The output is empty only before the first connection is written, so every connection but the
    // first gets a leading space.
    out += fmt::format("{}{}{}:", out.empty() ? "" : " ",
                       c.Operation == GlowConnectionOperation_Connect      ? "+"
                       : c.Operation == GlowConnectionOperation_Disconnect ? "-"
                                                                           : "=",
                       c.Target);
    for (size_t i = 0; i < c.Sources.size(); ++i)
      out += fmt::format("{}{}", i == 0 ? "" : ",", c.Sources[i]);
  }
  return out;
}

TEST(EmberPlusProtocol, ParameterFilter)
{
  struct TCase {
    std::vector<std::string> Filter;
    const char* Name;
    bool Passes;
  };
  // An empty filter passes every name. Entries are searched, not anchored. An empty entry matches
  // nothing. An entry that is not a valid expression, "(", passes nothing by itself, but it does
  // not stop a later entry from matching.
  for (const auto& c : {TCase{{}, "desk/fader/1/level", true},
                        TCase{{"level$"}, "desk/fader/1/level", true},
                        TCase{{"level$"}, "desk/fader/1/on", false},
                        TCase{{"fader"}, "desk/fader/1/on", true},  // not anchored
                        TCase{{""}, "desk/fader/1/on", false},      // an empty line matches nothing
                        TCase{{"(", "on$"}, "desk/fader/1/on", true},
                        TCase{{"("}, "desk/fader/1/on", false}}) {
    EXPECT_EQ(MatchesEmberParameterFilter(c.Filter, c.Name), c.Passes) << c.Name << " " << c.Filter.size();
  }
}

TEST(EmberPlusProtocol, ProviderWritePaths)
{
  struct TCase {
    const char* Path;
    const char* Connection;  // null: ignored
    const char* Parameter;
  };
  // A path splits only if it begins with "Connections/" in exactly that case and has a non-empty
  // connection and a non-empty parameter. The parameter keeps every slash after the connection, as
  // in "fader/1/level".
  for (const auto& c : {TCase{"Connections/desk/mute", "desk", "mute"},
                        TCase{"Connections/desk/fader/1/level", "desk", "fader/1/level"},
                        TCase{"Connections/desk", nullptr, nullptr},
                        TCase{"Connections//mute", nullptr, nullptr},
                        TCase{"Other/desk/mute", nullptr, nullptr},
                        TCase{"connections/desk/mute", nullptr, nullptr}}) {
    const auto target = SplitEmberProviderPath(c.Path);
    ASSERT_EQ(target.has_value(), c.Connection != nullptr) << c.Path;
    if (target) {
      EXPECT_EQ(target->Connection, c.Connection);
      EXPECT_EQ(target->Parameter, c.Parameter);
    }
  }
}

TEST(EmberPlusProtocol, WalkFilterByPrefix)
{
  const std::vector<std::string> filter{"Mixer/Channel 1"};
  struct TCase {
    const char* Node;
    bool Walked;
  };
  // A node is walked if it lies on the way down to the entry ("Mixer") or inside it
  // ("Mixer/Channel 1/Gain"). "Mixer/Channel 10" passes because the entry is a plain string prefix
  // of it. Letter case counts.
  for (const auto& c : {TCase{"Mixer", true}, TCase{"Mixer/Channel 1", true}, TCase{"Mixer/Channel 1/Gain", true},
                        TCase{"Mixer/Channel 10", true}, TCase{"Mixer/Channel 2", false}, TCase{"Router", false},
                        TCase{"mixer", false}}) {
    EXPECT_EQ(EmberWalkFilterAllows(filter, c.Node), c.Walked) << c.Node;
  }
  // With no entries, every node is walked.
  EXPECT_TRUE(EmberWalkFilterAllows({}, "Router"));
}

TEST(EmberPlusProtocol, MatrixTexts)
{
  // The expected text orders targets and each target's sources ascending, joins them as
  // "target:sources", and leaves out a target with no sources, as target 7 here.
  EXPECT_EQ(EmberMatrixText({{2, {5, 4}}, {1, {3}}, {7, {}}}), "1:3 2:4,5");
  EXPECT_EQ(EmberMatrixText({}), "");
  EXPECT_EQ(EmberTargetText({5, 4}), "4,5");
  EXPECT_EQ(EmberTargetText({}), "");
}

TEST(EmberPlusProtocol, MatrixWrites)
{
  struct TCase {
    const char* Text;
    const char* Connections;
  };
  // A missing sign reads as "=" (absolute). "6:" keeps an empty source list. Tokens that are not
  // target:sources, such as "x", ":5" and "abc", are skipped. A source too large to hold becomes
  // 0, while a target too large to hold drops its whole entry.
  for (const auto& c : {TCase{"+3:1,2 -4:5 6:", "+3:1,2 -4:5 =6:"},
                        TCase{"  1:3   2:4,5 ", "=1:3 =2:4,5"},
                        TCase{"x 1:3 :5 abc", "=1:3"},
                        TCase{"a1:2b", "=1:2"},  // searched, not anchored
                        TCase{"1:99999999999", "=1:0"},
                        TCase{"99999999999:1", ""},
                        TCase{"", ""}}) {
    EXPECT_EQ(Describe(ParseEmberMatrixWrite(c.Text)), c.Connections) << c.Text;
  }
}

TEST(EmberPlusProtocol, TargetWrites)
{
  struct TCase {
    const char* Text;
    const char* Connection;  // null: not handled
  };
  // Here the target is always 7. A leading "+" or "-" gives connect or disconnect, no sign gives
  // an absolute list, and empty text clears the target. Surrounding spaces are trimmed. Any other
  // separator or character refuses the whole text.
  for (const auto& c : {TCase{"+9", "+7:9"}, TCase{"-9", "-7:9"}, TCase{"9,10", "=7:9,10"}, TCase{"", "=7:"},
                        TCase{" +9 ", "+7:9"}, TCase{"9;10", nullptr}, TCase{"x", nullptr}}) {
    const auto connection = ParseEmberTargetWrite(c.Text, 7);
    ASSERT_EQ(connection.has_value(), c.Connection != nullptr) << c.Text;
    if (connection) {
      EXPECT_EQ(Describe({*connection}), c.Connection) << c.Text;
    }
  }
}

TEST(EmberPlusProtocol, WriteValues)
{
  struct TCase {
    EGlowParameterType Type;
    int32_t Factor;
    TParameterValue Value;
    const char* Glow;  // null: not sent
  };
  // For integer parameters the value is multiplied by the factor (12.5 × 100 = 1250) and only the
  // low 32 bits are kept, so 2^32 + 3 sends 3. Enumerations ignore the factor. Strings and
  // booleans are converted from other value kinds. Octets and the none type give no value, so
  // nothing is sent.
  for (const auto& c : {
         TCase{GlowParameterType_Integer, 1, TParameterValue::FromInteger(5), "5"},
         TCase{GlowParameterType_Integer, 100, TParameterValue::FromFloat(12.5), "1250"},
         TCase{GlowParameterType_Integer, 1, TParameterValue::FromInteger(int64_t{1} << 32 | 3), "3"},  // low 32 bits
         TCase{GlowParameterType_Enum, 100, TParameterValue::FromInteger(2), "2"},                       // no factor
         TCase{GlowParameterType_Real, 1, TParameterValue::FromString("0.25"), "0.25"},
         TCase{GlowParameterType_String, 1, TParameterValue::FromInteger(7), "7"},
         TCase{GlowParameterType_Boolean, 1, TParameterValue::FromInteger(1), "true"},
         TCase{GlowParameterType_Trigger, 1, TParameterValue::FromTrigger(), "<Trigger>"},
         TCase{GlowParameterType_Octets, 1, TParameterValue::FromString("01"), nullptr},
         TCase{GlowParameterType_None, 1, TParameterValue::FromString("01"), nullptr},
       }) {
    const auto value = EmberWriteValue(c.Type, c.Factor, c.Value);
    ASSERT_EQ(value.has_value(), c.Glow != nullptr) << c.Type;
    if (value) {
      EXPECT_EQ(value->ToString(), c.Glow) << c.Type;
    }
  }
}

}  // namespace
