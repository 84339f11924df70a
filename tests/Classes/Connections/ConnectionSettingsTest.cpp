// The settings table: each row's JSON form, sub-objects, defaults, limits
// and checks.

#include "Classes/Connections/BaseConnection.h"
#include "Classes/Storage/PersistentStorage.h"

#include <gtest/gtest.h>

namespace {

// Test configuration type with one row for each setting feature, added after the base rows. Its
// field initialisers equal the row defaults (Count 7, Kept 5), so a new object already holds the
// defaults.
class TSettingsTestConfigData final
    : public TConnectionConfigDataClass<TSettingsTestConfigData, TBaseConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "SettingsTest";

  std::string Name;
  int32_t Count = 7;
  bool Flag = false;
  std::vector<std::string> Lines;
  int32_t Kept = 5;
  std::string Inner;

  static const TSettingsTable& SettingsTable()
  {
    using T = TSettingsTestConfigData;
    // A function-local static builds the table once and shares it between all instances. The base
    // rows come first, which is why "Type" and "ID" come before these rows in the expected JSON.
    static const TSettingsTable cTable = ExtendSettings(TBaseConnectionConfigData::SettingsTable(), {
        Setting("Name", &T::Name).Check([](const std::string& iText) { return iText != "bad"; }, "\"%s\" is bad"),
        Setting("Count", &T::Count, 7).OmitDefault().Limits(1, 10),
        Setting("Flag", &T::Flag),
        Setting("Lines", &T::Lines).Check([](const std::string& iText) { return iText.size() < 3; },
                                           "\"%s\" is too long"),
        Setting("Kept", &T::Kept, 5).MissingKeepsCurrent(),
        Setting("Inner", &T::Inner).OmitDefault().InObject("Sub"),
    });
    return cTable;
  }
};

// Writes the configuration through the table, giving the compact one-line text that the expected
// strings are compared with.
std::string Json(const TBaseConnectionConfigData& iData)
{
  return iData.GetConfig()->AsJSon(false, false);
}

TEST(ConnectionSettings, JsonFollowsTheTable)
{
  TSettingsTestConfigData data;
  data.ID = "s";
  // With Description empty it does not appear in the expected text below, so that text holds only
  // the base "Type" and "ID" and the rows under test.
  data.Description.clear();
  // Count holds its default 7, and OmitDefault leaves it out. Inner is empty and is left out too,
  // so no "Sub" object is written at all. Kept has no OmitDefault and is written even at its
  // default.
  EXPECT_EQ(Json(data), R"({"Type":"SettingsTest","ID":"s","Name":"","Flag":false,"Lines":[],"Kept":5})");
  data.Count = 3;
  data.Inner = "i";
  data.Lines = {"a", ""};
  // Count at 3 and Inner at "i" now appear, with Inner nested in a "Sub" object. An empty string
  // inside Lines is written and not skipped.
  EXPECT_EQ(Json(data),
            R"({"Type":"SettingsTest","ID":"s","Name":"","Count":3,"Flag":false,"Lines":["a",""],"Kept":5,)"
            R"("Sub":{"Inner":"i"}})");
}

TEST(ConnectionSettings, ReadingTakesDefaultsKeepsCurrentAndNeverWraps)
{
  TSettingsTestConfigData data;
  // Non-default starting values let the checks below tell "kept the current value" from "reset to
  // the default".
  data.Kept = 9;
  data.Count = 2;
  data.SetConfig(ParsePersistentStorage(
                     R"({"Name": 5, "Flag": "yes", "Lines": ["x", "y"], "Sub": {"Inner": "deep"}})")
                     ->AsObject());
  EXPECT_EQ(data.Name, "5");  // a number reads as its text
  EXPECT_EQ(data.Count, 7);   // missing: the default
  EXPECT_FALSE(data.Flag);    // wrong kind: the default
  EXPECT_EQ(data.Lines, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(data.Kept, 9);    // missing: kept
  EXPECT_EQ(data.Inner, "deep");
  EXPECT_EQ(data.RangeProblem(), "");

  // A list item or a number of another kind is not left out or read as the
  // default without a word: the first problem is named, the row keeps its fallback.
  data.SetConfig(ParsePersistentStorage(R"({"Lines": ["x", 1, "y"]})")->AsObject());
  // The list index in the path counts from 1, so "Lines/2" is the second item. The whole list
  // falls back to its empty default and keeps none of the good items.
  EXPECT_EQ(data.RangeProblem(), "Lines/2 1 is not a text");
  EXPECT_TRUE(data.Lines.empty());
  data.SetConfig(ParsePersistentStorage(R"({"Count": "3"})")->AsObject());
  EXPECT_EQ(data.RangeProblem(), "Count \"3\" is not a number");
  EXPECT_EQ(data.Count, 7);

  // Both numbers lie outside the int32 range. Truncated, 4294967297 (2^32 + 1) would give 1 and
  // -4294967296 would give 0. Neither is taken: Count falls back to 7 and Kept keeps 9.
  data.SetConfig(ParsePersistentStorage(R"({"Count": 4294967297, "Kept": -4294967296})")->AsObject());
  EXPECT_EQ(data.Count, 7);
  EXPECT_EQ(data.Kept, 9);
}

TEST(ConnectionSettings, ValidationNamesTheFirstBadValue)
{
  // Each row sets the three checked fields and gives the message that Validate must return. An
  // empty message means the values are accepted. The limits are inclusive, so Count 1 and 10 pass.
  struct TCase {
    std::string Name;
    int32_t Count;
    std::vector<std::string> Lines;
    std::string Message;
  } cases[] = {
      {"ok", 1, {"ab", "", "c"}, ""},
      {"", 10, {}, ""},
      {"bad", 0, {"long"}, "\"bad\" is bad"},
      {"ok", 0, {}, "0 is not between 1 and 10"},
      {"ok", 11, {}, "11 is not between 1 and 10"},
      {"ok", 5, {"", "abc", "abcd"}, "\"abc\" is too long"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message);
    TSettingsTestConfigData data;
    data.Name = c.Name;
    data.Count = c.Count;
    data.Lines = c.Lines;
    EXPECT_EQ(data.Validate(), c.Message);
  }
}

}  // namespace
