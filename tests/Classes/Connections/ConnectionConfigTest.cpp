// Configuration data of connections: class metadata, defaults of a new
// configuration, the JSON form (key order and omitted keys) and copies.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Regex.h"
#include "support/TestConnection.h"

#include <gtest/gtest.h>

namespace {

// A small class family: the family base gives the category, one type
// overrides it, and a plain type declares nothing but its ID.
class TFamilyConfigData : public TBaseParameterConnectionConfigData {
public:
  // Declares only a category. Subclasses that do not declare their own category inherit this one.
  static constexpr std::string_view ClassCategory = "Family";
};

// Takes the class itself and its base. The metadata tests below show that the type queries answer
// from the static ClassID, ClassCategory and ClassDescription fields.
class TMemberConfigData final : public TConnectionConfigDataClass<TMemberConfigData, TFamilyConfigData> {
public:
  static constexpr std::string_view ClassID = "DHDECP";
  static constexpr std::string_view ClassDescription = "DHD ECP";
};

class TOwnCategoryConfigData final : public TConnectionConfigDataClass<TOwnCategoryConfigData, TFamilyConfigData> {
public:
  static constexpr std::string_view ClassID = "Own";
  static constexpr std::string_view ClassCategory = "Own Category";
  static constexpr std::string_view ClassDescription = "Own Type";
};

// Declares only an ID, so its category falls back to "Other" and its description to empty.
class TPlainConfigData final : public TConnectionConfigDataClass<TPlainConfigData, TBaseConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Plain";
};

class TStaticListConfigData final
    : public TConnectionConfigDataClass<TStaticListConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "List";

protected:
  // Adds two fixed entries. With StatusParameters on, EnumerateParameters puts a status entry in
  // front of them.
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override
  {
    iAdd(TParameterInfo::Create("fader/1/on", "Fader 1 On", "", TParameterValueDefinition::NewBoolean(), paReadWrite));
    iAdd(TParameterInfo::Create("fader/2/on", "Fader 2 On", "", TParameterValueDefinition::NewBoolean(), paReadWrite));
  }
};

// Keeps the names in the order the object yields them, which lets the tests check the saved key
// order.
std::vector<std::string> KeysOf(const IPersistentObjectPtr& iObject)
{
  std::vector<std::string> names;
  iObject->GetNames(names);
  return names;
}

IPersistentObjectPtr ParseObject(std::string_view iText) { return ParsePersistentStorage(iText)->AsObject(); }

}  // namespace

TEST(ConnectionClassMetadata, CategoryComesFromTheNearestClassThatDeclaresIt)
{
  // This class declares no category, so it inherits "Family" from its base; the next class
  // overrides it.
  EXPECT_EQ(ClassConfigOf<TMemberConfigData>().Category, "Family");
  EXPECT_EQ(ClassConfigOf<TOwnCategoryConfigData>().Category, "Own Category");
  EXPECT_EQ(ClassConfigOf<TPlainConfigData>().Category, "Other");
  EXPECT_EQ(ClassConfigOf<TPlainConfigData>().Description, "");

  // The instance answers for its own class, also through a base reference.
  TOwnCategoryConfigData own;
  // Queried through a base reference, the object still reports the derived class's values.
  const TBaseConnectionConfigData& base = own;
  EXPECT_EQ(base.GetTypeID(), "Own");
  EXPECT_EQ(base.GetTypeCategory(), "Own Category");
  EXPECT_EQ(base.GetTypeDescription(), "Own Type");
}

TEST(ConnectionConfigData, NewConfigurationHasGeneratedIdAndTypeDescription)
{
  TMemberConfigData first;
  TMemberConfigData second;
  // A generated ID is the lowercased class ID, a dash and eight uppercase hex digits, and two new
  // objects get different IDs.
  EXPECT_TRUE(TRegex("^dhdecp-[0-9A-F]{8}$").IsMatch(first.ID)) << first.ID;
  EXPECT_NE(first.ID, second.ID);
  EXPECT_EQ(first.Description, "DHD ECP");
  EXPECT_EQ(first.Location, "");
  EXPECT_EQ(first.Group, "");
  EXPECT_FALSE(first.DebugLog);
  EXPECT_FALSE(first.MQTTEnabled);
  EXPECT_FALSE(first.StatusParameters);
}

TEST(ConnectionConfigData, SavedKeysFollowTheOmissionRulesInFixedOrder)
{
  struct TCase {
    const char* Name;
    std::function<void(TMemberConfigData&)> Change;
    std::vector<std::string> Keys;
  };
  // Description is omitted when empty, and Location, Group, DebugLog and StatusParameters appear
  // only when set. MQTT appears only when its settings differ from the loading defaults, where the
  // bridge is on.
  const std::vector<TCase> cases = {
      {"fresh configuration", [](TMemberConfigData&) {}, {"Type", "ID", "Description", "MQTT"}},
      {"empty description",
       [](TMemberConfigData& c) { c.Description.clear(); },
       {"Type", "ID", "MQTT"}},
      {"everything set",
       [](TMemberConfigData& c) {
         c.Location = "Studio 1";
         c.Group = "Desk";
         c.DebugLog = true;
         c.MQTTEnabled = true;
         c.StatusParameters = true;
       },
       {"Type", "ID", "Description", "Location", "Group", "DebugLog", "StatusParameters"}},
      {"bridge on without settings has no MQTT object",
       [](TMemberConfigData& c) { c.MQTTEnabled = true; },
       {"Type", "ID", "Description"}},
  };
  for (const TCase& c : cases) {
    TMemberConfigData config;
    c.Change(config);
    EXPECT_EQ(KeysOf(config.GetConfig()), c.Keys) << c.Name;
  }
}

