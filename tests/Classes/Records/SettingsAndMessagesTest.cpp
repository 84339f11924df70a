/*
 * Tests for the settings objects, connection info and bus message factories, all built from or
 * written to persistent objects. TMQTTSettings and TGlobalSettings are filled by SetConfig and
 * written back by GetConfig. The tests check defaults, key order, type fallbacks, numeric clamping
 * and the optional CAFile key. Further checks cover how TConnectionInfo::FromConfig reads a
 * connection entry, how each message type's Create copies its arguments and stamps the time, and
 * that EMessage reports its text through what().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Storage/PersistentStorage.h"

namespace {

// Assumes the text parses as a JSON object and returns that object.
IPersistentObjectPtr Parse(const char* iJson) { return ParsePersistentStorage(iJson)->AsObject(); }

// An empty object gives every default. GetConfig writes all seven keys in a fixed order.
TEST(MQTTSettings, DefaultsFromAnEmptyObjectAndAllKeysWritten) {
  TMQTTSettings s;
  s.SetConfig(NewPersistentObject());
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.Port, 1883);
  EXPECT_FALSE(s.UseTLS);
  EXPECT_EQ(s.User, "");
  EXPECT_EQ(s.Password, "");
  EXPECT_EQ(s.ClientPrefix, "");
  EXPECT_EQ(s.Prefix, "");
  EXPECT_EQ(s.GetConfig()->AsJSon(false, true),
            R"({"Host":"127.0.0.1","Port":1883,"UseTLS":false,"User":"","Password":"","ClientPrefix":"","Prefix":""})");
}

// Keys are read whatever their order in the input. Writing a read config into a fresh object must
// give the same JSON.
TEST(MQTTSettings, ReadsEveryKeyAndRoundTrips) {
  TMQTTSettings s;
  s.SetConfig(Parse(R"({"Prefix":"studio/","Port":8883.5,"Host":"broker","UseTLS":true,"User":"u","Password":"p","ClientPrefix":"ol-"})"));
  EXPECT_EQ(s.Host, "broker");
  EXPECT_EQ(s.Port, 8884);  // numbers read as integers round halves to even
  EXPECT_TRUE(s.UseTLS);
  EXPECT_EQ(s.User, "u");
  EXPECT_EQ(s.Password, "p");
  EXPECT_EQ(s.ClientPrefix, "ol-");
  EXPECT_EQ(s.Prefix, "studio/");
  TMQTTSettings back;
  back.SetConfig(s.GetConfig());
  EXPECT_EQ(back.GetConfig()->AsJSon(false, true), s.GetConfig()->AsJSon(false, true));

  // Values of the wrong kind take the defaults; a huge port saturates.
  s.SetConfig(Parse(R"({"Host":5,"Port":"1884","UseTLS":"true"})"));
  // A number in Host is read as its text ("5"). A string in Port or UseTLS falls back to the
  // default instead.
  EXPECT_EQ(s.Host, "5");
  EXPECT_EQ(s.Port, 1883);
  EXPECT_FALSE(s.UseTLS);
  // 1E20 is far beyond the int range, so Port is clamped to 2147483647.
  s.SetConfig(Parse(R"({"Port":1E20})"));
  EXPECT_EQ(s.Port, 2147483647);
}

// A broker's private CA: written after the other keys, and only when set,
// so files without one stay as they were.
TEST(MQTTSettings, CAFileComesLastAndOnlyWhenSet) {
  TMQTTSettings s;
  s.SetConfig(NewPersistentObject());
  EXPECT_EQ(s.CAFile, "");
  // Once set, CAFile is written after Prefix. The empty default is left out, which is why the
  // expected output above has only seven keys.
  s.CAFile = "/etc/studio/ca.pem";
  EXPECT_EQ(s.GetConfig()->AsJSon(false, false),
            R"({"Host":"127.0.0.1","Port":1883,"UseTLS":false,"User":"","Password":"","ClientPrefix":"","Prefix":"",)"
            R"("CAFile":"/etc/studio/ca.pem"})");
  TMQTTSettings back;
  back.SetConfig(s.GetConfig());
  EXPECT_EQ(back.CAFile, "/etc/studio/ca.pem");
  // As with Host, a number in CAFile is read as its text, "7".
  back.SetConfig(Parse(R"({"CAFile":7})"));
  EXPECT_EQ(back.CAFile, "7");
}

// The MQTT settings are nested under the "MQTT" key. Reading {"MQTT":{"Port":1}} sets Host back to
// its default instead of keeping "h", so SetConfig resets every field it does not find. An array
// in place of the object gives the defaults.
TEST(GlobalSettings, MQTTObject) {
  TGlobalSettings g;
  g.SetConfig(NewPersistentObject());
  EXPECT_EQ(g.MQTTSettings.Host, "127.0.0.1");
  g.MQTTSettings.Host = "h";
  EXPECT_EQ(g.GetConfig()->AsJSon(false, true),
            R"({"MQTT":{"Host":"h","Port":1883,"UseTLS":false,"User":"","Password":"","ClientPrefix":"","Prefix":""}})");
  g.SetConfig(Parse(R"({"MQTT":{"Port":1}})"));
  EXPECT_EQ(g.MQTTSettings.Port, 1);
  EXPECT_EQ(g.MQTTSettings.Host, "127.0.0.1");
  g.SetConfig(Parse(R"({"MQTT":[1]})"));
  EXPECT_EQ(g.MQTTSettings.Port, 1883);
}

// The "Type" key fills ConnectionType. A non-string ID such as true reads as an empty string,
// unlike the text conversion in the MQTT settings. A null config gives an empty info.
TEST(ConnectionInfo, FromConfigurationObject) {
  const auto info = TConnectionInfo::FromConfig(
      Parse(R"({"ID":"dhd1","Type":"DHDECP","Description":"Desk","Location":"Studio 1","Group":"Air","Enabled":true})"));
  EXPECT_EQ(info.ID, "dhd1");
  EXPECT_EQ(info.ConnectionType, "DHDECP");
  EXPECT_EQ(info.Description, "Desk");
  EXPECT_EQ(info.Location, "Studio 1");
  EXPECT_EQ(info.Group, "Air");
  const auto empty = TConnectionInfo::FromConfig(Parse(R"({"ID":true})"));
  EXPECT_EQ(empty.ID, "");
  EXPECT_EQ(empty.ConnectionType, "");
  EXPECT_EQ(TConnectionInfo::FromConfig(nullptr).ID, "");
}

// Create copies its arguments into the message. Set-value messages are stamped with NowLocal,
// bracketed here by two reads. Create leaves the source fields empty and SourceValue unset, while
// CreateWithSource fills them.
TEST(BusMessages, Constructors) {
  const auto state = TConnectionStateMessage::Create("c1", csError);
  EXPECT_EQ(state.Connection, "c1");
  EXPECT_EQ(state.State, csError);
  EXPECT_EQ(TConnectionSubStateMessage::Create("c2", cssConnected).State, cssConnected);

  const auto declare = TDeclareParameterMessage::Create("c1", TParameterInfo::CreateForDynamic("x/1"));
  EXPECT_EQ(declare.Info.ID, "x/1");

  TParameterState ps;
  ps.CurrentValue = TParameterValue::FromInteger(4);
  ps.ValueKnown = true;
  ps.UpdateSeq = 9;
  const auto change = TParameterStateChangeMessage::Create("c1", "x/1", ps);
  EXPECT_EQ(change.Parameter, "x/1");
  EXPECT_EQ(change.State.UpdateSeq, 9);
  EXPECT_TRUE(change.State.CurrentValue.Equals(TParameterValue::FromInteger(4)));

  const TDateTime before = NowLocal();
  const auto set = TSetParameterValueMessage::Create("dst", "p", TParameterValue::FromBoolean(true), "rule 1");
  const auto withSource = TSetParameterValueMessage::CreateWithSource("dst", "p", TParameterValue::FromString("v"), "src", "q",
                                                                      TParameterValue::FromFloat(0.5), "rule 2");
  const TDateTime after = NowLocal();
  EXPECT_EQ(set.Connection, "dst");
  EXPECT_EQ(set.Description, "rule 1");
  EXPECT_TRUE(set.SourceConnection.empty());
  EXPECT_TRUE(set.SourceParameter.empty());
  EXPECT_FALSE(set.SourceValue.IsSet);
  EXPECT_LE(before, set.Timestamp);
  EXPECT_LE(set.Timestamp, after);
  EXPECT_EQ(withSource.SourceConnection, "src");
  EXPECT_EQ(withSource.SourceParameter, "q");
  EXPECT_TRUE(withSource.SourceValue.Equals(TParameterValue::FromFloat(0.5)));
  EXPECT_TRUE(withSource.Value.Equals(TParameterValue::FromString("v")));
  EXPECT_EQ(withSource.Description, "rule 2");
  EXPECT_LE(before, withSource.Timestamp);

  // Payload bytes such as 0x00 and 0xFF are kept unchanged.
  const auto mqtt = TMQTTMessage::Create("a/b", {0x00, 0xFF}, 1, true);
  EXPECT_EQ(mqtt.Topic, "a/b");
  EXPECT_EQ(mqtt.Payload, (std::vector<uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(mqtt.QoS, 1);
  EXPECT_TRUE(mqtt.Retain);
}

// EMessage can be caught as std::exception, and what() returns the text it was built with.
TEST(Messages, UserMessageException) {
  try {
    throw EMessage("Unknown connection type: x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unknown connection type: x");
  }
}

}  // namespace
