// Dummy connection: the parameter line grammar, the extended string editing,
// the configuration and the connection on a real bus.

#include "Protocols/Dummy/DummyConnection.h"
#include "support/ConnectionsOnBus.h"

#include "support/DeclaredParameters.h"

#include <gtest/gtest.h>

namespace {

// One grammar case: the configuration lines given to GetEffectiveParameters and the single
// parameter they must yield. Every case has exactly one line, which the trace below uses as its
// label.
struct TLineCase {
  std::vector<std::string> Lines;
  std::string Name;
  TParameterValueType Type;
  // Set by the letter E; the config test shows such a line expanding into value, append, backspace
  // and clear parameters.
  bool Extended;
  // False when the line has no third piece, and for a trigger.
  bool ValueKnown;
  std::string ValueText;  // the initial value as text
};

// An unknown value renders as an empty string, so cases without a value compare against ""
// whatever an unset value would print.
std::string ValueText(const TDummyParameterInfo& iInfo)
{
  return iInfo.ValueKnown ? iInfo.Value.ToString() : "";
}

}  // namespace

TEST(DummyLines, GrammarTable)
{
  // Pieces are split at commas, trimmed of spaces and tabs, and empty pieces are dropped. The
  // letter is case-sensitive: I, B, F, T, E and S are recognised, and anything else gives a plain
  // string. For example, "a,,I,,7" reads as "a,I,7", and "c,I,abc" converts the text to an integer
  // and gets 0.
  const TLineCase cases[] = {
      {{"level,I,5"}, "level", pvtInteger, false, true, "5"},
      {{"flag , B , true"}, "flag", pvtBoolean, false, true, "true"},
      {{"ratio,F,2.5"}, "ratio", pvtFloat, false, true, "2.5"},
      {{"go,T"}, "go", pvtTrigger, false, false, ""},
      {{"text,E,abc"}, "text", pvtString, true, true, "abc"},
      {{"name"}, "name", pvtString, false, false, ""},
      {{"lower,i,5"}, "lower", pvtString, false, true, "5"},        // letters are case-sensitive
      {{"other,X"}, "other", pvtString, false, false, ""},
      {{"a,,I,,7"}, "a", pvtInteger, false, true, "7"},           // empty pieces are dropped
      {{"b,I,3,4,5"}, "b", pvtInteger, false, true, "3"},         // pieces after the third ignored
      {{"c,I,abc"}, "c", pvtInteger, false, true, "0"},           // cross-type assignment
      {{"d,S,hello world"}, "d", pvtString, false, true, "hello world"},
      {{"\tpath/with/slash ,E"}, "path/with/slash", pvtString, true, false, ""},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Lines[0]);
    const std::vector<TDummyParameterInfo> result = GetEffectiveParameters(c.Lines);
    // ASSERT rather than EXPECT, because result[0] below would be out of range on an empty result.
    ASSERT_EQ(result.size(), 1u);
    const TDummyParameterInfo& info = result[0];
    EXPECT_EQ(info.ParameterInfo.ID, c.Name);
    EXPECT_EQ(info.ParameterInfo.Caption, "");
    EXPECT_EQ(info.ParameterInfo.Access, paReadWrite);
    EXPECT_EQ(info.ParameterInfo.ValueDefinition.ValueType, c.Type);
    EXPECT_EQ(info.Extended, c.Extended);
    EXPECT_EQ(info.ValueKnown, c.ValueKnown);
    // Only a known value has a type worth checking.
    if (c.ValueKnown) {
      EXPECT_EQ(info.Value.ValueType, c.Type);
    }
    EXPECT_EQ(ValueText(info), c.ValueText);
  }
}

TEST(DummyLines, FirstLineOfANameWinsAndEmptyLinesAreSkipped)
{
  // Three lines name level, and only the first counts: "level,F" and " level ,B" (trimmed to the
  // same name) are dropped. The empty line and ",,," (nothing but empty pieces) yield no
  // parameter. Two parameters remain, in first-seen order.
  const std::vector<TDummyParameterInfo> result =
      GetEffectiveParameters({"level,I,5", "", ",,,", "level,F", "name", " level ,B"});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].ParameterInfo.ID, "level");
  EXPECT_EQ(result[0].ParameterInfo.ValueDefinition.ValueType, pvtInteger);
  EXPECT_EQ(result[0].Value.AsInteger(), 5);
  EXPECT_EQ(result[1].ParameterInfo.ID, "name");
  EXPECT_EQ(result[1].ParameterInfo.ValueDefinition.ValueType, pvtString);
  EXPECT_FALSE(result[1].ValueKnown);
}