TEST(ConnectionConfigData, PlainConfigurationWritesExactlyTypeIdAndDescription)
{
  TPlainConfigData config;
  config.ID = "plain-1";
  config.Description = "Plain 1";
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false), R"({"Type":"Plain","ID":"plain-1","Description":"Plain 1"})");
}

TEST(ConnectionConfigData, MqttObjectOnlyWritesWhatDiffersFromTheDefaults)
{
  TMemberConfigData config;
  config.ID = "x";
  config.Description.clear();
  // A new configuration has the bridge off, unlike the loading default of on, so MQTT holds only
  // Enabled:false.
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false), R"({"Type":"DHDECP","ID":"x","MQTT":{"Enabled":false}})");

  config.MQTTEnabled = true;
  config.MQTTTopicPrefix = "desk";
  // With the bridge on, only the non-default prefix is written.
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false), R"({"Type":"DHDECP","ID":"x","MQTT":{"TopicPrefix":"desk"}})");

  config.MQTTEnabled = false;
  config.MQTTClientID = "client";
  // Keys inside MQTT keep a fixed order of Enabled, ClientID, TopicPrefix, regardless of the order
  // they were set in.
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false),
            R"({"Type":"DHDECP","ID":"x","MQTT":{"Enabled":false,"ClientID":"client","TopicPrefix":"desk"}})");
}

TEST(ConnectionConfigData, LoadingTakesDefaultsForMissingAndMistypedKeys)
{
  TMemberConfigData config;
  // Type is not read, and every key missing from the text takes its loading default.
  config.SetConfig(ParseObject(R"({"Type":"Other","ID":"dhd1"})"));
  EXPECT_EQ(config.ID, "dhd1");
  EXPECT_EQ(config.Description, "");
  EXPECT_FALSE(config.DebugLog);
  EXPECT_TRUE(config.MQTTEnabled) << "a stored configuration without MQTT has the bridge on";
  EXPECT_FALSE(config.StatusParameters);
  EXPECT_EQ(config.GetTypeID(), "DHDECP") << "Type is not read";

  config.SetConfig(ParseObject(
      R"({"ID":5,"Description":true,"DebugLog":"true","MQTT":{"Enabled":0,"ClientID":7},"StatusParameters":1})"));
  EXPECT_EQ(config.ID, "5") << "a number reads as its text";
  EXPECT_EQ(config.Description, "");
  EXPECT_FALSE(config.DebugLog);
  EXPECT_TRUE(config.MQTTEnabled);
  EXPECT_EQ(config.MQTTClientID, "7");
  EXPECT_FALSE(config.StatusParameters);

  // An MQTT value that is not an object leaves the bridge at its default of on.
  config.SetConfig(ParseObject(R"({"MQTT":[]})"));
  EXPECT_TRUE(config.MQTTEnabled);
}

TEST(ConnectionConfigData, RoundTripAndCloneKeepEverySettingAndTheClass)
{
  const std::string text =
      R"({"Type":"Test","ID":"t1","Description":"Desk","Location":"Studio","Group":"G","DebugLog":true,)"
      R"("MQTT":{"Enabled":false,"ClientID":"c","TopicPrefix":"p"},"StatusParameters":true,)"
      R"("Echo":true,"FailParameter":"bad","WriteDelay":5,"Parameters":["a","b"]})";
  // The text lists every key in saving order, so writing it back must reproduce it character for
  // character.
  TTestConnectionConfigData config;
  config.SetConfig(ParseObject(text));
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false), text);

  std::unique_ptr<TBaseConnectionConfigData> clone = config.Clone();
  ASSERT_NE(dynamic_cast<TTestConnectionConfigData*>(clone.get()), nullptr);
  EXPECT_EQ(clone->GetConfig()->AsJSon(false, false), text);
  EXPECT_EQ(clone->ID, "t1") << "the ID is copied too";

  // NewInstance gives a fresh configuration of the same class, with a new ID and the class
  // description.
  std::unique_ptr<TBaseConnectionConfigData> fresh = config.NewInstance();
  EXPECT_NE(fresh->ID, "t1");
  EXPECT_EQ(fresh->Description, "Test Connection");
}

TEST(ConnectionConfigData, StatusParameterLeadsTheStaticList)
{
  TStaticListConfigData config;
  std::vector<TParameterInfo> list = config.EnumerateParameters();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "fader/1/on");

  // Turning StatusParameters on puts a read-only boolean "_status/connected" in front of the
  // static list.
  config.StatusParameters = true;
  list = config.EnumerateParameters();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "_status/connected");
  EXPECT_EQ(list[0].Caption, "Connected");
  EXPECT_EQ(list[0].Description, "");
  EXPECT_EQ(list[0].Access, paRead);
  EXPECT_EQ(list[0].ValueDefinition.ValueType, pvtBoolean);
  EXPECT_EQ(list[1].ID, "fader/1/on");
  EXPECT_EQ(list[2].ID, "fader/2/on");
}
