// The Telos VX connection against a fake VX on 127.0.0.1 that speaks LWCP
// lines: the login and its acknowledgement, the studio selection, server,
// studio and line events, bad lines, and the call-control writes.

#include "Protocols/TelosVX/VXLWCPConnection.h"

#include "Classes/Storage/PersistentStorage.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace testutil;

namespace {

// Fixture for the connection tests: each test starts one connection on fBus against fPeer, plays
// the VX side by hand through the peer, and then checks what the peer received and what the bus
// recorded as parameter states and log messages.
class VXLWCPConnection : public ::testing::Test {
protected:
  // iSettings: the configuration's members besides host and port.
  TVXLWCPConnection& Start(const std::string& iSettings = R"("User": "op", "Password": "pw", "LineCount": 2)")
  {
    // The 50 ms retry interval keeps reconnect tests short, such as the one that closes the client
    // and waits for a second link. It is set before AddConnection so it is already in place when
    // the connection is created.
    fBus.fContext.Timings.RetryInterval = std::chrono::milliseconds(50);
    auto& connection = fBus.AddConnection<TVXLWCPConnection>(R"({"Host": "127.0.0.1", "Port": )" +
                                                             std::to_string(fPeer.Port()) + ", " + iSettings + "}");
    // Callers wait on fPeer for the login line instead of assuming it has been sent by the time
    // this returns.
    connection.Start();
    return connection;
  }

  // Starts with studio 1 and two lines, acknowledges the login and waits for
  // the studio selection.
  void StartLoggedIn()
  {
    // StudioID 1 is what makes the acknowledgement below lead to a select line. With StudioID 0 no
    // select is sent at all.
    Start(R"("User": "op", "Password": "pw", "StudioID": 1, "LineCount": 2)");
    // Only the prefix is matched here. The exact credentials format is checked in
    // LogsInAndSelectsTheConfiguredStudioOnAcknowledgement.
    ASSERT_TRUE(fPeer.WaitForReceived("login cc "));
    // The select is sent only after this acknowledgement, so the wait on the next line would time
    // out without it.
    fPeer.Send("ack cc logged=TRUE\r\n");
    ASSERT_TRUE(fPeer.WaitForReceived("select studio id=1\r\n"));
  }

  // The value last reported for iName ("-" when none was).
  std::string Last(const std::string& iName)
  {
    // "-" tells a parameter that was never reported apart from one reported as empty text;
    // line/1/name reported as "" returns "" here.
    std::string value = "-";
    // States are scanned in the order they were recorded, and each match overwrites value, so the
    // most recent report wins.
    for (const auto& state : fBus.States())
      if (state.Parameter == iName) value = state.State.CurrentValue.ToString();
    return value;
  }
  bool WaitFor(const std::string& iName, const std::string& iValue)
  {
    // Polls Last until the latest value equals iValue or WaitUntil gives up. Tests usually wait on
    // the last property a message carries and then read the others from the same message.
    return WaitUntil([&] { return Last(iName) == iValue; });
  }
  bool Logged(TLogLevel iLevel, const std::string& iText)
  {
    // Both level and whole text must match exactly, so the same text at another level, or with a
    // suffix, does not count.
    for (const TLogMessage& log : fBus.Logs())
      if (log.Level == iLevel && log.Text == iText) return true;
    return false;
  }

  // Its Port() goes into every configuration Start builds. It records what the connection sends
  // and lets tests send lines back or drop the link.
  TFakeTcpPeer fPeer;
  TConnectionsOnBus fBus;  // stops the connection before the peer goes
};

} // namespace

