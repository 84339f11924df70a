/*
 * Exercises TMQTTClient against three kinds of peer: checks that need no network, a real mosquitto
 * broker started per test through TMosquittoBroker, and TFakeTcpPeer sockets whose byte rules
 * script what a broker answers. Message handlers may run on a thread other than the test's, so
 * tests gather messages in a Received under its mutex and poll with WaitUntil instead of reading
 * at once. Subscriber and ConnectError wrap the common setup and turn a connect exception into
 * text. Tests that need a broker use the MQTTClientOnBroker fixture, which requires mosquitto
 * first. The last test runs rounds of clients coming and going and compares thread and descriptor
 * counts with those after the first round.
 */
#include "Classes/Net/MQTTClient.h"
#include "support/Requirements.h"
#include "support/MosquittoBroker.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

using namespace testutil;

namespace {

// Collects (topic, payload) pairs written by a client's handler while the test thread reads them,
// so every access, including Count, goes through Lock.
struct Received {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Messages;
  size_t Count()
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Messages.size();
  }
};

// Builds a client with an empty ID, so it gets a random one, and records each message into
// oReceived before connecting with the single filter iFilter. The handler captures oReceived by
// reference, so oReceived must outlive the returned client. Declaring the Received before the
// client does this, because locals are destroyed in reverse order.
std::unique_ptr<TMQTTClient> Subscriber(const TMosquittoBroker& iBroker, Received& oReceived,
                                        const std::string& iFilter)
{
  auto client = std::make_unique<TMQTTClient>(iBroker.Uri(), "");
  client->OnMessageArrived = [&oReceived](std::string_view iTopic, std::string_view iPayload) {
    std::lock_guard<std::mutex> lock(oReceived.Lock);
    oReceived.Messages.emplace_back(iTopic, iPayload);
  };
  client->Connect({iFilter});
  return client;
}

// The error a waiting connect raises, "" for none.
std::string ConnectError(TMQTTClient& ioClient, std::vector<std::string> iSubscriptions = {})
{
  // Only EMQTTException becomes text. Any other exception propagates and fails the calling test.
  try {
    ioClient.Connect(std::move(iSubscriptions));
  } catch (const EMQTTException& e) {
    return e.what();
  }
  return {};
}

// Fixture for tests that run a real broker. SetUp requires MosquittoAvailable() and names the
// package that provides it.
class MQTTClientOnBroker : public ::testing::Test {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  }
};

TEST(MQTTClientTexts, TopicAndFilterChecks)
{
  struct Case {
    const char* Topic;
    bool ValidTopic;
    bool ValidFilter;
  };
  // Wildcards make a text a valid filter but never a valid topic, and only as a whole level: "#"
  // only as the last level, "+" alone between slashes. An empty text fails both checks, while
  // spaces inside a level are allowed.
  const Case cases[] = {
    {"", false, false},
    {"a/b", true, true},
    {"#", false, true},
    {"a/#", false, true},
    {"a#", false, false},
    {"a/#/b", false, false},
    {"+", false, true},
    {"a/+/b", false, true},
    {"a/+", false, true},
    {"+/a", false, true},
    {"a+/b", false, false},
    {"a/+b", false, false},
    {"a/b c/d", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TMQTTClient::IsValidTopic(c.Topic), c.ValidTopic) << c.Topic;
    EXPECT_EQ(TMQTTClient::IsValidTopicFilter(c.Topic), c.ValidFilter) << c.Topic;
  }
}

TEST(MQTTClientTexts, EmptyClientIdBecomesRandomAlphanumeric)
{
  TMQTTClient a("tcp://127.0.0.1:1", "");
  TMQTTClient b("tcp://127.0.0.1:1", "");
  // An empty ID becomes 23 characters from [0-9a-zA-Z], and two such clients get different IDs. A
  // given ID is kept unchanged.
  EXPECT_TRUE(std::regex_match(a.ClientID(), std::regex("[0-9a-zA-Z]{23}"))) << a.ClientID();
  EXPECT_NE(a.ClientID(), b.ClientID());
  EXPECT_EQ(TMQTTClient("tcp://127.0.0.1:1", "given").ClientID(), "given");
}