TEST(DummyConfig, RoundTripAndDeclaredParameters)
{
  TDummyConnectionConfigData config;
  config.ID = "d1";
  config.Parameters = {"level,I,5", "", "text,E,abc", "flag,B"};
  const IPersistentObjectPtr json = config.GetConfig();
  // The config keeps the lines verbatim, including the empty one; the grammar is applied only when
  // parameters are enumerated.
  EXPECT_EQ(json->FindValue("Parameters")->AsJSon(false, false), R"(["level,I,5","","text,E,abc","flag,B"])");

  TDummyConnectionConfigData back;
  back.SetConfig(json);
  EXPECT_EQ(back.Parameters, config.Parameters);

  // "text,E,abc" declares four parameters under "text/": a read-write string value and three
  // write-only operations with captions. The empty line declares nothing, and "flag,B" declares a
  // boolean even without a value.
  const std::vector<TExpectedParameter> expected = {
      {"level", "", pvtInteger, paReadWrite},
      {"text/value", "", pvtString, paReadWrite},
      {"text/append", "Append String", pvtString, paWrite},
      {"text/backspace", "Backspace", pvtTrigger, paWrite},
      {"text/clear", "Clear Value", pvtTrigger, paWrite},
      {"flag", "", pvtBoolean, paReadWrite},
  };
  ExpectDeclaredParameters(back.EnumerateParameters(), expected);

  // A non-string in the array is named, not left out; no array: no lines.
  back.SetConfig(ParsePersistentStorage(R"({"ID":"d1","Parameters":["a",1,null,"b"]})")->AsObject());
  // The expected message identifies the integer element by its path and value instead of silently
  // skipping it.
  EXPECT_EQ(back.RangeProblem(), "Parameters/2 1 is not a text");
  back.SetConfig(ParsePersistentStorage(R"({"ID":"d1"})")->AsObject());
  // A config without a Parameters key empties the list instead of keeping the lines from the
  // previous SetConfig.
  EXPECT_TRUE(back.Parameters.empty());
}

namespace {

class DummyConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // The connection is created from its JSON configuration and started at once, which triggers the
  // initial value reports the tests wait for.
  TDummyConnection& Start(std::string_view iConfig)
  {
    TDummyConnection& connection = AddConnection<TDummyConnection>(iConfig);
    connection.Start();
    return connection;
  }
  // The last report of iParameter after a write known to report it.
  std::string ValueAfter(size_t iCount, std::string_view iParameter)
  {
    // WaitForStates returns every report received so far, so iCount is a running total that
    // includes the start-up reports, not the count for this one write.
    const auto states = WaitForStates(iCount);
    EXPECT_EQ(states.size(), iCount);
    // Returns a marker instead of calling back() on an empty vector.
    if (states.empty()) return "<none>";
    EXPECT_EQ(states.back().Parameter, iParameter);
    return states.back().State.CurrentValue.ToString();
  }
};

}  // namespace

TEST_F(DummyConnection, StartReportsInitialValuesOnly)
{
  // "name" has no value and "empty,E" is an extended string without one, so neither reports. The
  // other three report in configuration order, the extended one under its "/value" name.
  Start(R"({"Parameters":["level,I,5","flag , B , true","name","text,E,abc","empty,E"]})");
  const auto states = WaitForStates(3);
  ASSERT_EQ(Names(states), (std::vector<std::string>{"level", "flag", "text/value"}));
  EXPECT_EQ(states[0].State.CurrentValue.ValueType, pvtInteger);
  EXPECT_EQ(states[0].State.CurrentValue.AsInteger(), 5);
  EXPECT_EQ(states[1].State.CurrentValue.ValueType, pvtBoolean);
  EXPECT_TRUE(states[1].State.CurrentValue.AsBoolean());
  EXPECT_EQ(states[2].State.CurrentValue.ValueType, pvtString);
  EXPECT_EQ(states[2].State.CurrentValue.AsString(), "abc");
}

TEST_F(DummyConnection, PlainParametersEchoWhatIsWrittenUnconverted)
{
  Start(R"({"Parameters":["level,I"]})");
  // Writing a string to an integer parameter echoes the string unchanged: a plain parameter
  // converts nothing on write, unlike an initial value taken from a configuration line.
  Write("level", TParameterValue::FromString("loud"));
  const auto states = WaitForStates(1);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Parameter, "level");
  EXPECT_EQ(states[0].State.CurrentValue.ValueType, pvtString);
  EXPECT_EQ(states[0].State.CurrentValue.AsString(), "loud");
}

