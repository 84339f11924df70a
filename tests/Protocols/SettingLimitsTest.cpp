// Limits of every number in every built-in type's settings: each integer row
// names its range; a stored value outside it fails the connection's creation
// with "<type> '<ID>': <Key> <value> is out of range <min>..<max>" before the
// type can size anything from it; the boundary values load and are written
// back unchanged. Numbers in the types' own stored forms follow the same rule.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<TConnectionTypeInfo> BuiltinTypes()
{
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  return registry.GetConnectionTypes();
}

// {"Type": ..., "ID": "c1", <iMember>} with iMember inside the row's object
// when it has one.
IPersistentObjectPtr StoredConfig(const std::string& iType, const TSettingRow& iRow, const std::string& iNumber)
{
  const std::string member = fmt::format(R"("{}": {})", iRow.Key(), iNumber);
  const std::string body = iRow.Object().empty() ? member : fmt::format(R"("{}": {{{}}})", iRow.Object(), member);
  return ParsePersistentStorage(fmt::format(R"({{"Type": "{}", "ID": "c1", {}}})", iType, body))->AsObject();
}

class SettingLimits : public ::testing::Test {
protected:
  SettingLimits() { fContext.MessageBus = &fBus; }

  // The message the connection's creation fails with; empty when it does not.
  std::string CreationError(const TConnectionTypeInfo& iType, TBaseConnectionConfigData& iConfig)
  {
    try {
      TConnectionPtr connection = iType.ConnectionClass.Create(fContext, iConfig);
    } catch (const EConnectionError& e) {
      return e.what();
    }
    return {};
  }

  TSimpleMQBus fBus;
  TConnectionContext fContext;
};

TEST_F(SettingLimits, EveryIntegerRowHasLimitsHoldingItsDefaults)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    const auto fresh = type.ConfigDataClass.Create();
    EXPECT_EQ(fresh->RangeProblem(), "");
    for (const TSettingRow& row : fresh->Settings()) {
      if (row.Kind() != TSettingKind::Integer) continue;
      SCOPED_TRACE(row.Key());
      EXPECT_TRUE(row.HasLimits());
      EXPECT_LE(row.Min(), row.Max());
      const int64_t value = std::get<int64_t>(row.Default(*fresh));
      EXPECT_TRUE(value >= row.Min() && value <= row.Max()) << value;
    }
  }
}

TEST_F(SettingLimits, StoredValuesOutsideTheLimitsFailTheCreationNamingConnectionKeyValueAndRange)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    for (const TSettingRow& row : type.ConfigDataClass.Create()->Settings()) {
      if (row.Kind() != TSettingKind::Integer) continue;
      SCOPED_TRACE(row.Key());
      const std::string key = row.Object().empty() ? row.Key() : row.Object() + "/" + row.Key();
      // Beyond each limit, and far beyond any 32-bit field.
      for (const int64_t number : {row.Min() - 1, row.Max() + 1, int64_t(1) << 40}) {
        const auto config = type.ConfigDataClass.Create();
        config->SetConfig(StoredConfig(type.ID, row, std::to_string(number)));
        const std::string problem = fmt::format("{} {} is out of range {}..{}", key, number, row.Min(), row.Max());
        EXPECT_EQ(config->RangeProblem(), problem);
        // The field kept its default: nothing sized from the stored number.
        EXPECT_EQ(row.Get(*config), row.Default(*config));
        EXPECT_EQ(CreationError(type, *config), fmt::format("{} 'c1': {}", type.ID, problem));
      }
    }
  }
}

TEST_F(SettingLimits, BoundaryValuesLoadAndAreWrittenBackUnchanged)
{
  for (const TConnectionTypeInfo& type : BuiltinTypes()) {
    SCOPED_TRACE(type.ID);
    for (const TSettingRow& row : type.ConfigDataClass.Create()->Settings()) {
      if (row.Kind() != TSettingKind::Integer) continue;
      SCOPED_TRACE(row.Key());
      for (const int64_t number : {row.Min(), row.Max()}) {
        const auto config = type.ConfigDataClass.Create();
        config->SetConfig(StoredConfig(type.ID, row, std::to_string(number)));
        EXPECT_EQ(config->RangeProblem(), "");
        EXPECT_EQ(row.Get(*config), TSettingValue(number));
        const IPersistentObjectPtr written = config->GetConfig();
        const IPersistentObjectPtr holder = row.Object().empty() ? written : written->FindObjectOrEmpty(row.Object());
        // Rows left out at their default write nothing, which reads back the same.
        if (holder->HasName(row.Key())) {
          EXPECT_EQ(holder->FindInteger(row.Key(), number + 1), number);
        }
      }
    }
  }
}