TEST(MQTTClientTexts, BadUriRaisesWithFunctionNameAndCode)
{
  try {
    // The error text carries the failing library function, its message and its numeric code in
    // parentheses.
    TMQTTClient client("http://127.0.0.1:1", "x");
    FAIL() << "no error";
  } catch (const EMQTTException& e) {
    EXPECT_STREQ(e.what(),
                 "MQTTClient_createWithOptions: Protocol prefix in serverURI should be tcp:// or ssl:// (-14)");
  }
}

TEST(MQTTClientTexts, PublishWithoutALinkIsRefused)
{
  TMQTTClient client("tcp://127.0.0.1:1", "x");
  try {
    // Publishing before any Connect is refused with the library's disconnected error rather than
    // queued.
    client.Publish("a", "b", false);
    FAIL() << "no error";
  } catch (const EMQTTException& e) {
    EXPECT_STREQ(e.what(), "MQTTClient_publish: The client is disconnected (-3)");
  }
  const std::string port = std::to_string(FreeTcpPort());
  TMQTTClient nobody("tcp://127.0.0.1:" + port, "x");
  // Connecting to a port where nothing listens gives the broker's address and the system's reason
  // in the text.
  EXPECT_EQ(ConnectError(nobody), "Cannot connect to the broker 127.0.0.1:" + port + ": Connection refused");
}

TEST_F(MQTTClientOnBroker, PublishReachesSubscriberWithBinaryAndEmptyPayloads)
{
  TMosquittoBroker broker;
  broker.Start();
  Received received;
  auto subscriber = Subscriber(broker, received, "test/#");

  TMQTTClient publisher(broker.Uri(), "pub");
  publisher.Connect();
  // Built with an explicit length of 5 so the leading NUL byte stays in the payload; the test then
  // checks that the bytes survive unchanged.
  const std::string binary("\x00\xff\x10 A", 5);
  publisher.Publish("test/a", "0.5", false);
  publisher.Publish("test/b", binary, false);
  publisher.Publish("test/c", "", false);
  // All three publishes come from one client, so they are expected in publish order, and the
  // indices below rely on that.
  ASSERT_TRUE(WaitUntil([&] { return received.Count() == 3; }));
  std::lock_guard<std::mutex> lock(received.Lock);
  EXPECT_EQ(received.Messages[0], std::make_pair(std::string("test/a"), std::string("0.5")));
  EXPECT_EQ(received.Messages[1].second, binary);
  EXPECT_EQ(received.Messages[2].second, "");
}

TEST_F(MQTTClientOnBroker, RetainedPublishIsKeptByTheBroker)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTClient publisher(broker.Uri(), "");
  publisher.Connect();
  publisher.Publish("kept/a", "1", true);
  publisher.Publish("kept/b", "2", false);
  publisher.Disconnect();  // the broker has both once it closes
  // Waits for the broker's log to show the disconnect, so both publishes have been handled before
  // the late subscriber connects.
  ASSERT_TRUE(WaitUntil([&] { return !publisher.IsConnected() && ReadFile(broker.LogFile()).find("disconnected") != std::string::npos; }));
  Received received;
  auto late = Subscriber(broker, received, "kept/#");
  // Only the retained "kept/a" is replayed to a new subscriber. The 300 ms wait checks that the
  // plain "kept/b" never follows.
  ASSERT_TRUE(WaitUntil([&] { return received.Count() > 0; }));
  EXPECT_FALSE(WaitUntil([&] { return received.Count() > 1; }, std::chrono::milliseconds(300)));
  std::lock_guard<std::mutex> lock(received.Lock);
  EXPECT_EQ(received.Messages[0], std::make_pair(std::string("kept/a"), std::string("1")));
}