// Checks the defaults of a new configuration and what a stored one reads as when keys are missing.
TEST(VXLWCPConfig, NewAndStoredConfigurations)
{
  TVXLWCPConnectionConfigData config;
  const IPersistentObjectPtr json = config.GetConfig();
  std::vector<std::string> names;
  json->GetNames(names);
  // Only the last six names are compared, so any members the shared base configuration writes
  // first do not matter. Their order must still match the order shown.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"Host", "Port", "User", "Password", "StudioID", "LineCount"}));
  EXPECT_EQ(json->FindInteger("Port", 0), 20518);
  EXPECT_EQ(json->FindInteger("StudioID", -1), 1);
  EXPECT_EQ(json->FindInteger("LineCount", -1), 0);
  EXPECT_EQ(json->FindString("User", "?"), "");
  EXPECT_EQ(json->FindString("Password", "?"), "");

  // A stored configuration without the studio selects none.
  TVXLWCPConnectionConfigData stored;
  // A new configuration has StudioID 1, yet a stored one without the key reads as 0. A stored
  // setup lacking the key therefore selects no studio.
  stored.SetConfig(ParsePersistentStorage(R"({"ID": "vx"})")->AsObject());
  EXPECT_EQ(stored.StudioID, 0);
  EXPECT_EQ(stored.LineCount, 0);
}

// The declared list is 19 fixed parameters, followed by 19 per configured line.
TEST(VXLWCPConfig, DeclaresServerModeAndStudioParametersThenNineteenPerLine)
{
  std::vector<TExpectedParameter> expected = {
      {"server/id", "Server ID", pvtString, paRead},
      {"server/version", "Server Version", pvtString, paRead},
      {"server/caps", "Server Capabilities", pvtString, paRead},
      {"server/lwcp_version", "Server LWCP Version", pvtInteger, paRead},
      {"server/zone", "Server Zone", pvtString, paRead},
      {"server/uid", "Server UID", pvtString, paRead},
      {"mode/talent", "Talent Mode", pvtTrigger, paWrite},
      {"mode/producer", "Producer Mode", pvtTrigger, paWrite},
      {"studio/id", "Studio ID", pvtInteger, paReadWrite},
      {"studio/name", "Studio Name", pvtString, paRead},
      {"studio/show/id", "Show ID", pvtInteger, paReadWrite},
      {"studio/show/name", "Show Name", pvtString, paRead},
      {"studio/next", "Studio Talent Next Line", pvtInteger, paRead},
      {"studio/pnext", "Studio Producer Next Line", pvtInteger, paRead},
      {"studio/busy_all", "Studio Busy All State", pvtBoolean, paRead},
      {"studio/mute", "Studio Mute State", pvtBoolean, paRead},
      {"studio/show/locked", "Show Locked State", pvtBoolean, paRead},
      {"studio/auto_answer", "Studio Auto Answer State", pvtBoolean, paReadWrite},
      {"studio/take", "Studio Take Next Call", pvtTrigger, paWrite},
  };
  TVXLWCPConnectionConfigData config;
  ExpectDeclaredParameters(config.EnumerateParameters(), expected);

  // With LineCount 2 the list grows by 19 parameters per line, numbered from 1 and appended after
  // the fixed part in the order below. ExpectDeclaredParameters then compares the whole list.
  config.LineCount = 2;
  for (int n = 1; n <= 2; ++n) {
    const auto line = [n](const char* iItem, const char* iCaption, TParameterValueType iType,
                          TParameterAccess iAccess) {
      return TExpectedParameter{"line/" + std::to_string(n) + "/" + iItem,
                                "Line " + std::to_string(n) + " " + iCaption, iType, iAccess};
    };
    for (const TExpectedParameter& p : {
             line("state", "State", pvtString, paRead),
             line("callstate", "Call State", pvtString, paRead),
             line("name", "Name", pvtString, paRead),
             line("local", "Local Number", pvtString, paRead),
             line("remote", "Remote Number", pvtString, paRead),
             line("hybrid", "Hybrid", pvtInteger, paRead),
             line("time", "Call Time", pvtInteger, paRead),
             line("comment", "Comment", pvtString, paRead),
             line("direction", "Direction", pvtString, paRead),
             line("call", "Call Number", pvtString, paWrite),
             line("cause", "SIP Response", pvtInteger, paRead),
             line("ssid", "SSID", pvtInteger, paRead),
             line("rport", "Remote Port", pvtInteger, paRead),
             line("take", "Take Call", pvtTrigger, paWrite),
             line("drop", "Drop Call", pvtTrigger, paWrite),
             line("lock", "Lock", pvtTrigger, paWrite),
             line("unlock", "Unlock", pvtTrigger, paWrite),
             line("hold", "Hold Call", pvtTrigger, paWrite),
             line("hold_ready", "Hold Call (Ready)", pvtTrigger, paWrite),
         })
      expected.push_back(p);
  }
  ExpectDeclaredParameters(config.EnumerateParameters(), expected);

  // A mistyped count does not make the list endless.
  config.LineCount = 2000000000;
  // 2000000000 lines would mean 38 billion entries. The count is capped at cMaxLineCount, so the
  // size is 19 fixed plus 19 per capped line.
  EXPECT_EQ(config.EnumerateParameters().size(), 19u + 19u * size_t(TVXLWCPConnectionConfigData::cMaxLineCount));
}

