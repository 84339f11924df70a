// DHDREST connection: the requests of writes as a table, picture names kept
// inside the picture folder, the configuration and declared parameters, and
// writes against a recording HTTP server (exact targets, the multipart
// upload, error statuses and a server that never answers).

#include "Classes/Net/IdHTTPEx.h"
#include "Protocols/DHD/DHDRESTConnection.h"
#include "Protocols/DHD/DHDRESTProtocol.h"
#include "support/ConnectionsOnBus.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

// The mapping accepts channels 1..250, global labels 1..500, mixers 1..4 and pictures 1..70. Mixer
// N is sent as ObjectID N - 1. Out-of-range numbers, malformed numbers, empty segments and extra
// segments give no request. Values are percent-encoded, with a space as +.
TEST(DHDRESTProtocol, WritesBecomeRequestTargets)
{
  const struct {
    std::string Parameter;
    TParameterValue Value;
    std::string Target;  // "" when not handled
  } cases[] = {
      {"channel/5/label", TParameterValue::FromString("Mic 1 & 2"),
       "/action/setchannellabel?Token=t0k&ObjectID=5&Name=Mic+1+%26+2"},
      {"channel/250/label", TParameterValue::FromString("\xC3\xA4=?#"),
       "/action/setchannellabel?Token=t0k&ObjectID=250&Name=%C3%A4%3D%3F%23"},
      {"channel/1/snapshot", TParameterValue::FromInteger(3), "/action/loadch?Token=t0k&ObjectID=1&SnapshotID=3"},
      {"mixer/1/snapshot", TParameterValue::FromString("3"), "/action/loadmx?Token=t0k&ObjectID=0&SnapshotID=3"},
      {"mixer/4/snapshot", TParameterValue::FromInteger(-2), "/action/loadmx?Token=t0k&ObjectID=3&SnapshotID=-2"},
      {"globallabel/500", TParameterValue::FromString("On Air"),
       "/action/setgloballabel?Token=t0k&ObjectID=500&Name=On+Air"},
      {"channel/0/label", TParameterValue::FromString("x"), ""},
      {"channel/251/label", TParameterValue::FromString("x"), ""},
      {"channel/1x/label", TParameterValue::FromString("x"), ""},
      {"channel//label", TParameterValue::FromString("x"), ""},
      {"channel/1/label/x", TParameterValue::FromString("x"), ""},
      {"globallabel/501", TParameterValue::FromString("x"), ""},
      {"mixer/5/snapshot", TParameterValue::FromInteger(1), ""},
      {"picture/71", TParameterValue::FromString("a.png"), ""},
      {"picture/0", TParameterValue::FromString("a.png"), ""},
  };
  for (const auto& c : cases) {
    const std::optional<TDHDRESTRequest> request = DHDRESTRequestFor(c.Parameter, c.Value, "t0k");
    if (c.Target.empty()) {
      EXPECT_FALSE(request) << c.Parameter;
      continue;
    }
    ASSERT_TRUE(request) << c.Parameter;
    EXPECT_EQ(request->Target, c.Target);
    // Only picture requests carry a picture number; every other request has 0.
    EXPECT_EQ(request->PictureNumber, 0);
  }

  // The token is encoded like every value: it cannot add query parameters.
  EXPECT_EQ(DHDRESTRequestFor("channel/2/snapshot", TParameterValue::FromInteger(1), "a&ObjectID=9 b")->Target,
            "/action/loadch?Token=a%26ObjectID%3D9+b&ObjectID=2&SnapshotID=1");

  // A picture request has a fixed target with no query. The number and the file name travel
  // separately, for the upload.
  const std::optional<TDHDRESTRequest> picture =
      DHDRESTRequestFor("picture/70", TParameterValue::FromString("logo.png"), "t0k");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Target, "/action/updatepic");
  EXPECT_EQ(picture->PictureNumber, 70);
  EXPECT_EQ(picture->PictureName, "logo.png");
}

TEST(DHDRESTProtocol, PictureNamesStayInsideThePictureFolder)
{
  // A relative name is joined to the folder, and an empty folder leaves the name unchanged. An
  // empty name, an absolute path or any ".." segment throws whether or not a folder is set. Two
  // dots inside a segment, as in "a..b.png", are allowed.
  EXPECT_EQ(DHDRESTPicturePath("logo.png", "/srv/pics"), "/srv/pics/logo.png");
  EXPECT_EQ(DHDRESTPicturePath("studio/a/logo.png", "/srv/pics"), "/srv/pics/studio/a/logo.png");
  EXPECT_EQ(DHDRESTPicturePath("logo.png", ""), "logo.png");
  EXPECT_EQ(DHDRESTPicturePath("a..b.png", "/srv/pics"), "/srv/pics/a..b.png");
  for (const char* bad : {"", "/etc/passwd", "../secret.png", "a/../../b.png", "a/..", ".."}) {
    EXPECT_THROW(DHDRESTPicturePath(bad, "/srv/pics"), std::runtime_error) << bad;
    EXPECT_THROW(DHDRESTPicturePath(bad, ""), std::runtime_error) << bad;
  }
  // The content type comes from the extension, ignoring letter case; any other name gets
  // application/octet-stream.
  EXPECT_EQ(DHDRESTPictureContentType("a/logo.PNG"), "image/png");
  EXPECT_EQ(DHDRESTPictureContentType("logo.jpg"), "image/jpeg");
  EXPECT_EQ(DHDRESTPictureContentType("logo"), "application/octet-stream");
}