TEST_F(MQTTClientOnBroker, ThrowingHandlerDoesNotStopTheMessages)
{
  TMosquittoBroker broker;
  broker.Start();
  std::atomic<int> calls{0};
  TMQTTClient subscriber(broker.Uri(), "");
  // The handler throws for t/bad only. The count of exactly 2 and the live connection show the
  // exception is absorbed and later messages still arrive.
  subscriber.OnMessageArrived = [&](std::string_view iTopic, std::string_view) {
    ++calls;
    if (iTopic == "t/bad") throw std::runtime_error("bad payload");
  };
  subscriber.Connect({"t/#"});
  ASSERT_EQ(broker.Publish("t/bad", "x"), 0);
  ASSERT_EQ(broker.Publish("t/good", "y"), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(subscriber.CheckConnection());
}

TEST_F(MQTTClientOnBroker, RefusedLoginAndSubscriptionGiveTheirTexts)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Password);
  broker.Start();
  TMQTTClient client(broker.Uri(), "");
  client.Username = "tester";
  client.Password = "wrong";
  // The same client object is used again after a refused login, so a failed Connect must leave it
  // able to connect later with corrected credentials.
  EXPECT_EQ(ConnectError(client), "Connection refused: Not authorized");
  client.Password = broker.Password();
  EXPECT_EQ(ConnectError(client, {"ok/#"}), "");
  EXPECT_TRUE(client.IsConnected());
}