TEST_F(VXLWCPConnection, RegisteredAsAxiaTelosType)
{
  // Checks the type name used in configurations, the category, and the caption under which the
  // type is registered.
  fBus.CheckRegistration<TVXLWCPConnection>("VXLWCP", "Axia/Telos", "Telos VX/LWCP");
}

TEST_F(VXLWCPConnection, LogsInAndSelectsTheConfiguredStudioOnAcknowledgement)
{
  // The user name holds quotes. In the login line each " inside the quoted value goes out as \",
  // so this gives user="op \"1\"".
  Start(R"("User": "op \"1\"", "Password": "pw", "StudioID": 3)");
  // Waits for the first line end, so the login line is complete before Received is compared as a
  // whole.
  ASSERT_TRUE(fPeer.WaitForReceived("\r\n"));
  EXPECT_EQ(fPeer.Received(), "login cc user=\"op \\\"1\\\"\", password=\"pw\"\r\n");
  fPeer.Send("ack cc logged=TRUE\r\n");
  // The configured studio 3 is selected only once the acknowledgement has arrived.
  ASSERT_TRUE(fPeer.WaitForReceived("select studio id=3\r\n"));
  EXPECT_TRUE(Logged(llInfo, "Login successful"));

  // Every new link logs in again.
  fPeer.ClearReceived();
  // Dropping the peer's side makes the connection open a new link after the retry interval.
  // WaitForConnections(2) waits for that second accepted link.
  fPeer.CloseClient();
  ASSERT_TRUE(fPeer.WaitForConnections(2));
  EXPECT_TRUE(fPeer.WaitForReceived("login cc user="));
}

TEST_F(VXLWCPConnection, EmptyCredentialsAreTwoQuotesAndARejectedLoginSendsNothingFurther)
{
  // There are no User or Password keys, so both go out as empty quoted strings.
  Start(R"("StudioID": 1)");
  ASSERT_TRUE(fPeer.WaitForReceived("\r\n"));
  EXPECT_EQ(fPeer.Received(), "login cc user=\"\", password=\"\"\r\n");
  fPeer.Send("ack cc logged=FALSE\r\n");
  // logged=FALSE is logged as an error, and no select follows.
  ASSERT_TRUE(WaitUntil([&] { return Logged(llError, "Login failed"); }));
  // A write afterwards is the next thing on the wire.
  fBus.Write("studio/take", TParameterValue::FromTrigger());
  ASSERT_TRUE(fPeer.WaitForReceived("take studio.line\r\n"));
  EXPECT_EQ(fPeer.Received(), "login cc user=\"\", password=\"\"\r\ntake studio.line\r\n");
}

TEST_F(VXLWCPConnection, StudioZeroIsNotSelected)
{
  Start(R"("User": "op", "StudioID": 0)");
  ASSERT_TRUE(fPeer.WaitForReceived("login cc "));
  fPeer.Send("ack cc logged=TRUE\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Logged(llInfo, "Login successful"); }));
  // The take write serves as a marker. Once its line has arrived, everything sent before it is in
  // Received, so the absence of "select" is checked at a known point.
  fBus.Write("studio/take", TParameterValue::FromTrigger());
  ASSERT_TRUE(fPeer.WaitForReceived("take studio.line\r\n"));
  EXPECT_EQ(fPeer.Received().find("select"), std::string::npos);
}

TEST_F(VXLWCPConnection, ThePasswordNeverReachesTheDebugLog)
{
  // With DebugLog every sent and received line is logged. The wire carries the real password,
  // while the log shows *** in its place.
  Start(R"("DebugLog": true, "User": "op", "Password": "s3cret")");
  ASSERT_TRUE(fPeer.WaitForReceived("password=\"s3cret\"\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return Logged(llDebug, "send: login cc user=\"op\", password=***"); }));
  fPeer.Send("ack cc logged=TRUE\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Logged(llDebug, "receive: ack cc logged=TRUE"); }));
  // Every log entry is searched, not only the send line, so the password must not appear anywhere
  // in the log.
  for (const TLogMessage& log : fBus.Logs()) EXPECT_EQ(log.Text.find("s3cret"), std::string::npos) << log.Text;
}

