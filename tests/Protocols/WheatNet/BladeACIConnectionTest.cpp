// The Blade ACI connection against a fake blade on 127.0.0.1 that speaks the
// automation protocol's lines: the system query and its reply, the keep-alive
// temperature, subscriptions, pushed events and writes.

#include "Protocols/WheatNet/BladeACIConnection.h"

#include "Classes/Connections/TypeRegistry.h"
#include "support/TestedTypes.h"
#include "support/ConnectionsOnBus.h"

#include <chrono>
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// Ports 3 (Tally/Output) and 4 (Pulse/Input) of SLIO; LIO 1 Tally/Output, 2 Tally/Input.
const char* const cConfig = R"json({
  "Host": "127.0.0.1", "Port": $PORT, "KeepaliveInterval": 2,
  "SLIOCount": 4, "LIOCount": 2, "UtilityMixerCount": 1,
  "SLIO": [{}, {"Mode": "Tally", "Direction": "Input"}, {"Mode": "Tally", "Direction": "Output", "Description": "On Air"},
           {"Mode": "Pulse"}, {"Mode": "Tally", "Direction": "Output"}],
  "LIO": [{"Mode": "Tally", "Direction": "Output"}, {"Mode": "Tally"}]
})json";

// The lines of a byte stream, without their CR LF.
std::vector<std::string> Lines(const std::string& iBytes)
{
  // Splits on LF with std::getline, so a final CR LF leaves no empty last entry: "<A>\r\n<B>\r\n"
  // gives {"<A>", "<B>"}, while a blank line in the middle stays as "".
  std::vector<std::string> lines;
  std::istringstream in(iBytes);
  for (std::string line; std::getline(in, line);) {
    // Only one trailing CR is stripped. It is the one the blade's CR LF leaves behind after
    // getline has consumed the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Takes the lines by value and erase-removes every copy of iLine, keeping the rest in order. The
// tests drop the keep-alive "<SYS?TEMP>" this way because its place among the other lines varies
// from run to run.
std::vector<std::string> Without(std::vector<std::string> iLines, const std::string& iLine)
{
  iLines.erase(std::remove(iLines.begin(), iLines.end(), iLine), iLines.end());
  return iLines;
}

// Each test gets its own fake peer on a free local port and a bus that holds the connection under
// test.
class BladeACIConnection : public ::testing::Test {
protected:
  BladeACIConnection()
  {
    // The fake blade answers the system query with a full reply and the temperature query with a
    // reading; every other line gets the empty answer. The tests below expect BLID "$12" to be
    // published as 18 and VERSION to keep its trailing blank.
    fPeer.SetLineRule([](const std::string& iLine) -> std::string {
      if (iLine == "<SYS?>") return "<SYS?MODEL:M4IP-USB,VERSION:4.11 ,AUTO:2.0,BLID:$12,SLIO:128,LIO:12,UMIX:2>\r\n";
      if (iLine == "<SYS?TEMP>") return "<SYS?TEMP: 38.5>\r\n";
      return "";
    });
  }

  // iReadTimeout: silence before the link is rebuilt (0: the protocol's 60 s).
  TBladeACIConnection& Start(std::chrono::milliseconds iReadTimeout = std::chrono::milliseconds(0))
  {
    std::string config = cConfig;
    // "$PORT" is five characters long. It is swapped for the port the peer actually listens on,
    // which is only known at run time.
    config.replace(config.find("$PORT"), 5, std::to_string(fPeer.Port()));
    // A 50 ms retry lets the reconnect tests see a second link quickly.
    fBus.fContext.Timings.RetryInterval = std::chrono::milliseconds(50);
    fBus.fContext.Timings.ReadTimeout = iReadTimeout;
    // The bus owns the connection, so the returned reference stays valid as long as fBus does.
    auto& connection = fBus.AddConnection<TBladeACIConnection>(config);
    connection.Start();
    return connection;
  }

  // The value last reported for iName ("" when none was).
  std::string Last(const std::string& iName)
  {
    // States come in report order, so overwriting on each match leaves the most recent value.
    std::string value;
    for (const auto& state : fBus.States())
      if (state.Parameter == iName) value = state.State.CurrentValue.ToString();
    return value;
  }
  // Counts every report for iName, repeats included. This tells whether a value was published
  // again, not only what it is.
  size_t Count(const std::string& iName)
  {
    const auto states = fBus.States();
    return std::count_if(states.begin(), states.end(), [&](const auto& iState) { return iState.Parameter == iName; });
  }
  bool WaitFor(const std::string& iName, const std::string& iValue)
  {
    // Polls through WaitUntil and gives false if the value never appears before it gives up.
    return WaitUntil([&] { return Last(iName) == iValue; });
  }
  bool LoggedExactly(const std::string& iText)
  {
    // Matches the whole log text, so a message that merely contains iText does not count.
    for (const TLogMessage& log : fBus.Logs())
      if (log.Text == iText) return true;
    return false;
  }

  // Members are destroyed in reverse order of declaration. fBus, declared after fPeer, therefore
  // stops the connection while the peer still exists.
  TFakeTcpPeer fPeer;
  TConnectionsOnBus fBus;  // stops the connection before the peer goes
};

}  // namespace

// Seconds below five, including zero and negatives, give 5000 ms, and seconds above thirty give
// 30000 ms. Values in between scale by 1000, so 17 gives 17000. The int32 maximum must also give
// 30000, so the scaling may not wrap.
TEST(WheatNetKeepalive, IntervalLimitedToFiveToThirtySeconds)
{
  const std::vector<std::pair<int32_t, uint32_t>> cases{{-7, 5000}, {0, 5000},   {2, 5000},   {5, 5000},
                                                        {17, 17000}, {30, 30000}, {31, 30000}, {120, 30000},
                                                        {std::numeric_limits<int32_t>::max(), 30000}};
  // Streaming the seconds names the failing case.
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(WheatNetKeepaliveIntervalMs(seconds), ms) << seconds;
}

TEST(BladeACIConfig, NewConfigurationAndPortArrays)
{
  TBladeACIConnectionConfigData config;
  const IPersistentObjectPtr json = config.GetConfig();
  // The defaults are port 55776 and a 30 s keep-alive.
  EXPECT_EQ(json->FindInteger("Port", 0), 55776);
  EXPECT_EQ(json->FindValue("KeepaliveInterval")->AsJSon(false, false), "30");
  std::string tail;
  for (const char* key : {"SLIOCount", "LIOCount", "UtilityMixerCount", "SLIO", "LIO"})
    tail += std::string(key) + "=" + json->FindValue(key)->AsJSon(false, false) + " ";
  EXPECT_EQ(tail, "SLIOCount=0 LIOCount=0 UtilityMixerCount=0 SLIO=[] LIO=[] ");
  std::vector<std::string> names;
  json->GetNames(names);
  // The blade's six keys are the last names of the object, in this order, after whatever the base
  // configuration writes.
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"KeepaliveInterval", "SLIOCount", "LIOCount", "UtilityMixerCount", "SLIO", "LIO"}));

  // Defaults are left out of a port; trailing empty ports go; a key naming no
  // value reads as the default; ports beyond the array are defaults.
  config.SLIOConfig[1] = {smPulse, sdOutput, "Mic"};
  // Input is the default direction and the description is empty, so only the mode is written. The
  // trailing default LIO ports vanish, leaving one element.
  config.LIOConfig[0] = {smTally, sdInput, ""};
  EXPECT_EQ(config.GetConfig()->FindValue("SLIO")->AsJSon(false, false),
            R"([{},{"Mode":"Pulse","Direction":"Output","Description":"Mic"}])");
  EXPECT_EQ(config.GetConfig()->FindValue("LIO")->AsJSon(false, false), R"([{"Mode":"Tally"}])");

  const IPersistentObjectPtr edited = config.GetConfig();
  // "Blink", "Sideways" and the bare 5 name nothing the config knows. Reading back must leave
  // every LIO port at its default, while the untouched SLIO array round-trips.
  edited->SetArray("LIO", ParsePersistentStorage(R"([{"Mode":"Blink","Direction":"Sideways"}, 5])")->AsArray());
  TBladeACIConnectionConfigData back;
  back.SetConfig(edited);
  EXPECT_EQ(back.SLIOConfig, config.SLIOConfig);
  EXPECT_EQ(back.LIOConfig, TBladeLIOConfigArray{});
}

