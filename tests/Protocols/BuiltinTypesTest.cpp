// Every built-in type's settings table: a new configuration survives its JSON
// form byte for byte, the keys come in table order, a missing key gives the
// row's default, a new configuration agrees with the rows, and each row's
// limits and checks accept its own default.

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

namespace {

std::vector<TConnectionTypeInfo> BuiltinTypes()
{
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  return registry.GetConnectionTypes();
}

// The registry lists the types by their places in the type picker, every row
// of every family once, whatever order the families are gathered in.
TEST(BuiltinTypes, RegisteredInTheOrderOfTheirPlaces)
{
  std::vector<std::pair<int, std::string>> rows;
  ForEachBuiltinType([&]<class TRow>() { rows.emplace_back(TRow::Place, ClassConfigOf<typename TRow::TConfigData>().ID); });
  std::sort(rows.begin(), rows.end());
  std::vector<std::string> expected;
  for (const auto& [place, id] : rows) expected.push_back(id);

  std::vector<std::string> ids;
  for (const TConnectionTypeInfo& type : BuiltinTypes()) ids.push_back(type.ID);
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a type ID is registered twice";
}

// A family's rows on their own (as a family's tests register them) keep the
// order they have in the whole table.
TEST(BuiltinTypes, AFamilysRowsKeepTheirOrderOnTheirOwn)
{
  TConnectionTypeRegistry dhd;
  RegisterTypeRows<TDHDTypes>(dhd);
  std::vector<std::string> ids;
  for (const TConnectionTypeInfo& type : dhd.GetConnectionTypes()) ids.push_back(type.ID);
  std::vector<std::string> inTable;
  for (const TConnectionTypeInfo& type : BuiltinTypes())
    if (std::find(ids.begin(), ids.end(), type.ID) != ids.end()) inTable.push_back(type.ID);
  EXPECT_EQ(ids, inTable);
  EXPECT_EQ(ids.size(), 4u);
}

TEST(BuiltinTypes, NewConfigurationSurvivesItsJsonFormByteForByte)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    const auto original = type.ConfigDataClass.Create();
    const std::string json = original->GetConfig()->AsJSon(false, false);
    const auto loaded = type.ConfigDataClass.Create();
    loaded->SetConfig(ParsePersistentStorage(json)->AsObject());
    EXPECT_EQ(loaded->GetConfig()->AsJSon(false, false), json);
    // Through Clone as well (the dialogs edit a clone).
    EXPECT_EQ(original->Clone()->GetConfig()->AsJSon(false, false), json);
  }
}

TEST(BuiltinTypes, KeysAreWrittenInTableOrderAfterType)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    const auto data = type.ConfigDataClass.Create();
    std::vector<std::string> names;
    data->GetConfig()->GetNames(names);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "Type");
    std::vector<std::string> tableKeys;
    for (const TSettingRow& row : data->Settings()) {
      const std::string& key = row.Object().empty() ? row.Key() : row.Object();
      if (std::find(tableKeys.begin(), tableKeys.end(), key) == tableKeys.end()) tableKeys.push_back(key);
    }
    size_t position = 0;
    for (size_t i = 1; i < names.size(); ++i) {
      const auto found = std::find(tableKeys.begin() + position, tableKeys.end(), names[i]);
      ASSERT_NE(found, tableKeys.end()) << names[i] << " is not a row, or comes out of order";
      position = size_t(found - tableKeys.begin()) + 1;
    }
  }
}

TEST(BuiltinTypes, RowsAgreeWithNewConfigurationsAndMissingKeysGiveDefaults)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    const auto fresh = type.ConfigDataClass.Create();
    const auto empty = type.ConfigDataClass.Create();
    empty->SetConfig(ParsePersistentStorage(R"({"Type": "x"})")->AsObject());
    for (const TSettingRow& row : fresh->Settings()) {
      SCOPED_TRACE(row.Key());
      if (row.Kind() == TSettingKind::Custom) continue;
      if (const auto value = row.NewConfigurationValue(*fresh)) { EXPECT_EQ(row.Get(*fresh), *value); }
      EXPECT_EQ(row.Get(*empty), row.Default(*empty));
      EXPECT_EQ(row.Validate(row.Default(*fresh)), "");
      EXPECT_EQ(fresh->Validate(), "");
      if (row.Kind() == TSettingKind::Integer) {
        EXPECT_EQ(row.Validate(row.Min()), "");
        EXPECT_EQ(row.Validate(row.Max()), "");
        if (row.Min() > std::numeric_limits<int32_t>::min()) { EXPECT_NE(row.Validate(row.Min() - 1), ""); }
        if (row.Max() < std::numeric_limits<int32_t>::max()) { EXPECT_NE(row.Validate(row.Max() + 1), ""); }
      }
    }
  }
}

}  // namespace