// A message larger than the client's limit is skipped as it arrives, told
// with its topic and size, and the link goes on.
TEST_F(MQTTClientOnBroker, OversizedMessageIsSkippedAndTheLinkStays)
{
  TMosquittoBroker broker;
  broker.Start();
  Received received;
  std::mutex lock;
  std::vector<std::pair<std::string, size_t>> tooLarge;
  TMQTTClient subscriber(broker.Uri(), "");
  // The limit is inclusive: a 1000-byte payload is delivered, and a 3,000,000-byte one goes to
  // OnMessageTooLarge with its topic and size instead.
  subscriber.MaxPayload = 1000;
  subscriber.OnMessageArrived = [&](std::string_view iTopic, std::string_view iPayload) {
    std::lock_guard<std::mutex> guard(received.Lock);
    received.Messages.emplace_back(iTopic, iPayload);
  };
  subscriber.OnMessageTooLarge = [&](std::string_view iTopic, size_t iSize) {
    std::lock_guard<std::mutex> guard(lock);
    tooLarge.emplace_back(iTopic, iSize);
  };
  subscriber.Connect({"big/#"});
  TMQTTClient publisher(broker.Uri(), "");
  publisher.Connect();
  publisher.Publish("big/a", std::string(3'000'000, 'x'), false);
  publisher.Publish("big/b", std::string(1000, 'y'), false);
  // big/a is published before big/b on one link, so once big/b is received the oversized report is
  // expected to have been made already.
  ASSERT_TRUE(WaitUntil([&] { return received.Count() == 1; }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(tooLarge, (std::vector<std::pair<std::string, size_t>>{{"big/a", 3'000'000}}));
  EXPECT_EQ(received.Messages[0].first, "big/b");
  EXPECT_TRUE(subscriber.CheckConnection());
}

// Brokers of our own: each answers every CONNECT as its case says, and
// records the protocol levels it saw.
TEST(MQTTClientPeers, VersionsRefusalsAndMalformedAnswers)
{
  struct TCase {
    const char* Name;
    std::string AnswerTo311;  // bytes answering a 3.1.1 CONNECT
    std::string AnswerTo31;
    const char* Error;  // what Connect raises, "" for none
    std::vector<int> Levels;
  };
  // Builds a four-byte CONNACK whose last byte is the return code. The cases below pair each code
  // with the refusal text the client is expected to raise.
  const auto connack = [](int iCode) { return std::string{'\x20', '\x02', '\x00', char(iCode)}; };
  // Levels record each CONNECT seen: {4, 3} means the client retried with 3.1 after its 3.1.1
  // CONNECT was refused with code 1. Every other refusal ends after one CONNECT. In "not MQTT at
  // all", the first byte of the HTTP reply, 'H', is read as a fixed header and gives the reported
  // packet type and flags.
  const TCase cases[] = {
      {"3.1.1 accepted", connack(0), connack(0), "", {4}},
      {"3.1 only", connack(1), connack(0), "", {4, 3}},
      {"log-in refused: one CONNECT", connack(5), connack(5), "Connection refused: Not authorized", {4}},
      {"identifier rejected", connack(2), connack(2), "Connection refused: Identifier rejected", {4}},
      {"neither version", connack(1), connack(1), "Connection refused: Unacceptable protocol version", {4, 3}},
      {"not MQTT at all", "HTTP/1.1 400 Bad Request\r\n\r\n", "", "Malformed packet: packet type 4 with flags 0x8",
       {4}},
      {"a PINGRESP first", std::string("\xd0\x00", 2), "", "Malformed packet: no CONNACK first", {4}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case gets a fresh fake peer and a fresh levels list, so one case's CONNECTs never count
    // toward another's.
    TFakeTcpPeer broker;
    std::mutex lock;
    std::vector<int> levels;
    broker.SetByteRule([&](std::string& ioPending) -> std::string {
      // CONNECT: 0x10, one length byte here, protocol name, level.
      if (ioPending.size() < 2 || uint8_t(ioPending[0]) != 0x10) {
        ioPending.clear();
        return {};
      }
      // Reads only a one-byte remaining length and waits until the whole packet has arrived before
      // parsing it.
      const size_t length = uint8_t(ioPending[1]);
      if (ioPending.size() < 2 + length) return {};
      // The protocol name length is big-endian in bytes 2 and 3, and the level follows the name.
      // For "MQTT", nameLength is 4, so the level is at byte 8.
      const size_t nameLength = size_t(uint8_t(ioPending[2])) << 8 | uint8_t(ioPending[3]);
      const int level = uint8_t(ioPending[4 + nameLength]);
      ioPending.clear();
      std::lock_guard guard(lock);
      levels.push_back(level);
      const std::string answer = level == 4 ? c.AnswerTo311 : c.AnswerTo31;
      return answer;
    });
    TMQTTClient client("tcp://127.0.0.1:" + std::to_string(broker.Port()), "versions");
    // A five-second connect timeout bounds each case if the client waits for an answer that is
    // never sent.
    client.ConnectTimeout = 5;
    EXPECT_EQ(ConnectError(client), c.Error);
    std::lock_guard guard(lock);
    EXPECT_EQ(levels, c.Levels);
  }
}

TEST(MQTTClientPeers, BrokerThatClosesWithoutAWord)
{
  TFakeTcpPeer broker;  // takes the CONNECT and answers nothing
  TMQTTClient client("tcp://127.0.0.1:" + std::to_string(broker.Port()), "");
  // StartConnect returns at once. The outcome is collected later by polling TakeConnectOutcome
  // until it yields a value.
  client.StartConnect();
  // Waits until the CONNECT, which carries the protocol name, has reached the peer, so the close
  // happens while the client waits for its CONNACK.
  ASSERT_TRUE(broker.WaitForReceived("MQTT"));
  broker.CloseClient();
  std::optional<TMQTTClient::TConnectOutcome> outcome;
  ASSERT_TRUE(WaitUntil([&] { return (outcome = client.TakeConnectOutcome()).has_value(); }));
  EXPECT_EQ(outcome->Error, "The broker closed the connection without an answer");
}

// Keep-alive: a broker that answers pings keeps the link; one that takes the
// pings and never says a word loses it with the reason.
TEST(MQTTClientPeers, KeepAlivePingsAndASilentBrokerLosesTheLink)
{
  TFakeTcpPeer broker;
  std::atomic<bool> answerPings{true};
  std::atomic<int> pings{0};
  broker.SetByteRule([&](std::string& ioPending) -> std::string {
    std::string answer;
    // Consumes every complete packet in the buffer (one length byte assumed) and leaves a partial
    // one for the next call. Type 1 gets an accepting CONNACK; type 12 is counted and gets a
    // PINGRESP only while answerPings is set.
    while (ioPending.size() >= 2) {
      const size_t length = uint8_t(ioPending[1]);
      if (ioPending.size() < 2 + length) break;
      const uint8_t type = uint8_t(ioPending[0]) >> 4;
      ioPending.erase(0, 2 + length);
      if (type == 1) answer += std::string("\x20\x02\x00\x00", 4);
      if (type == 12) {
        ++pings;
        if (answerPings.load()) answer += std::string("\xd0\x00", 2);
      }
    }
    return answer;
  });
  std::atomic<int> lost{0};
  std::string reason;
  TMQTTClient client("tcp://127.0.0.1:" + std::to_string(broker.Port()), "");
  // A one-second keep-alive makes three pings arrive within a few seconds and puts the expected
  // reason at "within 1 s".
  client.KeepaliveInterval = 1;
  client.OnConnectionLost = [&](const std::string& iReason) {
    reason = iReason;
    ++lost;
  };
  client.Connect();
  ASSERT_TRUE(WaitUntil([&] { return pings.load() >= 3; }));
  EXPECT_TRUE(client.CheckConnection());
  answerPings = false;
  // After answers stop, the lost link must be reported through OnConnectionLost exactly once with
  // the stated reason.
  ASSERT_TRUE(WaitUntil([&] { return !client.CheckConnection(); }));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(reason, "No answer from the broker to PINGREQ within 1 s");
}

// A small publish must leave at once, not wait for the broker to acknowledge
// the one before it (Nagle's algorithm): the client's socket sends at once.
TEST_F(MQTTClientOnBroker, TheSocketToTheBrokerSendsAtOnce)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTClient client(broker.Uri(), "");
  client.Connect();
  int sockets = 0;
  // Scans this process's open descriptors under /proc/self/fd and keeps only IPv4 sockets whose
  // peer port is the broker's. Descriptors that are not sockets fail getpeername and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != broker.Port())
      continue;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_EQ(noDelay, 1) << "socket " << fd;
    ++sockets;
  }
  // Exactly one descriptor is expected to be connected to the broker, and it must have TCP_NODELAY
  // set.
  EXPECT_EQ(sockets, 1);
}

TEST_F(MQTTClientOnBroker, ConnectionLostIsReportedWhenTheBrokerStops)
{
  TMosquittoBroker broker;
  broker.Start();
  std::atomic<int> lost{0};
  std::string reason;
  TMQTTClient client(broker.Uri(), "");
  client.OnConnectionLost = [&](const std::string& iReason) {
    reason = iReason;
    ++lost;
  };
  client.Connect();
  EXPECT_TRUE(client.CheckConnection());
  broker.Stop();
  EXPECT_TRUE(WaitUntil([&] { return !client.CheckConnection(); }));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(reason, "The broker closed the connection");
  // A second CheckConnection after the loss stays false but does not call OnConnectionLost again.
  EXPECT_FALSE(client.CheckConnection());  // reported once
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_THROW(client.Publish("a", "b", false), EMQTTException);

  // A disconnect asked for is no loss.
  broker.Start();
  client.Connect();
  // The loss counter stays at 1 after this explicit Disconnect, so a requested disconnect never
  // counts as a loss.
  client.Disconnect();
  EXPECT_FALSE(client.CheckConnection());
  EXPECT_EQ(lost.load(), 1);
}

TEST_F(MQTTClientOnBroker, TlsVerifiesTheBrokerCertificateAndName)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  const std::string port = std::to_string(broker.Port());
  {
    // The hostname "localhost" is used so that name checking against the broker's certificate can
    // succeed when the test CA is trusted.
    TMQTTClient client("ssl://localhost:" + port, "");
    client.TrustStore = broker.CaFile();
    Received received;
    client.OnMessageArrived = [&](std::string_view iTopic, std::string_view iPayload) {
      std::lock_guard<std::mutex> guard(received.Lock);
      received.Messages.emplace_back(iTopic, iPayload);
    };
    EXPECT_EQ(ConnectError(client, {"tls/#"}), "");
    client.Publish("tls/a", "over TLS", false);
    EXPECT_TRUE(WaitUntil([&] { return received.Count() == 1; }));
  }
  {
    // The system trust store does not know the test CA.
    TMQTTClient client("ssl://localhost:" + port, "");
    EXPECT_TRUE(ConnectError(client).starts_with("TLS certificate ")) << ConnectError(client);
  }
  {
    // Trusted CA, but a name the certificate was not made for.
    TMQTTClient client("ssl://127.0.0.1:" + port, "");
    client.TrustStore = broker.CaFile();
    client.ConnectTimeout = 2;
    const std::string error = ConnectError(client);
    EXPECT_TRUE(error.starts_with("TLS certificate ") && error.find("127.0.0.1") != std::string::npos) << error;
  }
}

} // namespace