TEST(BladeACIConfig, DeclaredParameters)
{
  TBladeACIConnectionConfigData config;
  // SLIO index n-1 is port n: index 2 is port 3, index 3 is port 4, and index 4 (port 5) lies past
  // SLIOCount 4. A pulse with no direction is an input, hence the write access on slio/4.
  config.SetConfig(ParsePersistentStorage(R"json({"SLIOCount": 4, "LIOCount": 1,
    "SLIO": [{}, {}, {"Mode": "Tally", "Direction": "Output", "Description": "On Air"}, {"Mode": "Pulse"},
             {"Mode": "Tally"}],
    "LIO": [{"Mode": "Pulse", "Direction": "Output"}, {"Mode": "Tally"}]})json")->AsObject());
  std::vector<std::string> rows;
  for (const TParameterInfo& info : config.EnumerateParameters())
    rows.push_back(info.ID + "|" + info.Caption + "|" + info.Description + "|" +
                   std::to_string(info.ValueDefinition.ValueType) + "|" + std::to_string(info.Access));
  // Five system values, SLIO ports 3 and 4, LIO 0/1 and 256 salvos make 264 rows.
  ASSERT_EQ(rows.size(), 5u + 2u + 1u + 256u);
  const std::string string = std::to_string(pvtString), boolean = std::to_string(pvtBoolean),
                    trigger = std::to_string(pvtTrigger);
  EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 9),
            (std::vector<std::string>{
                "system/model|Device Model||" + string + "|0", "system/version|Software Version||" + string + "|0",
                "system/autoversion|Automation Protocol Version||" + string + "|0",
                "system/temperature|Temperature||" + std::to_string(pvtFloat) + "|0",
                "system/bladeid|Blade ID||" + std::to_string(pvtInteger) + "|0",
                "slio/3|SLIO 3|On Air|" + boolean + "|0",  // output: read
                "slio/4|SLIO 4||" + trigger + "|1",        // input: write
                "lio/0/1|LIO 0 1||" + trigger + "|0",      // port 5 and LIO 2 lie beyond the counts
                "salvo/1|Salvo 1 Fire||" + trigger + "|2"}));
  // Salvos are numbered 1 to 256.
  EXPECT_EQ(rows.back(), "salvo/256|Salvo 256 Fire||" + trigger + "|2");
}