TEST_F(VXLWCPConnection, ServerIndicationAndAcknowledgedErrors)
{
  StartLoggedIn();
  // The zone is given as a bare name (EU) and is still published as text, while lwcp_version
  // arrives as an integer and is published as one.
  fPeer.Send("indi cc server_id=\"VX Prime\", server_version=\"2.1\", server_caps=\"pt\", lwcp_version=3, "
             "zone=EU, uid=\"a-1\"\r\n");
  ASSERT_TRUE(WaitFor("server/uid", "a-1"));
  EXPECT_EQ(Last("server/id"), "VX Prime");
  EXPECT_EQ(Last("server/version"), "2.1");
  EXPECT_EQ(Last("server/caps"), "pt");
  EXPECT_EQ(Last("server/lwcp_version"), "3");
  EXPECT_EQ(Last("server/zone"), "EU");

  // A property of the wrong type is left out.
  fPeer.Send("indi cc server_id=VX, lwcp_version=\"4\", uid=\"a-2\"\r\n");
  ASSERT_TRUE(WaitFor("server/uid", "a-2"));
  EXPECT_EQ(Last("server/id"), "VX Prime");
  EXPECT_EQ(Last("server/lwcp_version"), "3");

  // An acknowledgement with $status=ERR is logged as an error, "Missing ack: " followed by the
  // $msg text.
  fPeer.Send("ack studio $status=ERR, $msg=\"no such studio\"\r\n");
  EXPECT_TRUE(WaitUntil([&] { return Logged(llError, "Missing ack: no such studio"); }));
}

TEST_F(VXLWCPConnection, StudioEventPublishesTheStudioAndItsLineList)
{
  StartLoggedIn();
  // List items map to line numbers by position. NULL fields read as empty text or 0, a field
  // beyond the ninth ("extra") is ignored, and unquoted names such as IDLE or IN come out as text.
  fPeer.Send("event studio id=1, name=\"Talk\", show_id=7, show_name=\"Morning\", next=2, pnext=0, busy_all=FALSE, "
             "mute=TRUE, show_locked=FALSE, auto_answer=TRUE, line_list=[[IDLE,IDLE,\"\",NULL,NULL,0,0,NULL,NONE],"
             "[BAD],[ACTIVE,TALKING,\"Ann\",\"100\",\"555 1234\",2,NULL,\"on air\",IN,extra]]\r\n");
  ASSERT_TRUE(WaitFor("line/3/direction", "IN"));
  const struct {
    const char* Name;
    const char* Value;
    TParameterValueType Type;
  } expected[] = {
      {"studio/id", "1", pvtInteger},
      {"studio/name", "Talk", pvtString},
      {"studio/show/id", "7", pvtInteger},
      {"studio/show/name", "Morning", pvtString},
      {"studio/next", "2", pvtInteger},
      {"studio/pnext", "0", pvtInteger},
      {"studio/busy_all", "false", pvtBoolean},
      {"studio/mute", "true", pvtBoolean},
      {"studio/show/locked", "false", pvtBoolean},
      {"studio/auto_answer", "true", pvtBoolean},
      {"line/1/state", "IDLE", pvtString},
      {"line/1/callstate", "IDLE", pvtString},
      {"line/1/name", "", pvtString},
      {"line/1/local", "", pvtString},
      {"line/1/remote", "", pvtString},
      {"line/1/hybrid", "0", pvtInteger},
      {"line/1/time", "0", pvtInteger},
      {"line/1/comment", "", pvtString},
      {"line/1/direction", "NONE", pvtString},
      {"line/3/state", "ACTIVE", pvtString},
      {"line/3/callstate", "TALKING", pvtString},
      {"line/3/name", "Ann", pvtString},
      {"line/3/local", "100", pvtString},
      {"line/3/remote", "555 1234", pvtString},
      {"line/3/hybrid", "2", pvtInteger},
      {"line/3/time", "0", pvtInteger},
      {"line/3/comment", "on air", pvtString},
      {"line/3/direction", "IN", pvtString},
  };
  // Every value once, in this order: the item that does not fit (line 2) is
  // skipped but counted, and line 3 lies beyond the line count.
  const std::vector<TParameterStateChangeMessage> states = fBus.States();
  ASSERT_EQ(states.size(), std::size(expected));
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(expected[i].Name);
    EXPECT_EQ(states[i].Parameter, expected[i].Name);
    EXPECT_EQ(states[i].State.CurrentValue.ToString(), expected[i].Value);
    EXPECT_EQ(states[i].State.CurrentValue.ValueType, expected[i].Type);
  }

  // A show of any other type reads as 0 and empty text.
  fPeer.Send("event studio show_id=NULL, show_name=NULL\r\n");
  ASSERT_TRUE(WaitFor("studio/show/name", ""));  // published after the show ID
  EXPECT_EQ(Last("studio/show/id"), "0");
}

