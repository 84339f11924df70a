// Switching Manager API texts: login digest, paths, reply parsing and the
// values written to the extender parameters.

#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include <gtest/gtest.h>

using TIDs = std::vector<std::string>;

// Each digest is compared as 32 lowercase hex characters. The UTF-8 case checks that the two bytes
// of "ä" are hashed as given. The authenticate body carries the same digest under "password" in
// place of the plain text.
TEST(SwitchingManagerProtocol, PasswordDigestIsLowerCaseMd5OfUtf8)
{
  EXPECT_EQ(SwitchingManagerPasswordDigest(""), "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(SwitchingManagerPasswordDigest("abc"), "9098b617171e5464c43a69093fed6963");
  // "pä" as UTF-8 (70 C3 A4), not as a one-byte code page
  EXPECT_EQ(SwitchingManagerPasswordDigest("p\xC3\xA4"), "7e4f0d16da19986c63cd132f1538f07f");
  EXPECT_EQ(SwitchingManagerAuthenticateBody("admin", "abc")->AsJSon(false, false),
            R"({"username":"admin","password":"900150983cd24fb0d6963f7d28e17f72"})");
}

// A space becomes '+' and '&', '=', '#', '/' and ':' are percent-encoded. So "a b&id=9" stays a
// single id value and does not add a second query parameter.
TEST(SwitchingManagerProtocol, IDsInPathsAreEncoded)
{
  EXPECT_EQ(SwitchingManagerExtenderInfoPath("17"), "/Extenders/getExtenderInfo?id=17");
  EXPECT_EQ(SwitchingManagerApplyScenarioPath("a b&id=9#x/../y"), "/Scenario/applyScenario?id=a+b%26id%3D9%23x%2F..%2Fy");
  // CR and LF become %0D%0A, so an ID cannot begin a new line inside the request.
  EXPECT_EQ(SwitchingManagerApplyScenarioPath("a\r\nHost: x"), "/Scenario/applyScenario?id=a%0D%0AHost%3A+x");
}

// The IDs stay JSON strings ("12", not 12), and empty lists are written as [] rather than left
// out.
TEST(SwitchingManagerProtocol, ConnectBodyHoldsStrings)
{
  EXPECT_EQ(SwitchingManagerConnectBody("12", {"7"}, {"video", "audio"})->AsJSon(false, false),
            R"({"sourceId":"12","destinationIds":["7"],"channels":["video","audio"]})");
  EXPECT_EQ(SwitchingManagerConnectBody("12", {}, {})->AsJSon(false, false),
            R"({"sourceId":"12","destinationIds":[],"channels":[]})");
}

// A body that parses as JSON is kept as that value, so "42" stays the number 42. Anything else,
// including an empty or cut-off body, becomes one JSON string holding the raw text. So
// "{\"broken\": " is wrapped rather than rejected.
TEST(SwitchingManagerProtocol, RepliesAreJsonOrText)
{
  const struct {
    std::string Body;
    std::string Compact;
  } cases[] = {
      {R"({"token": "abc"})", R"({"token":"abc"})"},
      {"[1, \"2\"]", R"([1,"2"])"},
      {"OK", R"("OK")"},
      {"", R"("")"},
      {"{\"broken\": ", R"("{\"broken\": ")"},
      {"Switched\r\n", R"("Switched\r\n")"},
      {"42", "42"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSwitchingManagerReply(c.Body)->AsJSon(false, false), c.Compact) << c.Body;
}

// The token is "" when the reply has no "token" string or is plain text. ID lists turn numbers
// into text (12 becomes "12") and drop null and objects. They throw std::runtime_error when the
// reply is not an array.
TEST(SwitchingManagerProtocol, TokenIDListsExtendersAndScenarios)
{
  EXPECT_EQ(SwitchingManagerToken(ParseSwitchingManagerReply(R"({"token": "t1"})")), "t1");
  EXPECT_EQ(SwitchingManagerToken(ParseSwitchingManagerReply(R"({"id": 3})")), "");
  EXPECT_EQ(SwitchingManagerToken(ParseSwitchingManagerReply("token")), "");

  EXPECT_EQ(SwitchingManagerIDList(ParseSwitchingManagerReply(R"(["7", 12, null, {}])")), (TIDs{"7", "12"}));
  EXPECT_THROW(SwitchingManagerIDList(ParseSwitchingManagerReply(R"({"7": 1})")), std::runtime_error);
  EXPECT_THROW(SwitchingManagerIDList(ParseSwitchingManagerReply("Unauthorized")), std::runtime_error);

  EXPECT_EQ(SwitchingManagerExtenderFromInfo(ParseSwitchingManagerReply(
                R"({"DeviceId": "7", "Settings": {"Name": "Desk"}, "Info": {"IsRemote": true}})")),
            (TSwitchingManagerExtenderInfo{"7", "Desk", true}));
  // A numeric DeviceId becomes text. A missing Settings gives an empty name, and an Info that is
  // not an object gives IsRemote false.
  EXPECT_EQ(SwitchingManagerExtenderFromInfo(ParseSwitchingManagerReply(R"({"DeviceId": 8, "Info": 1})")),
            (TSwitchingManagerExtenderInfo{"8", "", false}));
  // A plain-text reply gives a default info rather than an error.
  EXPECT_EQ(SwitchingManagerExtenderFromInfo(ParseSwitchingManagerReply("not found")),
            (TSwitchingManagerExtenderInfo{}));

  // Every array item yields an entry; the non-object "x" gives two empty fields. Only a reply that
  // is not an array throws.
  EXPECT_EQ(SwitchingManagerScenariosFromReply(ParseSwitchingManagerReply(
                R"([{"id": "1", "name": "Morning"}, {"id": 2}, "x"])")),
            (TSwitchingManagerScenarioInfoArray{{"1", "Morning"}, {"2", ""}, {"", ""}}));
  EXPECT_THROW(SwitchingManagerScenariosFromReply(ParseSwitchingManagerReply("{}")), std::runtime_error);
}

// Text before ';' is the ID list and text after it the channel list. Commas and spaces both split,
// and empty pieces are dropped. An empty channel part falls back to the defaults. "5; , ," gives
// {"5"} with defaults, and "1;2;3" (more than one ';') gives nullopt.
TEST(SwitchingManagerProtocol, WriteValues)
{
  // Must match cSwitchingManagerDefaultChannels, which the parser is given below.
  const TIDs defaults{"video", "video1", "usbhid", "usb2.0", "audio", "serial"};
  const struct {
    std::string Text;
    std::optional<TSwitchingManagerWriteValue> Expected;
  } cases[] = {
      {"12;video audio", TSwitchingManagerWriteValue{{"12"}, {"video", "audio"}}},
      {"3, 4", TSwitchingManagerWriteValue{{"3", "4"}, defaults}},
      {"  3 ,,4  ", TSwitchingManagerWriteValue{{"3", "4"}, defaults}},
      {"3;  ", TSwitchingManagerWriteValue{{"3"}, defaults}},
      {"3; video,,audio ", TSwitchingManagerWriteValue{{"3"}, {"video", "audio"}}},
      {";audio", TSwitchingManagerWriteValue{{}, {"audio"}}},
      {";", TSwitchingManagerWriteValue{{}, defaults}},
      {"5; , ,", TSwitchingManagerWriteValue{{"5"}, defaults}},
      {"", TSwitchingManagerWriteValue{{}, defaults}},
      {"   ", TSwitchingManagerWriteValue{{}, defaults}},
      {"1;2;3", std::nullopt},
      {";;", std::nullopt},
      {"a-1 b_2;usb", TSwitchingManagerWriteValue{{"a-1", "b_2"}, {"usb"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseSwitchingManagerWriteValue(c.Text, cSwitchingManagerDefaultChannels), c.Expected) << c.Text;
}