namespace {

// The fixture initialises the HTTP client once per suite. Each connection it starts points at
// fServer.
class DHDREST : public ::testing::Test, protected TConnectionsOnBus {
protected:
  static void SetUpTestSuite() { HttpClientGlobalInit(); }

  TDHDRESTConnection& Start(const std::string& iFolder = "")
  {
    IPersistentObjectPtr config = NewPersistentObject();
    config->SetString("Host", "127.0.0.1");
    config->SetNumber("Port", fServer.Port());
    // The token contains '&' so the tests can see it percent-encoded in queries, sent raw in the
    // form, and absent from logs.
    config->SetString("Token", "s3cr&t");
    config->SetString("PictureFolder", iFolder);
    TDHDRESTConnection& connection = AddConnection<TDHDRESTConnection>(config);
    connection.Start();
    return connection;
  }
  bool WaitForLog(const std::string& iText)
  {
    return WaitUntil([&] {
      for (const TLogMessage& log : Logs())
        if (log.Text == iText) return true;
      return false;
    });
  }
  // State names starting with '_' are left out, so only the parameters written by tests are
  // compared.
  std::vector<std::string> StateNames()
  {
    std::vector<std::string> names;
    for (const auto& state : States())
      if (!state.Parameter.starts_with("_")) names.push_back(state.Parameter);
    return names;
  }

  THttpTestServer fServer;
};

}  // namespace

// A configuration without Port gets 80. The stored JSON lists Host, Port, Token and PictureFolder
// in that order.
TEST_F(DHDREST, ConfigurationAndDeclaredParameters)
{
  CheckRegistration<TDHDRESTConnection>("DHDREST", "DHD", "DHD REST API");

  TDHDRESTConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(R"({"ID":"d","Host":"console","Token":"t"})")->AsObject());
  EXPECT_EQ(config.Port, 80);
  const std::string json = config.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("Host":"console","Port":80,"Token":"t","PictureFolder":"")"), std::string::npos) << json;

  // With status parameters off, only the write parameters are declared. That is 250 channels with
  // a label and a snapshot each, interleaved, then 500 global labels from index 500, 4 mixer
  // snapshots from 1000, and 70 pictures from 1004 to 1073.
  config.StatusParameters = false;
  const std::vector<TParameterInfo> declared = config.EnumerateParameters();
  ASSERT_EQ(declared.size(), 2u * 250u + 500u + 4u + 70u);
  const struct {
    size_t Index;
    std::string ID, Caption;
    TParameterValueType Type;
  } expected[] = {
      {0, "channel/1/label", "Channel 1 Label", pvtString},
      {1, "channel/1/snapshot", "Channel 1 Load Snapshot", pvtInteger},
      {499, "channel/250/snapshot", "Channel 250 Load Snapshot", pvtInteger},
      {500, "globallabel/1", "Global Label 1", pvtString},
      {1000, "mixer/1/snapshot", "Mixer 1 Load Snapshot", pvtString},
      {1004, "picture/1", "Upload picture 1", pvtString},
      {1073, "picture/70", "Upload picture 70", pvtString},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(declared[e.Index].ID, e.ID);
    EXPECT_EQ(declared[e.Index].Caption, e.Caption);
    EXPECT_EQ(declared[e.Index].ValueDefinition.ValueType, e.Type);
    // Every checked parameter is write-only.
    EXPECT_EQ(declared[e.Index].Access, paWrite);
  }
}