TEST_F(VXLWCPConnection, LineEventsWithinTheLineCount)
{
  StartLoggedIn();
  fPeer.Send("event studio.line#3 state=IDLE\r\n");  // beyond the count of 2
  fPeer.Send("event studio.line#0 state=IDLE\r\n");
  fPeer.Send("indi studio.line#2 state=IDLE\r\n");   // no event
  // NULL for local, time and comment reads as empty text or 0, and the bare names RINGING and IN
  // are published as text.
  fPeer.Send("event studio.line#2 state=\"IDLE\", callstate=RINGING, name=\"Bob\", local=NULL, remote=\"555\", "
             "hybrid=1, time=NULL, comment=NULL, direction=IN, ssid=3, rport=5060, cause=200\r\n");
  // cause is the last property of the last line sent on this link, so once it appears the three
  // earlier lines have been handled as well.
  ASSERT_TRUE(WaitFor("line/2/cause", "200"));
  std::vector<std::string> reported;
  for (const auto& state : fBus.States())
    reported.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
  // The state is a string, not a name: left out.
  EXPECT_EQ(reported, (std::vector<std::string>{"line/2/callstate=RINGING", "line/2/name=Bob", "line/2/local=",
                                                "line/2/remote=555", "line/2/hybrid=1", "line/2/time=0",
                                                "line/2/comment=", "line/2/direction=IN", "line/2/ssid=3",
                                                "line/2/rport=5060", "line/2/cause=200"}));
}

TEST_F(VXLWCPConnection, BadLinesAreLoggedAtDebugLevelAndDropped)
{
  StartLoggedIn();
  fPeer.Send("event studio\r\n");
  fPeer.Send("event studio.line#1 rport=-1\r\n");
  // 500 opening brackets are rejected with "Nesting too deep" instead of being parsed.
  fPeer.Send("event studio.line#1 state=" + std::string(500, '[') + "\r\n");
  // A number that does not fit an integer is a parse error; it is not clipped to a smaller value.
  fPeer.Send("event studio.line#1 hybrid=99999999999\r\n");
  fPeer.Send("\r\n");
  fPeer.Send("event studio.line#1 state=READY\r\n");
  ASSERT_TRUE(WaitFor("line/1/state", "READY"));
  // Only the READY state is published, which shows that none of the bad lines or the empty line
  // published anything.
  EXPECT_EQ(fBus.States().size(), 1u);
  for (const char* text : {"Unexpected input: event studio", "Parse error: Syntax error (1)",
                           "Parse error: Nesting too deep",
                           "Parse error: '99999999999' is not a valid integer value"})
    EXPECT_TRUE(Logged(llDebug, text)) << text;
  // Bad input is dropped without closing the link; a reconnect would raise the count above 1.
  EXPECT_EQ(fPeer.Connections(), 1);
}

