/*
 * Exercises TPahoMQTTClient in three ways: its static helpers without any network, a mosquitto
 * broker started by each test, and a scripted TCP peer. Broker tests build subscribers through
 * Subscriber. Each subscriber stores every arriving topic and payload in a Received under its
 * lock, and the test then polls with WaitUntil, because messages arrive on the library's thread,
 * not the test's. The PahoClient fixture gates its tests on mosquitto being available. The last
 * test cycles clients and brokers over several rounds and compares the process's thread and
 * descriptor counts with those of the first round.
 */
#include "Classes/Net/PahoMQTTClient.h"
#include "support/Requirements.h"
#include "support/MosquittoBroker.h"
#include "support/FakePeer.h"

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

// Filled from the client's callback thread; Count and every test that indexes Messages must take
// Lock, as the callback does.
struct Received {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Messages;
  size_t Count()
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Messages.size();
  }
};

// The empty client id gets a random one, and the subscription is QoS 0 on iFilter. The handler
// captures oReceived by reference, so oReceived must outlive the client. It is set before Connect
// so that nothing arriving after Subscribe is missed.
std::unique_ptr<TPahoMQTTClient> Subscriber(const TMosquittoBroker& iBroker, Received& oReceived,
                                            const std::string& iFilter)
{
  auto client = std::make_unique<TPahoMQTTClient>(iBroker.Uri(), 0, "");
  client->OnMessageArrived = [&oReceived](TPahoMQTTClient&, std::string_view iTopic, std::string_view iPayload,
                                          bool&) {
    std::lock_guard<std::mutex> lock(oReceived.Lock);
    oReceived.Messages.emplace_back(iTopic, iPayload);
  };
  client->Connect();
  client->Subscribe(iFilter, 0);
  return client;
}

class PahoClient : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Gates every test of this fixture on mosquitto being available; the text names what to
    // install.
    ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  }
};