// A field set out of range in code (not read from a file) fails the same way.
TEST_F(SettingLimits, FieldsSetOutOfRangeFailTheCreationToo)
{
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TConnectionTypeInfo& type = registry.GetConnectionTypeInfo("LWRP");
  const auto config = type.ConfigDataClass.Create();
  config->ID = "lw1";
  for (const TSettingRow& row : config->Settings())
    if (row.Key() == "SourceCount") row.Set(*config, int64_t(1000000000));
  EXPECT_EQ(CreationError(type, *config), "LWRP 'lw1': SourceCount 1000000000 is out of range 0..4096");
}

// Numbers in the types' own stored forms: {type, stored members, the problem;
// or empty: members at their boundaries, which load and are written back (the
// written JSON holds Written, or the members themselves)}.
struct TNestedCase {
  const char* Type;
  const char* Members;
  const char* Problem;
  const char* Written = nullptr;
};

class NestedSettingLimits : public SettingLimits, public ::testing::WithParamInterface<TNestedCase> {};

TEST_P(NestedSettingLimits, StoredNumbersAreCheckedWhereTheyAreRead)
{
  const TNestedCase& c = GetParam();
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TConnectionTypeInfo& type = registry.GetConnectionTypeInfo(c.Type);
  const auto config = type.ConfigDataClass.Create();
  const std::string stored = fmt::format(R"({{"Type": "{}", "ID": "c1", {}}})", c.Type, c.Members);
  config->SetConfig(ParsePersistentStorage(stored)->AsObject());
  EXPECT_EQ(config->RangeProblem(), c.Problem);
  if (*c.Problem) {
    EXPECT_EQ(CreationError(type, *config), fmt::format("{} 'c1': {}", c.Type, c.Problem));
    return;
  }
  // In range: the numbers come back as stored.
  const auto again = type.ConfigDataClass.Create();
  again->SetConfig(config->GetConfig());
  EXPECT_EQ(again->RangeProblem(), "");
  const std::string json = again->GetConfig()->AsJSon(false, false);
  const std::string members = ParsePersistentStorage(fmt::format("{{{}}}", c.Members))->AsJSon(false, false);
  const std::string written = c.Written ? std::string(c.Written) : members.substr(1, members.size() - 2);
  EXPECT_NE(json.find(written), std::string::npos) << json;
}

INSTANTIATE_TEST_SUITE_P(
    Types, NestedSettingLimits,
    ::testing::Values(
        TNestedCase{"DHDECP", R"("Channels":{"5":{"LogicBase":4094}})", ""},
        TNestedCase{"DHDECP", R"("Channels":{"5":{"LogicBase":4095}})", "Channels/5/LogicBase 4095 is out of range 0..4094"},
        TNestedCase{"DHDECP", R"("Channels":{"5":{"LogicBase":-1}})", "Channels/5/LogicBase -1 is out of range 0..4094"},
        TNestedCase{"Barionet", R"("IOList":{"Relay":100})", ""},
        TNestedCase{"Barionet", R"("IOList":{"Relay":101})", "IOList/Relay 101 is out of range 0..100"},
        TNestedCase{"LWRP", R"("LevelDetect":{"Input":{"3":{"ClipDuration":3600000}}})", ""},
        TNestedCase{"LWRP", R"("LevelDetect":{"Output":{"24":{"SilenceDuration":-1}}})",
                    "LevelDetect/Output/24/SilenceDuration -1 is out of range 0..3600000"},
        TNestedCase{"VirtualCore", R"("Logics":{"7":{"Interlock":256,"Sources":[{"Logic":4095,"Condition":"High"}]}})", ""},
        TNestedCase{"VirtualCore", R"("Logics":{"7":{"Interlock":257}})", "Logics/7/Interlock 257 is out of range 0..256"},
        TNestedCase{"VirtualCore", R"("Logics":{"7":{"Sources":[{"Logic":1},{"Logic":4096}]}})",
                    "Logics/7/Sources/2/Logic 4096 is out of range 1..4095"},
        TNestedCase{"Scheduler", R"("Events":[{},{"Year":9999}])", "", R"("Year":9999)"},
        TNestedCase{"Scheduler", R"("Events":[{},{"Year":10000}])", "Events/2/Year 10000 is out of range 0..9999"},
        TNestedCase{"Timer", R"("Timer":[{"Interval":0}],"Pulse":[{},{"Interval":-86400000}])", ""},
        TNestedCase{"Timer", R"("Pulse":[{},{"Interval":86400001}])",
                    "Pulse/2/Interval 86400001 is out of range -86400000..86400000"},
        TNestedCase{"Videohub", R"("DeviceProperties":{"Outputs":{"Count":289}})",
                    "DeviceProperties/Outputs/Count 289 is out of range 0..288"},
        TNestedCase{"Videohub", R"("DeviceProperties":{"Inputs":{"Count":1.5e10}})",
                    "DeviceProperties/Inputs/Count 15000000000 is out of range 0..288"}));

}  // namespace
