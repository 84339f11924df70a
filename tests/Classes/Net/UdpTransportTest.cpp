// The UDP transport against a real socket on 127.0.0.1: datagrams both ways
// with the sender's address, received on the I/O reactor under the
// transport's name, and a stop that ends a waiting receive at once.

#include "Classes/Net/UdpTransport.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"
#include "support/FakePeer.h"
#include "support/NetworkNamespace.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace testutil;

namespace {

struct TInbox {
  std::mutex Lock;
  std::vector<TTransportMessage> Messages;
  std::vector<std::string> Threads;

  void Attach(IMessageTransport& iTransport)
  {
    iTransport.OnMessage = [this](const TTransportMessage& iMessage) {
      std::lock_guard lock(Lock);
      Messages.push_back(iMessage);
      Threads.push_back(GetThreadName(std::this_thread::get_id()));
    };
  }
  size_t Count()
  {
    std::lock_guard lock(Lock);
    return Messages.size();
  }
};

TEST(UdpTransport, DatagramsBothWaysOnTheReactor)
{
  TFakeUdpPeer peer;
  TInbox inbox; // outlives the transport's thread
  TUdpTransport transport({.BindAddress = "127.0.0.1", .RemoteHost = "127.0.0.1", .RemotePort = peer.Port(),
                           .ThreadNamePostfix = "udp1"});
  inbox.Attach(transport);
  transport.Start();
  ASSERT_GT(transport.LocalPort(), 0);

  transport.Send("ping");
  transport.Send(std::string("\0\xFF", 2)); // binary, an empty datagram too
  transport.Send("");
  ASSERT_TRUE(peer.WaitForDatagrams(3));
  const auto sent = peer.Received();
  EXPECT_EQ(sent[0], std::make_pair(transport.LocalPort(), std::string("ping")));
  EXPECT_EQ(sent[1].second, std::string("\0\xFF", 2));
  EXPECT_EQ(sent[2].second, "");

  peer.SendTo(transport.LocalPort(), "one");
  peer.SendTo(transport.LocalPort(), std::string(2000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return inbox.Count() == 2; }));
  std::lock_guard lock(inbox.Lock);
  EXPECT_EQ(inbox.Messages[0].Bytes, "one");
  EXPECT_EQ(inbox.Messages[0].PeerAddress, "127.0.0.1");
  EXPECT_EQ(inbox.Messages[0].PeerPort, peer.Port());
  EXPECT_FALSE(inbox.Messages[0].Text);
  EXPECT_EQ(inbox.Messages[1].Bytes, std::string(2000, 'x'));
  EXPECT_EQ(inbox.Threads[0].rfind("IOThread ", 0), 0u) << inbox.Threads[0];
  const std::vector<std::string> tasks = TaskNamesSnapshot();
  EXPECT_NE(std::find(tasks.begin(), tasks.end(), "UDPReadThread udp1"), tasks.end());
}

TEST(UdpTransport, StopEndsTheWaitingThreadAndSendingAfterItIsRefused)
{
  TFakeUdpPeer peer;
  TInbox inbox;
  TUdpTransport transport({.BindAddress = "127.0.0.1", .RemoteHost = "127.0.0.1", .RemotePort = peer.Port()});
  inbox.Attach(transport);
  transport.Start();
  transport.Stop(); // a receive waits without a time-out: the stop ends it
  EXPECT_THROW(transport.Send("late"), ENotConnected);
  transport.Stop(); // idempotent

  // The same object starts again on a new port binding.
  transport.Start();
  peer.SendTo(transport.LocalPort(), "again");
  EXPECT_TRUE(WaitUntil([&] { return inbox.Count() == 1; }));
}