TEST_F(VXLWCPConnection, WritesSendCallControlCommands)
{
  StartLoggedIn();
  const struct {
    const char* Parameter;
    TParameterValue Value;
    const char* Line;
  } cases[] = {
      {"mode/talent", TParameterValue::FromTrigger(), "set cc mode=TALENT"},
      {"mode/producer", TParameterValue::FromTrigger(), "set cc mode=PRODUCER"},
      {"studio/id", TParameterValue::FromInteger(4), "select studio id=4"},
      {"studio/id", TParameterValue::FromString("5"), "select studio id=5"},
      {"studio/show/id", TParameterValue::FromInteger(12), "select_show studio id=12"},
      {"studio/take", TParameterValue::FromTrigger(), "take studio.line"},
      {"studio/auto_answer", TParameterValue::FromBoolean(true), "set studio auto_answer=TRUE"},
      {"studio/auto_answer", TParameterValue::FromInteger(0), "set studio auto_answer=FALSE"},
      {"line/1/call", TParameterValue::FromString("0049 30 1234"), "call studio.line#1 number=\"0049 30 1234\""},
      {"line/2/call", TParameterValue::FromInteger(555), "call studio.line#2 number=\"555\""},
      {"line/9/take", TParameterValue::FromTrigger(), "take studio.line#9"},  // not compared with the count
      {"line/2/drop", TParameterValue::FromTrigger(), "drop studio.line#2"},
      {"line/2/lock", TParameterValue::FromTrigger(), "lock studio.line#2"},
      {"line/2/unlock", TParameterValue::FromTrigger(), "unlock studio.line#2"},
      {"line/2/hold", TParameterValue::FromTrigger(), "hold studio.line#2 ready=FALSE"},
      {"line/2/hold_ready", TParameterValue::FromTrigger(), "hold studio.line#2 ready=TRUE"},
      {"line/02/take", TParameterValue::FromTrigger(), "take studio.line#2"},
      // A quote in a value stays inside its string.
      {"line/1/call", TParameterValue::FromString("1\", number=\"666"),
       "call studio.line#1 number=\"1\\\", number=\\\"666\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    // Clearing before each write leaves Received holding only the command that write produces.
    fPeer.ClearReceived();
    fBus.Write(c.Parameter, c.Value);
    ASSERT_TRUE(fPeer.WaitForReceived("\r\n"));
    // An exact comparison, so a second line sent with the command would fail the case.
    EXPECT_EQ(fPeer.Received(), std::string(c.Line) + "\r\n");
  }
}

TEST_F(VXLWCPConnection, WritesThatAreNoCommandSendNothing)
{
  StartLoggedIn();
  fPeer.ClearReceived();
  // A value containing CR or LF is refused with a warning and sent not at all, so no second
  // command reaches the peer.
  fBus.Write("line/1/call", TParameterValue::FromString("555\r\ndrop studio.line#2"));
  fBus.Write("line/1/call", TParameterValue::FromString("555\n"));
  // An unknown line item, a line part that is not a number, a number too big for an integer, a
  // wrong prefix and a read-only parameter each send nothing.
  fBus.Write("line/1/holdx", TParameterValue::FromTrigger());
  fBus.Write("line/x/take", TParameterValue::FromTrigger());
  fBus.Write("line/99999999999/take", TParameterValue::FromTrigger());
  fBus.Write("xline/1/take", TParameterValue::FromTrigger());
  fBus.Write("server/id", TParameterValue::FromString("x"));
  // The take serves as a marker. Its line being the only received text shows that all the earlier
  // writes sent nothing.
  fBus.Write("line/1/take", TParameterValue::FromTrigger());
  ASSERT_TRUE(fPeer.WaitForReceived("\r\n"));
  EXPECT_EQ(fPeer.Received(), "take studio.line#1\r\n");
  EXPECT_TRUE(Logged(llWarning, "Error setting line/1/call: Line contains CR, LF or NUL"));
}

TEST_F(VXLWCPConnection, WritesWithoutALinkFailWithNotConnected)
{
  // With the peer no longer listening, the connection never gets a link, so the write fails and is
  // logged as a warning.
  fPeer.StopListening();
  Start();
  fBus.Write("studio/take", TParameterValue::FromTrigger());
  EXPECT_TRUE(WaitUntil([&] { return Logged(llWarning, "Error setting studio/take: Not connected"); }));
}
