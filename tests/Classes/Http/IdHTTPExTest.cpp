#include "Classes/Net/IdHTTPEx.h"

#include "OrdalinkVersion.h"
#include "support/HttpTestServer.h"
#include "support/SlowHttpPeers.h"
#include "support/TlsTestCertificates.h"

#include <boost/asio.hpp>
#include <fmt/printf.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;

namespace {

class IdHTTPEx : public ::testing::Test {
protected:
  static void SetUpTestSuite() { HttpClientGlobalInit(); }

  THttpTestServer fServer;
};

THttpTestRequest OnlyRequest(const THttpTestServer& iServer)
{
  const auto requests = iServer.Requests();
  EXPECT_EQ(requests.size(), 1u);
  return requests.empty() ? THttpTestRequest() : requests.front();
}

TEST_F(IdHTTPEx, SendsProgramUserAgentAndCustomHeaders)
{
  fServer.SetReply(THttpTestReply::Text(200, "hello"));
  TIdHTTPEx client;
  client.CustomHeaders.push_back("Authorization: Bearer abc.def");
  client.CustomHeaders.push_back("X-Extra: 1");
  EXPECT_EQ(client.Get(fServer.Url("/path/x?a=1&b=%20")), "hello");
  EXPECT_EQ(client.ResponseCode(), 200);
  EXPECT_EQ(client.ResponseText(), "HTTP/1.1 200 OK");

  const auto request = OnlyRequest(fServer);
  EXPECT_EQ(request.Method, "GET");
  EXPECT_EQ(request.Target, "/path/x?a=1&b=%20");
  const std::string agent =
    fmt::sprintf("Mozilla/5.0 (compatible; Ordalink/%d.%d.%d.%d)", ORDALINK_VERSION_MAJOR, ORDALINK_VERSION_MINOR,
                 ORDALINK_VERSION_RELEASE, ORDALINK_VERSION_BUILD);
  EXPECT_EQ(request.Header("User-Agent"), agent);
  EXPECT_EQ(request.Header("Authorization"), "Bearer abc.def");
  EXPECT_EQ(request.Header("X-Extra"), "1");
  EXPECT_EQ(request.Header("Host"), "127.0.0.1:" + std::to_string(fServer.Port()));
  EXPECT_FALSE(request.HasHeader("Expect"));
  EXPECT_NE(request.RawHeaders.find("\r\nX-Extra: 1\r\n"), std::string::npos) << request.RawHeaders;
}

TEST_F(IdHTTPEx, WithoutUserAgentSendsNone)
{
  TIdHTTPEx client(false);
  client.Get(fServer.Url("/"));
  EXPECT_FALSE(OnlyRequest(fServer).HasHeader("User-Agent"));
}

TEST_F(IdHTTPEx, MethodsCarryTheirBodies)
{
  struct Case {
    const char* Method;
    std::string Body;
    bool WithBody;
  };
  const Case cases[] = {
    {"GET", "", false}, {"DELETE", "", false}, {"POST", "{\"a\": \"\xC3\xA4\"}", true},
    {"PUT", std::string("bin\0ary", 7), true}, {"PATCH", "x=1", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    TIdHTTPEx client;
    client.ContentType = "application/json";
    client.CharSet = "UTF-8";
    const std::string url = fServer.Url("/m/" + std::to_string(i));
    const std::string_view body(c.Body);
    if (c.Method == std::string("GET"))
      client.Get(url);
    else if (c.Method == std::string("DELETE"))
      client.Delete(url);
    else if (c.Method == std::string("POST"))
      client.Post(url, body);
    else if (c.Method == std::string("PUT"))
      client.Put(url, body);
    else
      client.DoRequest(c.Method, url, &body);
    ASSERT_TRUE(fServer.WaitForRequests(i + 1));
    const auto request = fServer.Requests()[i];
    EXPECT_EQ(request.Method, c.Method);
    EXPECT_EQ(request.Target, "/m/" + std::to_string(i));
    EXPECT_EQ(request.Body, c.Body) << c.Method;
    if (c.WithBody) {
      EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(request.Header("Content-Length"), std::to_string(c.Body.size()));
    }
  }
}

TEST_F(IdHTTPEx, PostFormEncodesNamesAndValues)
{
  TIdHTTPEx client;
  client.ContentType = "text/plain";
  client.PostForm(fServer.Url("/form"), {{"a b", "x&y=z"}, {"\xC3\xBC", "1+2 ~"}, {"empty", ""}});
  const auto request = OnlyRequest(fServer);
  EXPECT_EQ(request.Method, "POST");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.Body, "a+b=x%26y%3Dz&%C3%BC=1%2B2+%7E&empty=");
  EXPECT_EQ(client.ContentType, "text/plain");  // the caller's setting survives
}

TEST_F(IdHTTPEx, PostFormDataSendsFieldsAndFiles)
{
  const std::string folder = testing::TempDir() + "idhttp-" + std::to_string(getpid());
  std::filesystem::create_directories(folder);
  const std::string png = std::string("\x89PNG\r\n\x1A\n\0\x01", 10);
  {
    std::ofstream(folder + "/pic.png", std::ios::binary) << png;
  }
  TIdHTTPEx client;
  client.PostFormData(fServer.Url("/upload"), {TIdFormDataPart::Field("Token", "t0k"),
                                               TIdFormDataPart::Field("Name", "M\xC3\xA4x", "UTF-8"),
                                               TIdFormDataPart::File("file", folder + "/pic.png", "image/png")});
  std::filesystem::remove_all(folder);

  const auto request = OnlyRequest(fServer);
  EXPECT_EQ(request.Method, "POST");
  EXPECT_TRUE(request.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  const std::string& body = request.Body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"Token\"\r\n\r\nt0k\r\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"Name\"\r\nContent-Type: text/plain; "
                      "charset=UTF-8\r\n\r\nM\xC3\xA4x\r\n"),
            std::string::npos)
    << body;
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"pic.png\"\r\n"
                      "Content-Type: image/png\r\n\r\n" +
                      png + "\r\n"),
            std::string::npos)
    << body;
}