TEST(UdpTransport, HandlerFailureLosesOnlyItsDatagram)
{
  TFakeUdpPeer peer;
  std::atomic<int> seen{0};
  TUdpTransport transport({.BindAddress = "127.0.0.1", .RemoteHost = "127.0.0.1", .RemotePort = peer.Port()});
  transport.OnMessage = [&](const TTransportMessage& iMessage) {
    ++seen;
    if (iMessage.Bytes == "bad") throw std::runtime_error("handler failed");
  };
  transport.Start();
  peer.SendTo(transport.LocalPort(), "bad");
  peer.SendTo(transport.LocalPort(), "good");
  EXPECT_TRUE(WaitUntil([&] { return seen.load() == 2; }));
  transport.Stop();
}

// A socket that has no room (its datagrams held up on the way out) fails
// the send after the send time-out instead of holding its caller: the failing
// send waits the whole time-out (not failing at once, nor waiting much longer).
TEST(UdpTransport, ASendThatFindsNoRoomFailsAfterItsDeadline)
{
  ORDALINK_REQUIRE(IpToolAvailable(), "the ip program (Debian package iproute2)");
  TNetworkNamespace network;
  ORDALINK_REQUIRE_HARDWARE(network.Available(), THardware::NetworkNamespace);
  network.HoldLoopback();
  const auto sendTimeout = std::chrono::milliseconds(500);
  TUdpTransport transport({.BindAddress = "127.0.0.1", .RemoteHost = "127.0.0.1", .RemotePort = 9,
                           .SendTimeout = sendTimeout});
  network.RunInside([&] { transport.Start(); });  // its socket lives in the namespace
  std::string error;
  std::chrono::steady_clock::duration failedSendTook{};
  for (int i = 0; i < 100000 && error.empty(); ++i) {
    const auto sendStarted = std::chrono::steady_clock::now();
    try {
      transport.Send(std::string(1000, 'x'));  // below the queue's burst: held, not dropped
    } catch (const ESocketError& e) {
      failedSendTook = std::chrono::steady_clock::now() - sendStarted;
      error = e.what();
    }
  }
  EXPECT_EQ(error, "Datagram to 127.0.0.1:9 not sent: the socket had no room for 0.5 s");
  EXPECT_GE(failedSendTook, sendTimeout);
  EXPECT_LT(failedSendTook, sendTimeout + std::chrono::seconds(20));  // generous: sanitizers, a loaded machine
  transport.Stop();
}

// A stop while a send waits for room ends the send at once and closes the
// socket only after the send has let go of it.
TEST(UdpTransport, AStopEndsASendWaitingForRoom)
{
  ORDALINK_REQUIRE(IpToolAvailable(), "the ip program (Debian package iproute2)");
  TNetworkNamespace network;
  ORDALINK_REQUIRE_HARDWARE(network.Available(), THardware::NetworkNamespace);
  network.HoldLoopback();
  TUdpTransport transport({.BindAddress = "127.0.0.1", .RemoteHost = "127.0.0.1", .RemotePort = 9,
                           .SendTimeout = std::chrono::milliseconds(60000)});
  network.RunInside([&] { transport.Start(); });
  std::atomic<int> sent{0};
  std::string error;
  std::thread sender([&] {
    try {
      for (;;) {
        transport.Send(std::string(1000, 'x'));
        ++sent;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  // The queue takes some hundred datagrams, then a send waits for room.
  int before = -1;
  while (before != sent.load()) {
    before = sent.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  transport.Stop();
  sender.join();
  EXPECT_EQ(error, "Connection closed");
  EXPECT_THROW(transport.Send("x"), ENotConnected);
}

TEST(UdpTransport, PortInUseIsAClearError)
{
  TUdpTransport first({.BindAddress = "127.0.0.1"});
  first.Start();
  TUdpTransport second({.BindAddress = "127.0.0.1", .LocalPort = first.LocalPort()});
  try {
    second.Start();
    FAIL() << "bound twice";
  } catch (const ESocketError& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to bind 127.0.0.1:" + std::to_string(first.LocalPort())),
              std::string::npos)
      << e.what();
  }
}

} // namespace
