// The REST API connection on a real bus and parameter cache, writing to and
// reading from a test connection.

#include <gtest/gtest.h>

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/TestedTypes.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"
#include "RESTAPITestSupport.h"
#include "support/ConnectionsOnBus.h"
#include "support/TestConnection.h"
#include "support/TestUtil.h"

using namespace resttest;
using namespace std::chrono_literals;

namespace {

// The configuration's type metadata and default port, its JSON form, a full load and clone round
// trip, and what a reload with missing keys keeps or empties.
TEST(RESTAPIConnectionConfig, JsonForm)
{
  TRESTAPIConnectionConfigData config;
  EXPECT_EQ(config.GetTypeID(), "RESTAPI");
  EXPECT_EQ(config.GetTypeCategory(), "Internal");
  EXPECT_EQ(config.GetTypeDescription(), "REST API");
  EXPECT_EQ(config.Port, 17011);
  config.ID = "rest";
  config.Description = "REST API";
  IPersistentObjectPtr json = config.GetConfig();
  std::vector<std::string> names;
  json->GetNames(names);
  // Only the last seven names are compared, so whatever keys come before them in the form do not
  // matter; the form must have at least seven names for this iterator arithmetic to hold.
  const std::vector<std::string> tail(names.end() - 7, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Port", "BindIP", "DocumentRoot", "AuthUser", "AuthPassword", "AuthToken",
                                             "WebSocketParameters"}));
  EXPECT_EQ(json->GetValue("Port")->AsJSon(false, false), "17011");
  // An empty bind address is still written out, as an empty JSON string, and an empty parameter
  // list as an empty array.
  EXPECT_EQ(json->GetValue("BindIP")->AsJSon(false, false), "\"\"");
  EXPECT_EQ(json->GetValue("WebSocketParameters")->AsJSon(false, false), "[]");

  // Every key gets a value that differs from its default, so each field's load is really checked.
  const auto stored = ParsePersistentStorage(R"({"ID":"r2","Port":8080,"BindIP":"127.0.0.1","DocumentRoot":"/srv",
    "AuthUser":"u","AuthPassword":"p","AuthToken":"t","WebSocketParameters":["^a/","b"]})")->AsObject();
  TRESTAPIConnectionConfigData loaded;
  loaded.SetConfig(stored);
  EXPECT_EQ(loaded.Port, 8080);
  EXPECT_EQ(loaded.BindIP, "127.0.0.1");
  EXPECT_EQ(loaded.DocumentRoot, "/srv");
  EXPECT_EQ(loaded.AuthUser, "u");
  EXPECT_EQ(loaded.AuthPassword, "p");
  EXPECT_EQ(loaded.AuthToken, "t");
  EXPECT_EQ(loaded.WebSocketParameters, (std::vector<std::string>{"^a/", "b"}));
  // The clone must serialise to an equal JSON form, so every field written by GetConfig is also
  // carried over by Clone.
  EXPECT_TRUE(loaded.GetConfig()->Equals(loaded.Clone()->GetConfig()));

  // Missing keys: port and bind address keep what they were, the rest is emptied.
  loaded.SetConfig(ParsePersistentStorage(R"({"ID":"r2","WebSocketParameters":"x"})")->AsObject());
  EXPECT_EQ(loaded.Port, 8080);
  EXPECT_EQ(loaded.BindIP, "127.0.0.1");
  EXPECT_EQ(loaded.AuthUser, "");
  // A plain string where the list is expected leaves the list empty rather than turning it into a
  // one-element list.
  EXPECT_TRUE(loaded.WebSocketParameters.empty());
}

// The type is found through the tested registration, and the configuration its factory creates
// reports the same description as the class itself.
TEST(RESTAPIConnectionConfig, RegisteredAsABuiltinType)
{
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  const TConnectionTypeInfo* info = registry.FindConnectionTypeInfo("RESTAPI");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ConfigDataClass.CreateFn()->GetTypeDescription(), "REST API");
}

// Each test gets device C (echoing, with parameter x) on the bus and the parameter cache; the REST
// connection is added only by StartRest, so a test can choose its bind address or change the
// context first.
class RESTAPIConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    TParameterCache& cache = UseParameterCache();
    fDevice = &AddConnection<TTestConnection>(R"({"ID":"C","Echo":true,"Parameters":["x"]})");
    // The cache gets the device's own parameters and then ro, which the device does not declare;
    // both calls for C take effect, since later x is writable and ro is known but read-only.
    cache.SetStaticParameters("C", fDevice->ConfigData().EnumerateParameters());
    cache.SetStaticParameters(
        "C", {TParameterInfo::Create("ro", "RO", "", TParameterValueDefinition::NewInteger(), paRead)});
    // The device runs before the REST connection exists, so the first write can already reach it.
    fDevice->Start();
  }

  void StartRest(const std::string& iBindIP = "127.0.0.1")
  {
    // A free port found beforehand, and a filter so that only parameters of C are pushed to
    // WebSockets.
    fRest = &AddConnection<TRESTAPIConnection>(R"({"ID":"rest","Port":)" + std::to_string(testutil::FreeTcpPort()) +
                                               R"(,"BindIP":")" + iBindIP +
                                               R"(","WebSocketParameters":["^C/"]})");
    fRest->Start();
    // The port is read back after Start, once the server has bound it.
    fPort = fRest->GetPort();
  }

  TRESTAPIConnection& Rest() { return *fRest; }
  TTestConnection& Device() { return *fDevice; }
  // Always loopback IPv4, so any bind address a test uses must accept connections on 127.0.0.1.
  std::string Url(const std::string& iPath) const { return "http://127.0.0.1:" + std::to_string(fPort) + iPath; }

  TTestConnection* fDevice = nullptr;
  TRESTAPIConnection* fRest = nullptr;
  int fPort = 0;
};