TEST(BladeACIConfig, RegisteredAsWheatstoneType)
{
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo("BladeACI");
  EXPECT_EQ(info.Category, "Wheatstone");
  EXPECT_EQ(info.Description, "WheatNet Blade ACI");
  // The registered factory must build this config type, not a generic one.
  EXPECT_NE(dynamic_cast<TBladeACIConnectionConfigData*>(info.ConfigDataClass.Create().get()), nullptr);
}

TEST_F(BladeACIConnection, ConnectAsksSubscribesAndPublishesTheReplies)
{
  Start();
  // The salvo subscription is the last opening line, so once it arrives the whole opening sequence
  // has been sent.
  ASSERT_TRUE(fPeer.WaitForReceived("<SALVOSUB:*>\r\n"));
  // The configured interval of 2 is clamped to 5 s. A temperature query this early therefore shows
  // that the first one goes out on connect.
  ASSERT_TRUE(fPeer.WaitForReceived("<SYS?TEMP>\r\n"));  // the keep-alive starts at once
  // Only enabled outputs within the counts are subscribed; the keep-alive may
  // come anywhere in between.
  EXPECT_EQ(Without(Lines(fPeer.Received()), "<SYS?TEMP>"),
            (std::vector<std::string>{"<SYS?>", "<SLIOSUB:3|LVL:1>", "<LIOSUB:0.1|LVL:1>", "<SALVOSUB:*>"}));

  ASSERT_TRUE(WaitFor("system/temperature", "38.5"));
  // "$12" from the reply is published as the integer 18.
  ASSERT_TRUE(WaitFor("system/bladeid", "18"));
  EXPECT_EQ(Last("system/model"), "M4IP-USB");
  EXPECT_EQ(Last("system/version"), "4.11 ");
  EXPECT_EQ(Last("system/autoversion"), "2.0");
  for (const auto& state : fBus.States()) {
    if (state.Parameter == "system/temperature") { EXPECT_EQ(state.State.CurrentValue.ValueType, pvtFloat); }
    if (state.Parameter == "system/bladeid") { EXPECT_EQ(state.State.CurrentValue.ValueType, pvtInteger); }
    if (state.Parameter == "system/model") { EXPECT_EQ(state.State.CurrentValue.ValueType, pvtString); }
  }

  // Later models on the same link are not published; the version is.
  fPeer.Send("<SYS?MODEL:Other,TEMP:hot,BLID:x>\r\n<SYS?VERSION:5>\r\n");
  ASSERT_TRUE(WaitFor("system/version", "5"));
  EXPECT_EQ(Count("system/model"), 1u);
  EXPECT_EQ(Last("system/temperature"), "38.5");  // a text that is no number is no reading
  // "x" is no blade ID either, so 18 stays.
  EXPECT_EQ(Last("system/bladeid"), "18");

  // A new link publishes the model again.
  fPeer.CloseClient();
  // The connection retries after 50 ms; the second accepted connection is the rebuilt link, which
  // asks the system query again.
  ASSERT_TRUE(fPeer.WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return Count("system/model") == 2; }));
}