TEST(PahoMQTTClientTexts, ErrorTextTable)
{
  // Known codes map to fixed texts; -2 and an unassigned code such as -99 both fall to "unknown
  // error".
  const std::pair<int, const char*> cases[] = {
    {1, "Connection refused: Unacceptable protocol version"},
    {4, "Connection refused: Bad user name or password"},
    {5, "Connection refused: Not authorized"},
    {-1, "Generic error"},
    {-3, "The client is disconnected"},
    {-14, "Protocol prefix in serverURI should be tcp:// or ssl://"},
    {-2, "unknown error"},
    {-99, "unknown error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(TPahoMQTTClient::ErrorText(code), text) << code;
}

TEST(PahoMQTTClientTexts, TopicAndFilterChecks)
{
  struct Case {
    const char* Topic;
    bool ValidTopic;
    bool ValidFilter;
  };
  // A topic must be non-empty and hold neither + nor #. A filter may use # only as its whole last
  // level and + only as a whole level, so "a#" and "a/+b" fail both checks. Blanks inside a level
  // pass both.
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
    EXPECT_EQ(TPahoMQTTClient::IsValidTopic(c.Topic), c.ValidTopic) << c.Topic;
    EXPECT_EQ(TPahoMQTTClient::IsValidTopicFilter(c.Topic), c.ValidFilter) << c.Topic;
  }
}

TEST(PahoMQTTClientTexts, EmptyClientIdBecomesRandomAlphanumeric)
{
  TPahoMQTTClient a("tcp://127.0.0.1:1", 0, "");
  TPahoMQTTClient b("tcp://127.0.0.1:1", 0, "");
  // An empty id becomes 23 alphanumeric characters, drawn anew for each client; a given id is kept
  // as it is.
  EXPECT_TRUE(std::regex_match(a.ClientID(), std::regex("[0-9a-zA-Z]{23}"))) << a.ClientID();
  EXPECT_NE(a.ClientID(), b.ClientID());
  EXPECT_EQ(TPahoMQTTClient("tcp://127.0.0.1:1", 0, "given").ClientID(), "given");
}

TEST(PahoMQTTClientTexts, BadUriRaisesWithFunctionNameAndCode)
{
  try {
    TPahoMQTTClient client("http://127.0.0.1:1", 0, "x");
    FAIL() << "no error";
  } catch (const EMQTTException& e) {
    // The message joins the failing library call, the text for the code and the code in
    // parentheses.
    EXPECT_STREQ(e.what(),
                 "MQTTClient_createWithOptions: Protocol prefix in serverURI should be tcp:// or ssl:// (-14)");
  }
}

TEST_F(PahoClient, PublishReachesSubscriberWithBinaryAndEmptyPayloads)
{
  TMosquittoBroker broker;
  broker.Start();
  Received received;
  auto subscriber = Subscriber(broker, received, "test/#");

  TPahoMQTTClient publisher(broker.Uri(), 0, "pub");
  publisher.Connect();
  // Five bytes, among them a NUL and 0xff, built with an explicit length so the NUL does not end
  // the string. This one goes at QoS 1, the other two at QoS 0.
  const std::string binary("\x00\xff\x10 A", 5);
  publisher.Publish("test/a", "0.5", 0, false);
  publisher.Publish("test/b", binary, 1, false);
  publisher.Publish("test/c", "", 0, false);
  // The messages are checked by arrival index, so all three must arrive in the order they were
  // published.
  ASSERT_TRUE(WaitUntil([&] { return received.Count() == 3; }));
  std::lock_guard<std::mutex> lock(received.Lock);
  EXPECT_EQ(received.Messages[0], std::make_pair(std::string("test/a"), std::string("0.5")));
  EXPECT_EQ(received.Messages[1].second, binary);
  EXPECT_EQ(received.Messages[2].second, "");
}

TEST_F(PahoClient, ThrowingHandlerDoesNotGetTheMessageForEver)
{
  TMosquittoBroker broker;
  broker.Start();
  std::atomic<int> calls{0};
  TPahoMQTTClient subscriber(broker.Uri(), 0, "");
  // Only t/bad throws. calls ending at exactly 2 shows that the thrown-on message is not handed
  // over again and that the next one still arrives.
  subscriber.OnMessageArrived = [&](TPahoMQTTClient&, std::string_view iTopic, std::string_view, bool&) {
    ++calls;
    if (iTopic == "t/bad") throw std::runtime_error("bad payload");
  };
  subscriber.Connect();
  subscriber.Subscribe("t/#", 0);
  ASSERT_EQ(broker.Publish("t/bad", "x"), 0);
  ASSERT_EQ(broker.Publish("t/good", "y"), 0);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(PahoClient, RefusedLoginGivesTheRefusalText)
{
  // A password-mode broker refuses the wrong password with the code 5 text. The same client then
  // connects once Password is the broker's, so a refused Connect leaves the client usable.
  TMosquittoBroker broker(TMosquittoBroker::TMode::Password);
  broker.Start();
  TPahoMQTTClient client(broker.Uri(), 0, "");
  client.Username = "tester";
  client.Password = "wrong";
  try {
    client.Connect();
    FAIL() << "connected with a wrong password";
  } catch (const EMQTTException& e) {
    EXPECT_STREQ(e.what(), "Connection refused: Not authorized");
  }
  client.Password = broker.Password();
  EXPECT_NO_THROW(client.Connect());
}

// A broker of our own that answers each CONNECT with the refusal code its
// protocol level is given (0 accepts) and records the levels it saw.
TEST(PahoClientVersions, ThreeOneOneFirstAndThreeOneOnlyWhereTheBrokerRefusesIt)
{
  // Levels lists the protocol level byte of each CONNECT the peer saw, in order: 4 for 3.1.1, 3
  // for 3.1.
  struct TCase {
    const char* Name;
    int AnswerTo311;  // CONNACK code for a 3.1.1 CONNECT
    int AnswerTo31;
    const char* Error;  // what Connect raises, "" for none
    std::vector<int> Levels;
  };
  // Only refusal code 1 to level 4 makes the client retry at level 3. Code 5 ends after one
  // CONNECT, and code 1 to both levels surfaces as the unacceptable-version text.
  const TCase cases[] = {
      {"3.1.1 accepted", 0, 0, "", {4}},
      {"3.1 only", 1, 0, "", {4, 3}},
      {"log-in refused: one CONNECT", 5, 5, "Connection refused: Not authorized", {4}},
      {"neither version", 1, 1, "Connection refused: Unacceptable protocol version", {4, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeTcpPeer broker;
    std::mutex lock;
    std::vector<int> levels;
    // Called with the bytes received so far. Returning empty while ioPending is kept waits for
    // more bytes, and anything that does not start with the CONNECT byte is dropped. Only a
    // one-byte remaining length is read, which is enough for these short CONNECTs.
    broker.SetByteRule([&](std::string& ioPending) -> std::string {
      // CONNECT: 0x10, one length byte here, protocol name, level.
      if (ioPending.size() < 2 || uint8_t(ioPending[0]) != 0x10) {
        ioPending.clear();
        return {};
      }
      const size_t length = uint8_t(ioPending[1]);
      if (ioPending.size() < 2 + length) return {};
      // The protocol name's length is big-endian in bytes 2 and 3, and the level byte follows the
      // name; with a 4-byte name it sits at index 8.
      const size_t nameLength = size_t(uint8_t(ioPending[2])) << 8 | uint8_t(ioPending[3]);
      const int level = uint8_t(ioPending[4 + nameLength]);
      ioPending.clear();
      std::lock_guard guard(lock);
      levels.push_back(level);
      // Answers with a CONNACK: type 0x20, remaining length 2, flags 0, then the return code
      // chosen by the level seen.
      return std::string{'\x20', '\x02', '\x00', char(level == 4 ? c.AnswerTo311 : c.AnswerTo31)};
    });
    TPahoMQTTClient client("tcp://127.0.0.1:" + std::to_string(broker.Port()), 0, "versions");
    // Bounds how long Connect waits for the peer.
    client.ConnectTimeout = 5;
    std::string error;
    try {
      client.Connect();
    } catch (const EMQTTException& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.Error);
    // Taken again because the peer's thread pushes into levels.
    std::lock_guard guard(lock);
    EXPECT_EQ(levels, c.Levels);
  }
}

// A small publish must leave at once, not wait for the broker to acknowledge
// the one before it (Nagle's algorithm): the client's socket sends at once.
TEST_F(PahoClient, TheSocketToTheBrokerSendsAtOnce)
{
  TMosquittoBroker broker;
  broker.Start();
  TPahoMQTTClient client(broker.Uri(), 0, "");
  client.Connect();
  int sockets = 0;
  // Walks the process's open descriptors and keeps those whose IPv4 peer port is the broker's;
  // entries that are not sockets fail getpeername and are skipped. Exactly one such socket must
  // exist, and it must have TCP_NODELAY set.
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
  EXPECT_EQ(sockets, 1);
}

TEST_F(PahoClient, ConnectionLostIsReportedWhenTheBrokerStops)
{
  TMosquittoBroker broker;
  broker.Start();
  std::atomic<int> lost{0};
  TPahoMQTTClient client(broker.Uri(), 0, "");
  // OnConnectionLost must fire exactly once when the broker stops, even when CheckConnection is
  // polled again, and not at all for the Disconnect asked for later.
  client.OnConnectionLost = [&](TPahoMQTTClient&, const std::string&) { ++lost; };
  client.Connect();
  EXPECT_TRUE(client.CheckConnection());
  broker.Stop();
  EXPECT_TRUE(WaitUntil([&] { return !client.CheckConnection(); }));
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(client.CheckConnection());  // reported once
  EXPECT_EQ(lost.load(), 1);
  EXPECT_FALSE(client.IsConnected());
  // Publishing on a lost connection raises EMQTTException.
  EXPECT_THROW(client.Publish("a", "b", 0, false), EMQTTException);

  // A disconnect asked for is no loss.
  broker.Start();
  client.Connect();
  client.Disconnect(0);
  EXPECT_FALSE(client.CheckConnection());
  EXPECT_EQ(lost.load(), 1);
}

TEST_F(PahoClient, TlsVerifiesTheBrokerCertificateAndName)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  const std::string port = std::to_string(broker.Port());
  {
    // The broker's CA is the trust store and localhost is the name it is reached by, so the
    // handshake must succeed.
    TPahoMQTTClient client("ssl://localhost:" + port, 0, "");
    client.TrustStore = broker.CaFile();
    EXPECT_NO_THROW(client.Connect());
  }
  {
    // The system trust store does not know the test CA.
    TPahoMQTTClient client("ssl://localhost:" + port, 0, "");
    EXPECT_THROW(client.Connect(), EMQTTException);
  }
  {
    // Trusted CA, but a name the certificate was not made for.
    TPahoMQTTClient client("ssl://127.0.0.1:" + port, 0, "");
    client.TrustStore = broker.CaFile();
    // Bounds how long the refused handshake can take.
    client.ConnectTimeout = 2;
    EXPECT_THROW(client.Connect(), EMQTTException);
  }
}

} // namespace

// Clients of other connections come and go (a connection switched off or
// restarted) while one stays connected and busy, the broker going away in
// between: the library's background thread, which serves every client of the
// process, must never find a client freed under it. The staying client gets
// every message published to it meanwhile, and the clients that went leave
// no thread or descriptor behind: the counts after the last round are those
// after the first.
TEST_F(PahoClient, ClientsComeAndGoWhileAnotherStaysConnected)
{
  constexpr size_t cAhead = 100;  // published but not yet received, at most: no broker queue overflows
  size_t threadsAfterFirstRound = 0;
  size_t descriptorsAfterFirstRound = 0;
  // Each round has a fresh broker. The counts taken after round 0 are the baseline, so a leak that
  // grows with each round shows up, while threads the library starts once do not.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TMosquittoBroker broker;
    broker.Start();
    Received received;
    auto stays = Subscriber(broker, received, "busy/+");

    // Numbered messages to the staying client while others come and go.
    std::atomic<bool> publishing{true};
    size_t published = 0;
    std::string publishError;
    // Sends numbered messages to busy/0 to busy/7 until told to stop. The thread records a stall
    // or an exception in publishError instead of throwing it across the thread.
    std::thread publisher([&] {
      try {
        TPahoMQTTClient client(broker.Uri(), 0, "");
        client.Connect();
        for (; publishing.load(); ++published) {
          // Keeps at most cAhead messages in flight; with 100 received, message 200 waits until a
          // 101st arrives, since 100 + 100 > 200 is false.
          if (!WaitUntil([&] { return received.Count() + cAhead > published; })) {
            publishError = "the staying client stopped receiving";
            return;
          }
          client.Publish("busy/" + std::to_string(published % 8), std::to_string(published), 0, false);
        }
        client.Disconnect(1000);  // what was handed over goes out first
      } catch (const std::exception& e) {
        publishError = e.what();
      }
    });
    // Forty short-lived clients each connect, subscribe, publish once at QoS 1 and are destroyed
    // at the end of their iteration, while the staying client keeps receiving.
    for (int i = 0; i < 40; ++i) {
      Received ignored;
      auto passing = Subscriber(broker, ignored, "busy/#");
      passing->Publish("busy/passing/p", std::string(64, 'y'), 1, false);
    }
    publishing = false;
    publisher.join();
    ASSERT_EQ(publishError, "");
    // Every message 0 to published-1 must arrive in order on topic busy/(i % 8), with none lost or
    // reordered.
    ASSERT_TRUE(WaitUntil([&] { return received.Count() >= published; })) << received.Count() << " of " << published;
    {
      std::lock_guard<std::mutex> lock(received.Lock);
      ASSERT_EQ(received.Messages.size(), published);
      for (size_t i = 0; i < published; ++i)
        ASSERT_EQ(received.Messages[i], std::make_pair("busy/" + std::to_string(i % 8), std::to_string(i)));
    }

    // The staying clients lose the broker while more come and go, and it
    // goes on publishing into the void.
    {
      // A second client keeps publishing at QoS 1 from its own thread while the broker stops.
      // Twenty more clients then try the dead address; their failures are expected and swallowed.
      TPahoMQTTClient lostPublisher(broker.Uri(), 0, "");
      lostPublisher.Connect();
      publishing = true;
      std::thread lost([&] {
        for (int i = 0; publishing.load(); ++i) {
          try {
            lostPublisher.Publish("busy/" + std::to_string(i % 8), "x", 1, false);
          } catch (const EMQTTException&) {
            // the broker is gone or going
          }
        }
      });
      broker.Stop();
      for (int i = 0; i < 20; ++i) {
        TPahoMQTTClient passing(broker.Uri(), 0, "");
        try {
          passing.Connect();
        } catch (const EMQTTException&) {
        }
      }
      publishing = false;
      lost.join();
    }
    // The staying subscriber is freed only after its broker has gone, just before the counts are
    // taken.
    stays.reset();

    if (round == 0) {
      threadsAfterFirstRound = ProcessThreadCount();
      descriptorsAfterFirstRound = OpenDescriptorCount();
    } else {
      // Polled rather than read once, so that descriptors and threads released shortly after the
      // frees still count as released.
      EXPECT_TRUE(WaitUntil([&] {
        return ProcessThreadCount() <= threadsAfterFirstRound && OpenDescriptorCount() <= descriptorsAfterFirstRound;
      })) << ProcessThreadCount() << " threads (" << threadsAfterFirstRound << " after the first round), "
          << OpenDescriptorCount() << " descriptors (" << descriptorsAfterFirstRound << ")";
    }
  }
}