TEST_F(RESTAPIConnection, WritesReachTheDeviceAndItsEchoIsReadAndPushed)
{
  StartRest();
  TRawClient ws;
  ASSERT_TRUE(OpenWebSocket(ws, fPort));
  // The server must have counted the socket before the echo is published, or the push could go out
  // before the client is registered.
  ASSERT_TRUE(testutil::WaitUntil([&] { return Rest().Server().WebSocketCount() == 1; }));

  EXPECT_EQ(Curl({Url("/parameters/C/x")}).Code, 503);  // declared, never reported
  const THttpReply reply = Curl({Url("/update?parameter=C/x&value=5")});
  EXPECT_EQ(reply.Code, 200);
  EXPECT_EQ(reply.Body, "OK");
  // The write reaches the device through the bus on another thread, hence the wait.
  ASSERT_TRUE(Device().WaitForWriteCount(1));
  EXPECT_EQ(Device().Writes()[0].Parameter, "x");
  // Written as text; the device converts it to its own type.
  EXPECT_EQ(Device().Writes()[0].Value.ValueType, pvtString);
  EXPECT_EQ(Device().Writes()[0].Value.AsString(), "5");

  // The echo travels the bus: pushed to the WebSocket, and readable from the cache.
  TSimpleWSPacket packet;
  ASSERT_TRUE(ReadServerFrame(ws, packet));
  EXPECT_EQ(packet.PayloadText(), R"({"p":"C/x","v":"5"})");
  // The cache is updated from the bus asynchronously, so the read is polled until the echoed value
  // shows up.
  EXPECT_TRUE(testutil::WaitUntil([&] { return Curl({Url("/parameters/C/x")}).Body == "5"; }));
  // The test device echoes the text it was given.
  EXPECT_EQ(Curl({"-H", "Accept: application/json", Url("/parameters/C/x")}).Body, "\"5\"");

  EXPECT_EQ(Curl({Url("/update?parameter=C/ro&value=1")}).Body, "Parameter is not writable");
  // An undeclared parameter without force is not found, while a declared read-only one is refused
  // as not writable.
  EXPECT_EQ(Curl({Url("/update?parameter=C/nope&value=1")}).Code, 404);

  // A WebSocket write.
  ws.Send(ClientFrame(wsoText, R"({"p":"C/x","v":7})"));
  ASSERT_TRUE(Device().WaitForWriteCount(2));
  // A JSON number arrives as a float, unlike the query string, which is always text.
  EXPECT_EQ(Device().Writes()[1].Value.ValueType, pvtFloat);
  EXPECT_EQ(Device().Writes()[1].Value.AsFloat(), 7.0);
  ASSERT_TRUE(ReadServerFrame(ws, packet));
  // The device echoes the float back and the push carries its text form.
  EXPECT_EQ(packet.PayloadText(), R"({"p":"C/x","v":"7"})");
}

// Stop closes the open WebSocket and the listening socket; the connection is removed only after it
// has stopped.
TEST_F(RESTAPIConnection, StopEndsOpenWebSockets)
{
  StartRest();
  TRawClient ws;
  ASSERT_TRUE(OpenWebSocket(ws, fPort));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Rest().Server().WebSocketCount() == 1; }));
  fRest->Stop();
  EXPECT_TRUE(ws.WaitClosed());
  EXPECT_FALSE(testutil::PortAccepts(fPort));
  RemoveConnection(*fRest);
}

TEST_F(RESTAPIConnection, ServerTimeoutsComeFromTheContext)
{
  fContext.Timings.ServerRequestTimeout = 200ms;  // the program's 10 s would outlast the wait below
  // The timings are taken from the context when the connection is created, so they must be set
  // before StartRest.
  StartRest();
  TRawClient idle;  // connects and sends nothing
  ASSERT_TRUE(idle.Connect(fPort));
  EXPECT_TRUE(idle.WaitClosed(5s));
}

TEST_F(RESTAPIConnection, HostNameWithBlanksAsBindIPStarts)
{
  // Blanks around a host name are trimmed and the name resolved; the server must still be
  // reachable through the loopback URL.
  StartRest(" localhost ");
  EXPECT_EQ(Curl({Url("/update?parameter=C/x&value=3")}).Body, "OK");
  ASSERT_TRUE(Device().WaitForWriteCount(1));
}

TEST_F(RESTAPIConnection, BusyOrInvalidPortFailsTheStart)
{
  StartRest();
  // Creating a second connection on a port in use succeeds; only its Start fails.
  TRESTAPIConnection& other =
      AddConnection<TRESTAPIConnection>(R"({"ID":"rest2","BindIP":"127.0.0.1","Port":)" + std::to_string(fPort) + "}");
  EXPECT_THROW(other.Start(), EHTTPServerError);
  RemoveConnection(other);

  // Port 70000 lies outside the 16-bit port range and is refused already when the connection is
  // added, before any Start.
  EXPECT_THROW(AddConnection<TRESTAPIConnection>(R"({"ID":"rest3","Port":70000})"), EConnectionError);
}

} // namespace
