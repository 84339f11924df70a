// The WebSocket server on its own HTTP server: live set, send-to-one,
// broadcast and the connection events.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Classes/Net/WebSocketServer.h"
#include "RESTAPITestSupport.h"
#include "support/TestUtil.h"

using namespace resttest;

namespace {

class WebSocketServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Only the raw pointer is kept. After its connection leaves, the test passes it to SendTo and
    // expects false, so it is never dereferenced here.
    fWS.OnNewConnection = [this](TSimpleWSServer&, TSimpleWSConnection& c) {
      std::lock_guard guard(fLock);
      fOpened.push_back(&c);
    };
    fWS.OnConnectionClosed = [this](TSimpleWSServer&, TSimpleWSConnection&) { ++fClosed; };
    fWS.OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const std::string& iText) {
      // The throw comes before the lock_guard, so a failing handler never leaves fLock held. The
      // test expects the server to answer it by closing only that connection.
      if (iText == "throw") throw std::runtime_error("handler failed");
      std::lock_guard guard(fLock);
      fTexts.push_back(iText);
    };
    THTTPServerOptions options;
    options.BindIP = "127.0.0.1";
    // No port is set in the options; the tests read the bound port back through fHTTP->GetPort()
    // after Start.
    fHTTP = std::make_unique<THTTPServer>(options, [this](THTTPServerContext& c) { fWS.Upgrade(c); });
    fHTTP->Start();
  }
  void TearDown() override { fHTTP->Stop(); }

  TSimpleWSConnection* Opened(size_t i)
  {
    std::lock_guard guard(fLock);
    return fOpened.at(i);
  }
  size_t OpenedCount()
  {
    std::lock_guard guard(fLock);
    return fOpened.size();
  }

  TSimpleWSServer fWS;
  std::unique_ptr<THTTPServer> fHTTP;
  std::mutex fLock;
  std::vector<TSimpleWSConnection*> fOpened;
  std::vector<std::string> fTexts;
  std::atomic<int> fClosed{0};
};

TEST_F(WebSocketServer, SendToBroadcastAndLeaving)
{
  TRawClient first, second;
  ASSERT_TRUE(OpenWebSocket(first, fHTTP->GetPort()));
  // The first open is awaited before the second client connects, so Opened(0) is the first
  // client's connection and the exclusion in Broadcast targets the right socket.
  ASSERT_TRUE(testutil::WaitUntil([&] { return OpenedCount() == 1; }));
  ASSERT_TRUE(OpenWebSocket(second, fHTTP->GetPort()));
  ASSERT_TRUE(testutil::WaitUntil([&] { return OpenedCount() == 2; }));
  TSimpleWSConnection* a = Opened(0);
  EXPECT_EQ(a->IP(), "127.0.0.1");
  EXPECT_NE(a->Port(), 0);

  // With a excluded, the broadcast goes to the second client only. The first client's first frame
  // must then be "first only", which shows the broadcast skipped it.
  fWS.Broadcast(TSimpleWSPacket::NewText("all but first"), a);
  EXPECT_TRUE(fWS.SendTo(a, TSimpleWSPacket::NewText("first only")));
  TSimpleWSPacket packet;
  ASSERT_TRUE(ReadServerFrame(first, packet));
  EXPECT_EQ(packet.PayloadText(), "first only");
  ASSERT_TRUE(ReadServerFrame(second, packet));
  EXPECT_EQ(packet.PayloadText(), "all but first");

  // A handler's exception ends only that WebSocket, with a close frame.
  first.Send(ClientFrame(wsoText, "throw"));
  ASSERT_TRUE(ReadServerFrame(first, packet));
  EXPECT_EQ(packet.Opcode, wsoClose);
  EXPECT_TRUE(first.WaitClosed());
  // Both counts are checked together: the close callback fired once, and the live set is down to
  // the second client alone.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fClosed == 1 && fWS.ConnectionCount() == 1; }));
  // The pointer of a connection that left is never used again.
  EXPECT_FALSE(fWS.SendTo(a, TSimpleWSPacket::NewText("gone")));

  second.Send(ClientFrame(wsoText, "still here"));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard guard(fLock);
    return fTexts == std::vector<std::string>{"still here"};
  }));
  // Closes the remaining connection, which brings fClosed to 2 and the live count to 0.
  fWS.DisconnectAll();
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(testutil::WaitUntil([&] { return fClosed == 2 && fWS.ConnectionCount() == 0; }));
}

TEST_F(WebSocketServer, BytesBehindTheHandshakeAreNotLost)
{
  // The client sends its first frame in the same packet as the handshake.
  TRawClient client;
  // The raw client writes the handshake itself so that a frame can follow it in one Send;
  // OpenWebSocket would split the two.
  ASSERT_TRUE(client.Connect(fHTTP->GetPort()));
  const auto frame = ClientFrame(wsoText, "early");
  client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n" +
              std::string(frame.begin(), frame.end()));
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
  // The expected accept value is derived from the same key by WebSocketAcceptKey, so the check
  // holds for whatever key is sent.
  EXPECT_NE(client.Bytes.find("Sec-WebSocket-Accept: " + WebSocketAcceptKey("a2V5")), std::string::npos);
  // "early" can only arrive if the bytes read together with the handshake are handed to the frame
  // reader rather than dropped with the request.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard guard(fLock);
    return fTexts == std::vector<std::string>{"early"};
  }));
}

} // namespace