TEST_F(DHDREST, WritesRequestExactTargetsAndEchoTheValue)
{
  // channel/251 is out of range and sends nothing, so exactly two requests and two states are
  // expected, in write order.
  Start();
  Write("channel/5/label", TParameterValue::FromString("Mic 1 & 2"));
  Write("channel/251/label", TParameterValue::FromString("ignored"));
  Write("mixer/1/snapshot", TParameterValue::FromString("3"));
  ASSERT_TRUE(fServer.WaitForRequests(2));
  // Requests and states are waited for separately, because a request may arrive before its echoed
  // state.
  ASSERT_TRUE(WaitUntil([&] { return StateNames().size() >= 2; }));
  const std::vector<THttpTestRequest> requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Target, "/action/setchannellabel?Token=s3cr%26t&ObjectID=5&Name=Mic+1+%26+2");
  EXPECT_EQ(requests[1].Target, "/action/loadmx?Token=s3cr%26t&ObjectID=0&SnapshotID=3");
  EXPECT_NE(requests[0].Header("User-Agent").find("Ordalink"), std::string::npos);
  EXPECT_EQ(StateNames(), (std::vector<std::string>{"channel/5/label", "mixer/1/snapshot"}));
}

// The upload is a multipart POST. The Token field holds the raw token, not percent-encoded, and
// ObjectID holds the picture number. The file part carries the name, a content type from the
// extension, and the file's bytes.
TEST_F(DHDREST, UploadsAPictureFromThePictureFolderAsMultipartForm)
{
  TTempDir folder("ordalink-dhdrest");
  // The explicit length 13 keeps the zero byte inside the file data.
  WriteFile(folder.Path() / "logo.png", std::string("\x89PNG\r\n\x1A\n\0data", 13));
  Start(folder.Path().string());
  Write("picture/2", TParameterValue::FromString("logo.png"));
  ASSERT_TRUE(fServer.WaitForRequests(1));
  const THttpTestRequest request = fServer.Requests()[0];
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Target, "/action/updatepic");
  EXPECT_NE(request.Header("Content-Type").find("multipart/form-data"), std::string::npos);
  const std::string& body = request.Body;
  const auto after = [&](std::string_view iNeedle) { return body.find(iNeedle); };
  EXPECT_NE(after("name=\"Token\"\r\n\r\ns3cr&t\r\n"), std::string::npos) << body;
  EXPECT_NE(after("name=\"ObjectID\"\r\n\r\n2\r\n"), std::string::npos) << body;
  EXPECT_NE(after("name=\"file\"; filename=\"logo.png\"\r\nContent-Type: image/png\r\n\r\n" +
                  std::string("\x89PNG\r\n\x1A\n\0data", 13)),
            std::string::npos)
      << body;
  // After the upload succeeds, picture/2 is the only state set.
  EXPECT_TRUE(WaitUntil([&] { return StateNames() == std::vector<std::string>{"picture/2"}; }));
}

TEST_F(DHDREST, FailedWritesAreLoggedAndChangeNoState)
{
  // A short read timeout lets the write to the server that never answers fail within the wait.
  fContext.Timings.ReadTimeout = std::chrono::milliseconds(300);
  TTempDir folder("ordalink-dhdrest");
  // A real file sits beside the folder, so the two outside paths fail on the folder check and not
  // because the file is missing.
  WriteFile(folder.Path().parent_path() / "outside.png", "secret");
  Start(folder.Path().string());

  fServer.SetReply(THttpTestReply::Text(404, "no such channel"));
  Write("channel/1/label", TParameterValue::FromString("A"));
  // The log holds the HTTP status line of the reply.
  EXPECT_TRUE(WaitForLog("Error setting channel/1/label: HTTP/1.1 404 Not Found"));
  fServer.SetReply(THttpTestReply::Text(500, "broken"));
  Write("globallabel/1", TParameterValue::FromString("B"));
  EXPECT_TRUE(WaitForLog("Error setting globallabel/1: HTTP/1.1 500 Internal Server Error"));
  THttpTestReply stall;
  stall.NeverAnswer = true;
  fServer.SetReply(stall);
  Write("channel/1/snapshot", TParameterValue::FromInteger(1));
  EXPECT_TRUE(WaitUntil([&] {
    for (const TLogMessage& log : Logs())
      if (log.Text.starts_with("Error setting channel/1/snapshot: ")) return true;
    return false;
  }));
  // Requests are counted before the picture writes, to show that those writes send nothing.
  const size_t requests = fServer.Requests().size();

  // Pictures: missing, absolute or outside the folder: no request at all.
  Write("picture/1", TParameterValue::FromString("missing.png"));
  Write("picture/3", TParameterValue::FromString("../outside.png"));
  Write("picture/4", TParameterValue::FromString((folder.Path().parent_path() / "outside.png").string()));
  EXPECT_TRUE(WaitUntil([&] {
    size_t errors = 0;
    for (const TLogMessage& log : Logs()) errors += log.Text.starts_with("Error setting picture/");
    return errors == 3;
  }));
  EXPECT_EQ(fServer.Requests().size(), requests);
  // No failed write produced a state.
  EXPECT_TRUE(StateNames().empty());
  // No log text may contain the start of the token.
  for (const TLogMessage& log : Logs()) EXPECT_EQ(log.Text.find("s3cr"), std::string::npos) << log.Text;
}