TEST_F(BladeACIConnection, PushedEventsBecomeValues)
{
  Start();
  // Waiting for the subscriptions keeps the events from arriving before the link is set up.
  ASSERT_TRUE(fPeer.WaitForReceived("<SALVOSUB:*>\r\n"));
  fPeer.Send("<SLIOEVENT:3|LVL:1>\r\n"
             "<LIOEVENT:0.1|LVL:1>\r\n"
             "<LIOEVENT:1.5|LVL:1>\r\n"      // another frame's port
             "<SLIOEVENT:9|LVL:1,X:2>\r\n"   // two parameters
             "<SLIOEVENT:x|LVL:1>\r\n"
             "<SLIOEVENT:193|LVL:1>\r\n"     // beyond the SLIO ports
             "<SALVOEVENT:7|FIRE:0>\r\n"
             "<SALVOEVENT:257|FIRE:1>\r\n"
             "<garbage\r\n"
             "<SLIOEVENT:20|LVL:0>\r\n"      // beyond the count, but a port: published
             "<SALVOEVENT:7|FIRE:1>\r\n"
             "<LIOEVENT:0.1|LVL:0>\r\n");
  // This is the last line sent, and the wait is on its value.
  ASSERT_TRUE(WaitFor("lio/0/1", "false"));
  std::vector<std::string> events;
  for (const auto& state : fBus.States())
    if (state.Parameter.rfind("system/", 0) != 0) events.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
  // Several lines are dropped: another frame's LIO, an event with two parameters, a non-numeric
  // port, port 193, salvo FIRE:0, salvo 257 and the unclosed garbage line. Salvo 7 with FIRE:1
  // becomes a trigger.
  EXPECT_EQ(events, (std::vector<std::string>{"slio/3=true", "lio/0/1=true", "slio/20=false", "salvo/7=(Trigger)",
                                              "lio/0/1=false"}));
}