TEST_F(DummyConnection, ExtendedStringEditing)
{
  Start(R"({"Parameters":["text,E,abc","a/b,E"]})");
  // count starts at 1 for the initial "abc" report. "a/b,E" has no initial value, so it adds none.
  size_t count = 1;
  EXPECT_EQ(ValueAfter(count, "text/value"), "abc");

  const struct {
    std::string Parameter;
    TParameterValue Value;
    // False for writes that must change nothing: the empty-value operations, and names that are
    // not declared parameters.
    bool Reports;
    std::string Expected;
  } steps[] = {
      {"text/append", TParameterValue::FromString("de"), true, "abcde"},
      {"text/backspace", TParameterValue::FromTrigger(), true, "abcd"},
      {"text/append", TParameterValue::FromString("\xE2\x82\xAC"), true, "abcd\xE2\x82\xAC"},
      {"text/backspace", TParameterValue::FromTrigger(), true, "abcd"},
      {"text/clear", TParameterValue::FromTrigger(), true, ""},
      {"text/clear", TParameterValue::FromTrigger(), false, ""},      // empty: nothing
      {"text/backspace", TParameterValue::FromTrigger(), false, ""},  // empty: nothing
      {"text", TParameterValue::FromString("bare"), false, ""},       // the bare name is no parameter
      {"text/other", TParameterValue::FromString("x"), false, ""},
      {"undeclared", TParameterValue::FromString("x"), false, ""},
      {"text/value", TParameterValue::FromInteger(7), true, "7"},
      {"text/append", TParameterValue::FromFloat(0.5), true, "70.5"},
      // A name holding "/" itself: the operation is split off at the last one.
      {"a/b/append", TParameterValue::FromString("z"), true, "z"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.Parameter);
    Write(step.Parameter, step.Value);
    // A write that reports nothing leaves count unchanged. If such a write produced a report
    // anyway, the next ValueAfter total would no longer match.
    if (!step.Reports) continue;
    ++count;
    // The write's last "/" piece is replaced by "value", so "a/b/append" reports as "a/b/value".
    const std::string parameter = step.Parameter.substr(0, step.Parameter.rfind('/')) + "/value";
    EXPECT_EQ(ValueAfter(count, parameter), step.Expected);
  }
  // Only the value parameters reported, always as strings; operations never echo.
  for (const auto& state : States()) {
    EXPECT_TRUE(state.Parameter == "text/value" || state.Parameter == "a/b/value") << state.Parameter;
    EXPECT_EQ(state.State.CurrentValue.ValueType, pvtString);
  }
}

TEST_F(DummyConnection, AppendStopsAtTheValueSizeLimit)
{
  Start(R"({"Parameters":["text,E"]})");
  // almost is one byte short of the limit, which the warning below gives as 1048576 bytes.
  // Appending "yz" would exceed it by one and is refused whole, while "y" reaches it exactly and
  // is accepted.
  const std::string almost(cMaxParameterValueSize - 1, 'x');
  Write("text/value", TParameterValue::FromString(almost));
  EXPECT_EQ(ValueAfter(1, "text/value").size(), almost.size());
  Write("text/append", TParameterValue::FromString("yz"));  // one byte too many: refused
  Write("text/append", TParameterValue::FromString("y"));   // exactly the limit
  EXPECT_EQ(ValueAfter(2, "text/value"), almost + "y");
  // With the value full, "z" is refused as well. The backspace then removes the accepted "y", so
  // the third report is almost again.
  Write("text/append", TParameterValue::FromString("z"));
  Write("text/backspace", TParameterValue::FromTrigger());
  EXPECT_EQ(ValueAfter(3, "text/value"), almost) << "the refused append changed nothing";
  std::vector<std::string> warnings;
  for (const auto& log : Logs())
    if (log.Level == llWarning) warnings.push_back(log.Text);
  const std::string refused = "Error setting text/append: the value would grow beyond the limit of 1048576 bytes";
  // Both refused appends log the same warning, and nothing else is logged at warning level.
  EXPECT_EQ(warnings, (std::vector<std::string>{refused, refused}));
}

TEST_F(DummyConnection, RegistersAsInternalType)
{
  CheckRegistration<TDummyConnection>("Dummy", "Internal", "Dummy");
}