TEST(IdHTTPExFormData, MissingFileIsAnError)
{
  EXPECT_THROW(TIdFormDataPart::File("file", "/nonexistent/folder/pic.png", "image/png"), EIdException);
}

TEST_F(IdHTTPEx, DecodesReplyByItsCharSet)
{
  struct Case {
    const char* ContentType;
    std::string Bytes;
    std::string Text;
  };
  const Case cases[] = {
    {"text/plain; charset=utf-8", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
    {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
    {"text/html; charset=\"windows-1252\"", "\x80 \x93x\x94", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
    {"text/plain;charset=UTF-16LE", std::string("h\0i\0", 4), "hi"},
    {"application/json; charset=utf-8", "bad \xFF end", "bad \xEF\xBF\xBD end"},
    {"application/json", "{\"k\":\"\xE2\x82\xAC\"}", "{\"k\":\"\xE2\x82\xAC\"}"},
    {"text/plain", "caf\xE9", "caf\xC3\xA9"},
    {"text/plain; charset=no-such-set", "ok \xC3\xA4", "ok \xC3\xA4"},
  };
  for (const Case& c : cases) {
    fServer.SetReply(THttpTestReply::Text(200, c.Bytes, c.ContentType));
    TIdHTTPEx client;
    EXPECT_EQ(client.Get(fServer.Url("/")), c.Text) << c.ContentType;
    EXPECT_EQ(client.ResponseBytes(), c.Bytes);
  }
}

TEST_F(IdHTTPEx, ErrorStatusRaisesWithStatusLine)
{
  struct Case {
    int Status;
    const char* Reason;
    const char* Message;
  };
  const Case cases[] = {
    {500, "", "HTTP/1.1 500 Internal Server Error"},
    {404, "", "HTTP/1.1 404 Not Found"},
    {401, "Login First", "HTTP/1.1 401 Login First"},
    {400, "", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    auto reply = THttpTestReply::Text(c.Status, "{\"error\":\"nope\"}", "application/json");
    reply.Reason = c.Reason;
    fServer.SetReply(reply);
    TIdHTTPEx client;
    try {
      client.Post(fServer.Url("/api"), "{}");
      ADD_FAILURE() << "no exception for " << c.Status;
    } catch (const EIdHTTPProtocolException& e) {
      EXPECT_STREQ(e.what(), c.Message);
      EXPECT_EQ(e.ErrorCode(), c.Status);
      EXPECT_EQ(e.ErrorMessage(), "{\"error\":\"nope\"}");
    }
    EXPECT_EQ(client.ResponseCode(), c.Status);
  }
}

TEST_F(IdHTTPEx, NonErrorStatusesReturnTheBody)
{
  fServer.SetReply(THttpTestReply::Text(204, ""));
  TIdHTTPEx client;
  EXPECT_EQ(client.Get(fServer.Url("/")), "");
  EXPECT_EQ(client.ResponseCode(), 204);
}

TEST_F(IdHTTPEx, ServerThatNeverAnswersTimesOut)
{
  for (const bool headOnly : {false, true}) {
    THttpTestReply reply = THttpTestReply::Text(200, "never sent");
    reply.NeverAnswer = !headOnly;
    reply.StallAfterHeaders = headOnly;
    fServer.SetReply(reply);
    TIdHTTPEx client(true, 200);
    EXPECT_THROW(client.Get(fServer.Url("/slow")), EIdReadTimeout) << "head only: " << headOnly;
  }
}

TEST_F(IdHTTPEx, ReplyWithinTheTimeOutArrives)
{
  // A reply that starts late but well inside the time-out arrives.
  THttpTestReply reply = THttpTestReply::Text(200, "late");
  reply.Delay = 50ms;
  fServer.SetReply(reply);
  TIdHTTPEx client(true, 5000);
  EXPECT_EQ(client.Get(fServer.Url("/")), "late");
}

TEST_F(IdHTTPEx, AbortEndsAWaitingRequest)
{
  THttpTestReply reply;
  reply.NeverAnswer = true;
  fServer.SetReply(reply);
  TIdHTTPEx client(true, 600000);  // only the abort can end this request
  std::thread stopper([&] {
    fServer.WaitForRequests(1);
    client.Abort();
  });
  EXPECT_THROW(client.Get(fServer.Url("/slow")), EIdAborted);
  stopper.join();

  // The flag stays set until reset, so a later request cannot start either.
  EXPECT_THROW(client.Get(fServer.Url("/next")), EIdAborted);
  EXPECT_EQ(fServer.Requests().size(), 1u);
  client.ResetAbort();
  fServer.SetReply(THttpTestReply::Text(200, "fine"));
  EXPECT_EQ(client.Get(fServer.Url("/next")), "fine");
}

TEST_F(IdHTTPEx, StopTokenEndsASlowReply)
{
  THttpTestReply reply = THttpTestReply::Text(200, "too late");
  reply.Delay = 600s;
  fServer.SetReply(reply);
  std::stop_source source;
  TIdHTTPEx client(true, 600000);
  client.SetStopToken(source.get_token());
  std::thread stopper([&] {
    fServer.WaitForRequests(1);
    source.request_stop();
  });
  EXPECT_THROW(client.Post(fServer.Url("/slow"), "body"), EIdAborted);
  stopper.join();
}

TEST_F(IdHTTPEx, RedirectsAreFollowedOnlyWhenAsked)
{
  fServer.SetHandler([this](const THttpTestRequest& r) {
    if (r.Target == "/start")
      return THttpTestReply::Redirect(302, fServer.Url("/final"));
    return THttpTestReply::Text(200, "arrived at " + r.Target);
  });
  TIdHTTPEx follows;
  follows.HandleRedirects = true;
  EXPECT_EQ(follows.Get(fServer.Url("/start")), "arrived at /final");
  EXPECT_EQ(follows.ResponseText(), "HTTP/1.1 200 OK");

  TIdHTTPEx stays;
  EXPECT_EQ(stays.Get(fServer.Url("/start")), "");
  EXPECT_EQ(stays.ResponseCode(), 302);
  EXPECT_EQ(stays.ResponseHeader("location"), fServer.Url("/final"));
  EXPECT_EQ(fServer.Requests().size(), 3u);
}

TEST_F(IdHTTPEx, OnlyWebSchemesAreFetched)
{
  fServer.SetReply(THttpTestReply::Redirect(302, "file:///etc/passwd"));
  TIdHTTPEx client;
  client.HandleRedirects = true;
  EXPECT_THROW(client.Get(fServer.Url("/")), EIdSocketError);
  EXPECT_THROW(client.Get("file:///etc/passwd"), EIdSocketError);
  EXPECT_THROW(client.Get("ftp://127.0.0.1:1/x"), EIdSocketError);
}

TEST_F(IdHTTPEx, HeaderTextWithLineBreaksIsRefused)
{
  TIdHTTPEx client;
  client.CustomHeaders.push_back("Authorization: Bearer x\r\nX-Injected: 1");
  EXPECT_THROW(client.Get(fServer.Url("/")), EIdException);
  TIdHTTPEx typed;
  typed.ContentType = "text/plain\nX-Injected: 1";
  EXPECT_THROW(typed.Post(fServer.Url("/"), "x"), EIdException);
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(IdHTTPEx, AnswersAuthenticationChallengeWithUtf8Credentials)
{
  fServer.SetHandler([](const THttpTestRequest& r) {
    if (r.Header("Authorization").empty()) {
      THttpTestReply challenge = THttpTestReply::Text(401, "who?");
      challenge.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"test\"");
      return challenge;
    }
    return THttpTestReply::Text(200, "welcome");
  });
  TIdHTTPEx client;
  client.Username = "user";
  client.Password = "p\xC3\xA4ssword";
  EXPECT_EQ(client.Get(fServer.Url("/private")), "welcome");
  const auto requests = fServer.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Authorization"), "Basic dXNlcjpww6Rzc3dvcmQ=");
}

TEST_F(IdHTTPEx, OversizedReplyIsRefused)
{
  fServer.SetReply(THttpTestReply::Text(200, std::string(100000, 'x')));
  TIdHTTPEx client;
  client.MaxReplySize = 1000;
  EXPECT_THROW(client.Get(fServer.Url("/big")), EIdException);
}

// Replies that never end, in the body or in the header: each request ends at
// its bound with a text naming it (or, for a caller that drops the body, as a
// whole reply whose status decides), long before the read time-out.
TEST(IdHTTPExEndlessReply, EndsAtItsBoundNamingIt)
{
  HttpClientGlobalInit();
  const std::string chunk = "8000\r\n" + std::string(32 * 1024, 'x') + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  struct TCase {
    const char* Name;
    std::string Head;
    std::string Repeated;
    bool KeepBody;
    const char* Error;  // empty: the reply is taken, with this status
    int Status;
  };
  const TCase cases[] = {
      {"kept body", "HTTP/1.1 200 OK\r\n" + chunked, chunk, true, "Reply larger than 1048576 bytes", 0},
      {"kept body of a declared length past the bound", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n",
       std::string(65536, 'x'), true, "Reply larger than 1048576 bytes", 0},
      {"dropped body", "HTTP/1.1 200 OK\r\n" + chunked, chunk, false, "", 200},
      {"dropped body of an error", "HTTP/1.1 503 Busy\r\n" + chunked, chunk, false, "HTTP/1.1 503 Busy", 0},
      {"header line", "HTTP/1.1 200 OK\r\nX-Long: ", std::string(65536, 'a'), true,
       "Reply header line longer than 102400 bytes", 0},
      {"status line", "HTTP/1.1 200 ", std::string(65536, 'a'), true, "Reply header line longer than 102400 bytes", 0},
      {"header lines", "HTTP/1.1 200 OK\r\n", "X-Again: 1234567890\r\n", false, "Reply header larger than 262144 bytes",
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    testutil::TEndlessHttpServer server(c.Head, c.Repeated);
    TIdHTTPEx client(true, 60000);  // far longer than any of these take
    client.KeepReplyBody = c.KeepBody;
    client.MaxReplySize = 1u << 20;
    if (*c.Error) {
      try {
        client.Get(server.Url());
        ADD_FAILURE() << "no error";
      } catch (const EIdException& e) {
        EXPECT_STREQ(e.what(), c.Error);
      }
    } else {
      EXPECT_EQ(client.Get(server.Url()), "");
      EXPECT_EQ(client.ResponseCode(), c.Status);
      EXPECT_TRUE(client.ResponseBytes().empty());
    }
  }
}

// A body the caller drops is not kept however small; the status still counts.
TEST_F(IdHTTPEx, DroppedBodyLeavesTheStatus)
{
  fServer.SetReply(THttpTestReply::Text(200, "ok"));
  TIdHTTPEx client;
  client.KeepReplyBody = false;
  EXPECT_EQ(client.Get(fServer.Url("/hook")), "");
  EXPECT_EQ(client.ResponseCode(), 200);
  fServer.SetReply(THttpTestReply::Text(404, "none"));
  EXPECT_THROW(client.Get(fServer.Url("/hook")), EIdHTTPProtocolException);
}

TEST(IdHTTPExTransport, RefusedConnectionIsASocketError)
{
  HttpClientGlobalInit();
  // A port that was just free: nothing listens there any more.
  uint16_t port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  TIdHTTPEx client;
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(port) + "/"), EIdSocketError);
}

// The URL's host is looked up by the program's resolver: a hosts-file name
// reaches the server (with the name in the Host header), a name that does not
// resolve fails naming the host, not the server.
TEST_F(IdHTTPEx, HostsAreLookedUpAndAnUnresolvableOneIsNamed)
{
  fServer.SetReply(THttpTestReply::Text(200, "by name"));
  TIdHTTPEx client;
  EXPECT_EQ(client.Get("http://localhost:" + std::to_string(fServer.Port()) + "/n"), "by name");
  EXPECT_EQ(fServer.Requests().back().Header("Host"), "localhost:" + std::to_string(fServer.Port()));
  try {
    client.Get("http://nothere.studio.invalid:" + std::to_string(fServer.Port()) + "/");
    FAIL() << "no error";
  } catch (const EIdSocketError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot resolve nothere.studio.invalid: ")) << e.what();
  }
}

class IdHTTPExTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() { HttpClientGlobalInit(); }

  THttpTestServer fServer{THttpTestServer::TMode::Tls};
};

TEST_F(IdHTTPExTls, HttpsSchemeInAnyCaseUsesVerifiedTls)
{
  fServer.SetReply(THttpTestReply::Text(200, "secure"));
  const std::string url = fServer.Url("/tls");
  for (const std::string scheme : {"https", "HtTpS", "HTTPS"}) {
    TIdHTTPEx client;
    client.CaFile = THttpTestServer::CaFile();
    EXPECT_EQ(client.Get(scheme + url.substr(5)), "secure") << scheme;
  }
  EXPECT_EQ(fServer.Requests().size(), 3u);
  EXPECT_EQ(fServer.Requests().back().Header("User-Agent"), TIdHTTPEx::ProgramUserAgent());
}

TEST_F(IdHTTPExTls, UnknownCertificateAuthorityIsRefused)
{
  TIdHTTPEx client;  // system CA store: the test CA is not in it
  EXPECT_THROW(client.Get(fServer.Url("/tls")), EIdTLSError);
  EXPECT_TRUE(fServer.Requests().empty());
}

TEST_F(IdHTTPExTls, UnreadableCaFileFailsTheRequest)
{
  TIdHTTPEx client;
  client.CaFile = "/nonexistent/ca.pem";
  try {
    client.Get(fServer.Url("/tls"));
    ADD_FAILURE() << "the request went through";
  } catch (const EIdTLSError& e) {
    EXPECT_STREQ(e.what(), "CA file \"/nonexistent/ca.pem\" cannot be read: No such file or directory");
  }
  EXPECT_TRUE(fServer.Requests().empty());
}

// After a redirect the name checked is the new host's.
TEST_F(IdHTTPExTls, RedirectedLinkIsCheckedForItsOwnHost)
{
  const auto& certificates = testutil::TTlsTestCertificates::Get();
  THttpTestServer elsewhere(certificates.WrongNameCert, certificates.WrongNameKey);
  fServer.SetReply(THttpTestReply::Redirect(302, "https://localhost:" + std::to_string(elsewhere.Port()) + "/next"));
  std::vector<std::string> lines;
  TIdHTTPEx client;
  client.HandleRedirects = true;
  client.CaFile = THttpTestServer::CaFile();
  client.TlsLog = [&lines](const std::string& iLine) { lines.push_back(iLine); };
  try {
    client.Get(fServer.Url("/first"));
    ADD_FAILURE() << "the redirect was followed";
  } catch (const EIdTLSError& e) {
    EXPECT_STREQ(e.what(), "TLS certificate \"CN=elsewhere.test\" of localhost refused: hostname mismatch; it is not "
                           "pinned in the CA file");
  }
  // The refusal is the request's error, not a second debug line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("TLS link to 127.0.0.1 accepted: ")) << lines[0];
  EXPECT_EQ(fServer.Requests().size(), 1u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(IdHTTPExTls, PlainHttpToTlsServerFails)
{
  TIdHTTPEx client(true, 500);
  client.CaFile = THttpTestServer::CaFile();
  EXPECT_THROW(client.Get("http://127.0.0.1:" + std::to_string(fServer.Port()) + "/"), EIdException);
}

}  // namespace
