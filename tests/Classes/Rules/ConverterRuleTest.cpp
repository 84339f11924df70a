/*
 * Checks how converter rules, rule folders and destinations are written to and read from JSON, and
 * how those rules behave. Text goes through ParsePersistentStorage and then SetConfig, and the
 * result comes back through GetConfig and AsJSon. SampleTree builds a tree in code that must match
 * data/RuleTree.json byte for byte, in both directions. The error cases check that a failed read
 * leaves the tree unchanged. The remaining tests cover Matches, ReplaceConnectionID, the visiting
 * order of Traverse, Clear, and deep copies.
 */
#include "Classes/Rules/ConverterRule.h"
#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Storage/PersistentStorage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, so the golden comparison is exact. A file that
// cannot be opened fails the test but still returns an empty string.
std::string ReadBytes(const fs::path& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  EXPECT_TRUE(in) << iPath;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Assumes the text parses to an object, because the result of ParsePersistentStorage is
// dereferenced without a check.
IPersistentObjectPtr Parse(std::string_view iText) { return ParsePersistentStorage(iText)->AsObject(); }

// This is the one-line form the expected strings below are written in, such as "{}" for a new
// rule.
std::string Compact(const IPersistentObjectPtr& iObject) { return iObject->AsJSon(false, false); }

// Starts from a default rule, so keys missing from the text keep their defaults. An empty object
// gives a rule equal to TConverterRule::New().
TConverterRule RuleFrom(std::string_view iText)
{
  TConverterRule rule;
  rule.SetConfig(Parse(iText));
  return rule;
}

// The tree of data/RuleTree.json, built in code.
TConverterRuleFolder SampleTree()
{
  TConverterRuleFolder root;

  TConverterRule gpio = TConverterRule::NewFromSource("gpio/in/1");
  gpio.Enabled = false;
  gpio.NoLogging = true;
  gpio.Destinations.push_back({"gpio/out/1", {}, 0});
  gpio.ConditionFilter.FilterValues = {"^on$"};
  gpio.ConditionFilter.FilterRegExp = true;
  TConverterRuleFolder studio;
  studio.Name = "Studio 1";
  studio.Rules.push_back(gpio);
  root.Folders.push_back(studio);
  // A folder without rules still appears in the tree but adds nothing to GetRuleCount.
  TConverterRuleFolder empty;
  empty.Name = "Empty";
  root.Folders.push_back(empty);

  TConverterRule fader = TConverterRule::NewFromSource("dhd/fader/1/level");
  fader.Description = "Fader to dB";
  auto toDB = TValueConversion::Create(ctFaderToDB);
  toDB.FaderMax = 1023;
  fader.Destinations.push_back({"mixer/ch/1/gain", {toDB}, 500});
  fader.Destinations.push_back({"log/x", {}, 0});
  fader.Condition = "dhd/mic/on";
  fader.ConditionFilter.FilterValues = {"1"};
  auto scale = TValueConversion::Create(ctScale);
  scale.ScaleFactor = 2;
  fader.Conversions.push_back(scale);
  // The CRLF inside the script has to survive writing and reading unchanged for the golden file to
  // match.
  fader.LUAScript = "print(value)\r\nx = 1";
  root.Rules.push_back(fader);

  TConverterRule tick = TConverterRule::NewFromSource("timer/tick");
  tick.Condition = "x/y";
  root.Rules.push_back(tick);
  return root;
}

TEST(ConverterRuleJson, GoldenRuleTree)
{
  const std::string golden = ReadBytes(fs::path(ORDALINK_TEST_DATA_DIR) / "Classes/Rules/data/RuleTree.json");
  const TConverterRuleFolder tree = SampleTree();
  // The written tree must equal the file, reading the file must give an equal tree, and writing
  // that tree again must give the same bytes.
  EXPECT_EQ(tree.GetConfig()->AsJSon(true, true), golden);

  TConverterRuleFolder read;
  read.SetConfig(Parse(golden));
  EXPECT_TRUE(read == tree);
  EXPECT_EQ(read.GetConfig()->AsJSon(true, true), golden);
  // Three rules: gpio in "Studio 1", plus fader and tick at the root. "Empty" adds none.
  EXPECT_EQ(read.GetRuleCount(), 3);
}

TEST(ConverterRuleJson, NewRuleWritesNothingAndStaysEnabled)
{
  const TConverterRule rule = TConverterRule::New();
  EXPECT_TRUE(rule.Enabled);
  EXPECT_EQ(rule.ConditionFilter.ConversionType, ctFilter);
  // A new rule writes no keys at all. Defaults such as Enabled=true therefore come back from
  // reading, not from stored values.
  EXPECT_EQ(Compact(rule.GetConfig()), "{}");
  EXPECT_TRUE(RuleFrom("{}") == rule);
  EXPECT_TRUE(RuleFrom(Compact(rule.GetConfig())).Enabled);
  EXPECT_EQ(Compact(TConverterRuleFolder().GetConfig()), "{}");
  EXPECT_EQ(Compact(TRuleDestination().GetConfig()), "{}");
}

TEST(ConverterRuleJson, ConditionIsWrittenForAPathOrFilterValues)
{
  // A "Condition" object is written only when there is a path or at least one filter value.
  // "Parameter" is left out when the path is empty, while "Filter" is always written inside the
  // object.
  const struct {
    const char* Condition;
    std::vector<std::string> Values;
    const char* Json;
  } cases[] = {
    {"", {}, "{}"},
    {"", {"1"}, R"({"Condition":{"Filter":{"Type":"Filter","Values":["1"]}}})"},
    {"a/b", {}, R"({"Condition":{"Parameter":"a/b","Filter":{"Type":"Filter"}}})"},
  };
  for (const auto& t : cases) {
    TConverterRule rule = TConverterRule::New();
    rule.Condition = t.Condition;
    rule.ConditionFilter.FilterValues = t.Values;
    EXPECT_EQ(Compact(rule.GetConfig()), t.Json);
    EXPECT_TRUE(RuleFrom(t.Json) == rule) << t.Json;
  }
}

TEST(ConverterRuleJson, ConditionFilterIsAlwaysAFilter)
{
  // Another type name, a missing Filter and a missing Condition all still give ctFilter.
  for (const char* text : {R"({"Condition":{"Parameter":"a/b","Filter":{"Type":"Negate"}}})",
                           R"({"Condition":{"Parameter":"a/b"}})", R"({})"}) {
    const TConverterRule rule = RuleFrom(text);
    EXPECT_EQ(rule.ConditionFilter.ConversionType, ctFilter) << text;
  }
  // A filter read under another type keeps the defaults of a filter.
  const TConverterRule rule = RuleFrom(R"({"Condition":{"Filter":{"Type":"Scale","Values":["1"]}}})");
  // The values read under "Scale" are dropped, so the filter keeps the default of no values.
  EXPECT_TRUE(rule.ConditionFilter.FilterValues.empty());
  // A regular-expression condition filter is ready to match.
  const TConverterRule regex =
      RuleFrom(R"({"Condition":{"Filter":{"Type":"Filter","Values":["^o"],"RegularExpression":true}}})");
  bool cont = true;
  // The test expects Process to leave cont true for "on", which matches "^o".
  regex.ConditionFilter.Process(TParameterValue::FromString("on"), cont);
  EXPECT_TRUE(cont);
}

TEST(ConverterRuleJson, ReadDefaultsAndIgnoredKeys)
{
  // The string "false" and the number 1 are not booleans, so Enabled and NoLogging keep their
  // defaults. The unknown key "Other" is skipped.
  const TConverterRule rule = RuleFrom(
      R"({"Enabled":"false","NoLogging":1,"Source":"a/b","Other":1,"Destinations":[{"FeedbackSuppression":250.6}]})");
  EXPECT_TRUE(rule.Enabled);
  EXPECT_FALSE(rule.NoLogging);
  EXPECT_EQ(rule.Source, "a/b");
  ASSERT_EQ(rule.Destinations.size(), 1u);
  // 250.6 rounds to the nearest whole number, 251, instead of being cut to 250.
  EXPECT_EQ(rule.Destinations[0].FeedbackSuppression, 251);
  EXPECT_EQ(rule.Destinations[0].Parameter, "");
}

TEST(ConverterRuleJson, FeedbackSuppressionStaysWithin32Bits)
{
  const struct {
    const char* Text;
    int32_t Value;
  } cases[] = {
    {R"({"FeedbackSuppression":1e12})", std::numeric_limits<int32_t>::max()},
    {R"({"FeedbackSuppression":-1e12})", std::numeric_limits<int32_t>::min()},
    {R"({"FeedbackSuppression":2147483647})", std::numeric_limits<int32_t>::max()},
    {R"({"FeedbackSuppression":"500"})", 0},
  };
  for (const auto& t : cases) {
    TRuleDestination d;
    d.SetConfig(Parse(t.Text));
    EXPECT_EQ(d.FeedbackSuppression, t.Value) << t.Text;
  }
}

TEST(ConverterRuleJson, ListsAndObjectsOfAnotherFormRaiseNamingThePathAndLeaveTheTreeAsItWas)
{
  struct TCase {
    const char* Text;
    const char* Error;
  };
  // Each message gives the path with 1-based list positions, then the offending value as JSON,
  // then what was expected. For example, the second entry of "Rules" appears as "Rules/2".
  const TCase cases[] = {
      {R"({"Rules":[{"Source":"a/b"},1]})", "Rules/2 1 is not an object"},
      {R"({"Folders":["x"]})", R"(Folders/1 "x" is not an object)"},
      {R"({"Folders":[{"Rules":[{"Destinations":[null]}]}]})",
       "Folders/1/Rules/1/Destinations/1 null is not an object"},
      {R"({"Rules":[{"Conversions":[[]]}]})", "Rules/1/Conversions/1 [] is not an object"},
      {R"({"Rules":[{"Destinations":[{"Conversions":[true]}]}]})",
       "Rules/1/Destinations/1/Conversions/1 true is not an object"},
      {R"({"Name":"n","Folders":{}})", "Folders {} is not a list"},
      {R"({"Rules":"x"})", R"(Rules "x" is not a list)"},
      {R"({"Rules":[{"Source":"ok2/y","Destinations":"ok1/x"}]})", R"(Rules/1/Destinations "ok1/x" is not a list)"},
      {R"({"Rules":[{"Destinations":[{"Conversions":{"Type":"Negate"}}]}]})",
       R"(Rules/1/Destinations/1/Conversions {"Type":"Negate"} is not a list)"},
      {R"({"Rules":[{"Condition":"a/x"}]})", R"(Rules/1/Condition "a/x" is not an object)"},
      {R"({"Rules":[{"Condition":{"Parameter":"a/x","Filter":["on"]}}]})",
       R"(Rules/1/Condition/Filter ["on"] is not an object)"},
      {R"({"Rules":[{"Condition":{"Filter":{"Type":"Filter","Values":"on"}}}]})",
       R"(Rules/1/Condition/Filter/Values "on" is not a list)"},
      {R"({"Rules":[{"Conversions":[{"Type":"ValueMapping","Mapping":"a=b"}]}]})",
       R"(Rules/1/Conversions/1/Mapping "a=b" is not a list)"},
  };
  for (const TCase& c : cases) {
    // Each case starts from a fresh sample tree. Comparing it afterwards shows that a failing
    // SetConfig left nothing half applied.
    TConverterRuleFolder tree = SampleTree();
    try {
      tree.SetConfig(Parse(c.Text));
      ADD_FAILURE() << "read without error: " << c.Text;
    } catch (const ESettingOutOfRange& e) {
      EXPECT_EQ(std::string(e.what()), c.Error) << c.Text;
    }
    EXPECT_TRUE(tree == SampleTree()) << c.Text;
  }
}

// ---------------------------------------------------------------------------

TEST(ConverterRule, Matches)
{
  // Matches joins connection and parameter with "/" and compares the result with Source,
  // case-sensitively and as a whole. "dhd/fader" plus "1/on" matches, but "dh" plus "d/fader/1/on"
  // gives "dh/d/fader/1/on" and does not.
  TConverterRule rule = TConverterRule::NewFromSource("dhd/fader/1/on");
  const TParameterValue v = TParameterValue::FromInteger(1);
  const struct {
    const char* Connection;
    const char* Parameter;
    bool Matches;
  } cases[] = {
    {"dhd", "fader/1/on", true},  {"DHD", "fader/1/on", false}, {"dhd", "fader/1/On", false},
    {"dhd", "fader/1", false},    {"dh", "d/fader/1/on", false}, {"dhd/fader", "1/on", true},
    {"", "dhd/fader/1/on", false}, {"dhd", "fader/1/on/", false},
  };
  for (const auto& t : cases)
    EXPECT_EQ(rule.Matches(t.Connection, t.Parameter, v), t.Matches) << t.Connection << " " << t.Parameter;
  // A disabled rule never matches, and a new rule with an empty Source does not match an empty
  // pair.
  rule.Enabled = false;
  EXPECT_FALSE(rule.Matches("dhd", "fader/1/on", v));
  EXPECT_FALSE(TConverterRule::New().Matches("", "", v));
}

TEST(ConverterRule, ReplaceConnectionID)
{
  const struct {
    const char* Path;
    const char* After;
  } cases[] = {
    {"a/x", "b/x"}, {"ab/x", "ab/x"}, {"a", "a"}, {"a/", "b/"}, {"A/x", "A/x"}, {"a/a/x", "b/a/x"}, {"", ""},
  };
  for (const auto& t : cases) {
    TConverterRule rule = TConverterRule::NewFromSource(t.Path);
    rule.Condition = t.Path;
    rule.Destinations = {{t.Path, {}, 0}, {"c/a/x", {}, 0}};
    rule.ReplaceConnectionID("a", "b");
    EXPECT_EQ(rule.Source, t.After) << t.Path;
    EXPECT_EQ(rule.Condition, t.After) << t.Path;
    EXPECT_EQ(rule.Destinations[0].Parameter, t.After) << t.Path;
    EXPECT_EQ(rule.Destinations[1].Parameter, "c/a/x");
  }

  // The folder version also reaches rules in sub-folders, and rules on other connections keep
  // their paths.
  TConverterRuleFolder tree = SampleTree();
  tree.ReplaceConnectionID("gpio", "io");
  EXPECT_EQ(tree.Folders[0].Rules[0].Source, "io/in/1");
  EXPECT_EQ(tree.Folders[0].Rules[0].Destinations[0].Parameter, "io/out/1");
  EXPECT_EQ(tree.Rules[0].Source, "dhd/fader/1/level");
}

TConverterRule Named(const char* iDescription)
{
  TConverterRule rule = TConverterRule::New();
  rule.Description = iDescription;
  return rule;
}

TEST(ConverterRuleFolder, TraverseVisitsSubFoldersBeforeTheFolderOwnRules)
{
  TConverterRuleFolder root;
  root.Rules = {Named("r1"), Named("r3")};
  TConverterRuleFolder f;
  f.Rules = {Named("r2")};
  root.Folders = {f};

  std::vector<std::string> seen;
  root.Traverse([&](const TConverterRule& r) { seen.push_back(r.Description); });
  // r2 belongs to the sub-folder, so it comes before the root's own r1 and r3.
  EXPECT_EQ(seen, (std::vector<std::string>{"r2", "r1", "r3"}));

  // Deeper: each folder's sub-folders come before its own rules, siblings in order.
  TConverterRuleFolder g, h, deep;
  deep.Rules = {Named("d")};
  g.Folders = {deep};
  g.Rules = {Named("g")};
  h.Rules = {Named("h1"), Named("h2")};
  root.Folders = {g, f, h};
  seen.clear();
  const TConverterRoleCallback callback = [&](const TConverterRule& r) { seen.push_back(r.Description); };
  root.Traverse(callback);
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "g", "r2", "h1", "h2", "r1", "r3"}));
  EXPECT_EQ(root.GetRuleCount(), 7);

  // Clear removes both rules and folders, leaving a folder equal to a default one.
  root.Clear();
  EXPECT_EQ(root.GetRuleCount(), 0);
  EXPECT_TRUE(root == TConverterRuleFolder());
}

TEST(ConverterRuleFolder, CopiesAreIndependent)
{
  const TConverterRuleFolder original = SampleTree();
  // Changing a nested destination and a conversion in the copy must leave the original equal to a
  // fresh SampleTree, so the copy shares nothing with it.
  TConverterRuleFolder copy = original;
  copy.Folders[0].Rules[0].Destinations[0].Parameter = "changed";
  copy.Rules[0].Conversions[0].ScaleFactor = 7;
  EXPECT_TRUE(original == SampleTree());
  EXPECT_FALSE(copy == original);
}

} // namespace