// Clients of other connections come and go (a connection switched off or
// restarted) while one stays connected and busy, the broker going away in
// between: no client that goes may disturb one that stays (an event of a
// client that went, a link closed under another). The staying client gets
// every message published to it meanwhile, and the clients that went leave
// no thread or descriptor behind: the counts after the last round are those
// after the first.
TEST_F(MQTTClientOnBroker, ClientsComeAndGoWhileAnotherStaysConnected)
{
  // Caps how far the publisher may get ahead of the staying subscriber: it waits while 100
  // messages are still undelivered.
  constexpr size_t cAhead = 100;  // published but not yet received, at most: no broker queue overflows
  size_t threadsAfterFirstRound = 0;
  size_t descriptorsAfterFirstRound = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TMosquittoBroker broker;
    broker.Start();
    Received received;
    // "busy/+" matches a single level only, so the passing clients' "busy/passing/p" messages
    // never reach the staying client and its count stays exact.
    auto stays = Subscriber(broker, received, "busy/+");

    // Numbered messages to the staying client while others come and go.
    std::atomic<bool> publishing{true};
    size_t published = 0;
    std::string publishError;
    std::thread publisher([&] {
      try {
        TMQTTClient client(broker.Uri(), "");
        client.Connect();
        for (; publishing.load(); ++published) {
          // Waits until received.Count() + 100 > published before each publish. If the subscriber
          // stalls until WaitUntil gives up, the thread records an error and stops.
          if (!WaitUntil([&] { return received.Count() + cAhead > published; })) {
            publishError = "the staying client stopped receiving";
            return;
          }
          // Topics cycle through busy/0 to busy/7 and the payload is the sequence number, so
          // message i can be checked exactly afterwards.
          client.Publish("busy/" + std::to_string(published % 8), std::to_string(published), false);
        }
        client.Disconnect();  // after what was queued
      } catch (const std::exception& e) {
        publishError = e.what();
      }
    });
    for (int i = 0; i < 40; ++i) {
      // ignored is declared before passing, so it is destroyed after passing and outlives the
      // handler that refers to it.
      Received ignored;
      auto passing = Subscriber(broker, ignored, "busy/#");
      passing->Publish("busy/passing/p", std::string(64, 'y'), false);
    }
    publishing = false;
    publisher.join();
    ASSERT_EQ(publishError, "");
    ASSERT_TRUE(WaitUntil([&] { return received.Count() >= published; })) << received.Count() << " of " << published;
    {
      std::lock_guard<std::mutex> lock(received.Lock);
      // Everything comes from one publishing client, so every message is expected exactly once and
      // in publish order, whatever its topic.
      ASSERT_EQ(received.Messages.size(), published);
      for (size_t i = 0; i < published; ++i)
        ASSERT_EQ(received.Messages[i], std::make_pair("busy/" + std::to_string(i % 8), std::to_string(i)));
    }

    // The staying clients lose the broker while more come and go, and it
    // goes on publishing into the void.
    {
      TMQTTClient lostPublisher(broker.Uri(), "");
      lostPublisher.Connect();
      publishing = true;
      std::thread lost([&] {
        for (int i = 0; publishing.load(); ++i) {
          // Publish failures are expected once the broker stops, so this thread swallows them and
          // keeps publishing until told to stop.
          try {
            lostPublisher.Publish("busy/" + std::to_string(i % 8), "x", false);
          } catch (const EMQTTException&) {
            // the broker is gone or going
          }
        }
      });
      broker.Stop();
      // Each connect here may fail because the broker is down. Only the cleanup of these
      // short-lived clients matters, not whether they connect.
      for (int i = 0; i < 20; ++i) {
        TMQTTClient passing(broker.Uri(), "");
        try {
          passing.Connect();
        } catch (const EMQTTException&) {
        }
      }
      publishing = false;
      lost.join();
    }
    // Destroys the staying client before counting, so no thread or descriptor of this round is
    // still held when the counts are compared.
    stays.reset();

    // Round 0 sets the baseline. Later rounds must fall back to at most those counts, which shows
    // that clients that went left nothing behind.
    if (round == 0) {
      threadsAfterFirstRound = ProcessThreadCount();
      descriptorsAfterFirstRound = OpenDescriptorCount();
    } else {
      EXPECT_TRUE(WaitUntil([&] {
        return ProcessThreadCount() <= threadsAfterFirstRound && OpenDescriptorCount() <= descriptorsAfterFirstRound;
      })) << ProcessThreadCount() << " threads (" << threadsAfterFirstRound << " after the first round), "
          << OpenDescriptorCount() << " descriptors (" << descriptorsAfterFirstRound << ")";
    }
  }
}