TEST_F(BladeACIConnection, WritesSendTheirLinesAndEcho)
{
  Start();
  ASSERT_TRUE(fPeer.WaitForReceived("<SALVOSUB:*>\r\n"));
  // Clearing both leaves only what the writes cause.
  fPeer.ClearReceived();
  fBus.ClearStates();
  fBus.Write("slio/3", TParameterValue::FromBoolean(true));   // an output
  fBus.Write("slio/1", TParameterValue::FromBoolean(true));   // disabled
  fBus.Write("slio/5", TParameterValue::FromBoolean(true));   // beyond the count
  fBus.Write("salvo/257", TParameterValue::FromTrigger());
  fBus.Write("lio/1/2", TParameterValue::FromBoolean(true));  // another frame
  fBus.Write("slio/4", TParameterValue::FromBoolean(true));   // pulse input
  fBus.Write("slio/2", TParameterValue::FromBoolean(true));   // tally input
  fBus.Write("slio/2", TParameterValue::FromTrigger());       // a trigger pulses a tally
  fBus.Write("lio/0/2", TParameterValue::FromString("0"));
  fBus.Write("salvo/5", TParameterValue::FromBoolean(true));
  // The salvo write comes last, and the check waits for its line.
  ASSERT_TRUE(fPeer.WaitForReceived("<SALVO:5|FIRE:1>\r\n"));
  // Only inputs inside the counts send anything. The pulse at port 4 sends level 1 then 0, and the
  // tally at port 2 sends the boolean. A trigger on that tally sends 1 then 0, and the string "0"
  // on LIO 0.2 sends level 0. The output, disabled, out-of-range and other-frame writes send
  // nothing.
  EXPECT_EQ(Without(Lines(fPeer.Received()), "<SYS?TEMP>"),
            (std::vector<std::string>{"<SLIO:4|LVL:1>", "<SLIO:4|LVL:0>", "<SLIO:2|LVL:1>", "<SLIO:2|LVL:1>",
                                      "<SLIO:2|LVL:0>", "<LIO:0.2|LVL:0>", "<SALVO:5|FIRE:1>"}));
  // The salvo's echo is awaited on its own before the states are read.
  ASSERT_TRUE(WaitUntil([&] { return Count("salvo/5") == 1; }));
  std::vector<std::string> echoes;
  for (const auto& state : fBus.States())
    if (state.Parameter.rfind("system/", 0) != 0)
      echoes.push_back(state.Parameter + "=" + std::to_string(state.State.CurrentValue.ValueType) + ":" + state.State.CurrentValue.ToString());
  const std::string boolean = std::to_string(pvtBoolean) + ":";
  // Each echo carries the written value's type, except the salvo, which a boolean true fires and
  // which echoes as a trigger. The pulse echoes once, as true.
  EXPECT_EQ(echoes, (std::vector<std::string>{"slio/4=" + boolean + "true", "slio/2=" + boolean + "true",
                                              "slio/2=" + std::to_string(pvtTrigger) + ":(Trigger)",
                                              "lio/0/2=" + std::to_string(pvtString) + ":0",
                                              "salvo/5=" + std::to_string(pvtTrigger) + ":(Trigger)"}));
}

TEST_F(BladeACIConnection, WriteWithoutLinkFailsNotConnected)
{
  // With nothing listening no link forms, so the write fails and the error is logged with the
  // parameter's name.
  fPeer.StopListening();
  Start();
  fBus.Write("salvo/1", TParameterValue::FromTrigger());
  EXPECT_TRUE(WaitUntil([&] { return LoggedExactly("Error setting salvo/1: Not connected"); }));
}

TEST_F(BladeACIConnection, SilentDeviceIsDroppedAndReconnected)
{
  // Nothing is answered, not even the keep-alive, so the line stays silent.
  fPeer.SetLineRule([](const std::string&) { return std::string(); });
  // After 200 ms without input the link is dropped, and it is rebuilt 50 ms later.
  Start(std::chrono::milliseconds(200));
  ASSERT_TRUE(fPeer.WaitForConnections(2));
  EXPECT_TRUE(LoggedExactly("Read error: Read timeout"));
  // The new link starts over with the system query.
  EXPECT_TRUE(WaitUntil([&] {
    const auto lines = Lines(fPeer.Received());
    // Each link sends one system query, so two show that the second link began afresh.
    return std::count(lines.begin(), lines.end(), "<SYS?>") >= 2;
  }));
}
