// Our engines against node-emberplus over loopback TCP: its EmberClient
// against our provider, our consumer against its EmberServer. Needs the npm
// peers (scripts/peers-setup) and node.
#include "EngineTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"
#include "Protocols/EmberPlus/Codec/EmberPlusProvider.h"

#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace emberplus;
using namespace std::chrono_literals;

namespace {

// Directory holding the node scripts and their npm packages.
const fs::path kPeers = fs::path(ORDALINK_SOURCE_DIR) / "tests" / "peers";

// Writes every byte; one writer at a time (engines send from more than one thread).
void SendAll(int iFd, std::mutex& iLock, std::span<const uint8_t> iBytes)
{
  // The lock is held for the whole loop, so frames sent from different threads never interleave on
  // the socket.
  std::lock_guard guard(iLock);
  size_t done = 0;
  while (done < iBytes.size()) {
    const ssize_t n = send(iFd, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of SIGPIPE; on any
    // error the rest of the buffer is dropped.
    if (n <= 0)
      return;
    done += static_cast<size_t>(n);
  }
}

// Test-only transport: a connected loopback socket read on a thread of its own.
class TSocketPump {
public:
  using TBytes = std::function<void(std::span<const uint8_t>)>;

  // fThread is the last member declared, so fFd, fOnBytes and fStop are already built when Run
  // starts on the new thread; it must stay last.
  TSocketPump(int iFd, TBytes iOnBytes) : fFd(iFd), fOnBytes(std::move(iOnBytes)), fThread([this] { Run(); }) {}
  ~TSocketPump()
  {
    // Run checks fStop at least once per 20 ms poll timeout, so the join returns soon; the socket
    // is closed only after the thread can no longer read it.
    fStop = true;
    fThread.join();
    close(fFd);
  }

  // Returns a copy taken under the lock, because the reader thread may append at any time.
  std::vector<std::string> Errors()
  {
    std::lock_guard guard(fErrorLock);
    return fErrors;
  }

private:
  void Run()
  {
    // Each recv chunk is handed on as it comes, so the callback sees arbitrary splits of the
    // stream and the engine must rebuild frames itself.
    std::vector<uint8_t> buffer(4096);
    while (!fStop) {
      pollfd p{fFd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0)
        continue;
      const ssize_t n = recv(fFd, buffer.data(), buffer.size(), 0);
      // Zero means the peer closed the connection; the thread then ends without waiting for fStop.
      if (n <= 0)
        return;
      // An exception thrown on this thread would otherwise end the process, so it is recorded and
      // reading goes on.
      try {
        fOnBytes(std::span(buffer.data(), static_cast<size_t>(n)));
      } catch (const std::exception& e) {
        std::lock_guard guard(fErrorLock);
        fErrors.push_back(e.what());
      }
    }
  }

  int fFd;
  TBytes fOnBytes;
  std::atomic<bool> fStop{false};
  std::mutex fErrorLock;
  std::vector<std::string> fErrors;
  std::thread fThread;
};

// Port 0 lets the kernel pick a free port; both fields are stored in network byte order.
sockaddr_in Loopback(int port)
{
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

class EmberEnginesPeer : public ::testing::Test {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(testutil::NpmPeersAvailable({"node-emberplus"}), "node with the npm package node-emberplus in tests/peers (scripts/peers-setup)");
  }

  void StartNode(const std::string& iMode, int iPort)
  {
    // The script is given a mode and a port; everything it prints goes to fOutput, which NodeLines
    // reads.
    fNode.Start({"node", (kPeers / "ember-engines.js").string(), iMode, std::to_string(iPort)}, fOutput);
  }

  // The JSON lines node printed so far.
  std::vector<nlohmann::json> NodeLines()
  {
    std::vector<nlohmann::json> lines;
    // A missing file counts as no output; lines that are not valid JSON are skipped rather than
    // thrown on.
    std::istringstream in(fs::exists(fOutput) ? testutil::ReadFile(fOutput) : std::string());
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded())
        lines.push_back(j);
    return lines;
  }

  bool NodePrinted(const std::string& iKey)
  {
    for (const auto& j : NodeLines())
      if (j.contains(iKey))
        return true;
    return false;
  }

  // Returns the key's value from the first line that has it, or JSON null if none does.
  nlohmann::json NodeValue(const std::string& iKey)
  {
    for (const auto& j : NodeLines())
      if (j.contains(iKey))
        return j[iKey];
    return nullptr;
  }

  testutil::TTempDir fDir{"ordalink-ember-engines"};
  std::string fOutput = fDir / "node.txt";
  testutil::TChildProcess fNode;
};

TEST_F(EmberEnginesPeer, TheirClientAgainstOurProvider)
{
  // The listener binds port 0, then getsockname reads back the port the kernel chose, which node
  // is told to connect to.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  auto address = Loopback(0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  TEmberPlusProvider provider;
  provider.DeclareParameterWithValue("Studio/Gain", "Gain", TGlowTreeValue::NewInteger(-6), GlowAccess_ReadWrite);
  provider.DeclareParameterWithValue("Studio/Meter", "", TGlowTreeValue::NewInteger(0), GlowAccess_Read);
  provider.DeclareParameterWithValue("Studio/Name", "", TGlowTreeValue::NewString("Grüße"), GlowAccess_Read);
  // Studio/Empty is created after the three parameters, so it gets number 3 (path 0.3).
  provider.LockTree().FindOrCreateNode("Studio/Empty");
  provider.UnlockTree();
  // The owner stores every write as an integer and sets Meter to that value plus one, so node
  // writing 42 to Gain should read Meter as 43.
  provider.OnParameterValueReceived = [](TEmberPlusProvider& p, TGlowTreeParameter* par, const TGlowTreeValue& v) {
    const auto value = v.ToType(GlowParameterType_Integer);
    p.SetParameterValue(par->IdentifierPath(), value, false);
    p.SetParameterValue("Studio/Meter", TGlowTreeValue::NewInteger(value.IntegerValue + 1), false);
  };

  StartNode("client", ntohs(address.sin_port));
  pollfd p{listener, POLLIN, 0};
  // Waits up to 20 s for node to connect; on failure the node output is shown.
  ASSERT_EQ(poll(&p, 1, 20'000), 1) << testutil::ReadFile(fOutput);
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // Only one connection is expected, so the listener is closed as soon as it is accepted.
  close(listener);
  ASSERT_GE(fd, 0);

  int handle = 0;
  std::mutex writeLock;
  provider.OnClientSendBytes = [&](TEmberPlusProvider&, void*, const std::vector<uint8_t>& b) {
    SendAll(fd, writeLock, b);
  };
  // The client is added before the pump starts reading, so the first bytes node sends find a known
  // handle.
  provider.AddClient(&handle);
  auto pump =
    std::make_unique<TSocketPump>(fd, [&](std::span<const uint8_t> b) { provider.ClientDataReceived(&handle, b); });

  // Node exits by itself once its script is done; exit code 0 within 30 s means its steps
  // succeeded.
  EXPECT_EQ(fNode.Wait(30s), 0) << testutil::ReadFile(fOutput);
  const auto tree = NodeValue("tree");
  std::map<std::string, nlohmann::json> byPath;
  for (const auto& e : tree)
    byPath[e["path"].get<std::string>()] = e;
  // Five elements: the Studio node at 0 and its children Gain, Meter, Name and Empty at 0.0 to
  // 0.3, numbered in creation order.
  ASSERT_EQ(byPath.size(), 5u) << tree.dump();
  EXPECT_EQ(byPath["0"]["identifier"], "Studio");
  EXPECT_EQ(byPath["0.0"]["value"], -6);
  EXPECT_EQ(byPath["0.2"]["value"], "Grüße");
  EXPECT_EQ(byPath["0.3"]["identifier"], "Empty");
  EXPECT_EQ(NodeValue("gain"), 42);
  EXPECT_EQ(NodeValue("meter"), 43);
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(pump->Errors().empty()) << pump->Errors().front();
  // Stops the reader thread and closes the socket while provider and handle, which its callback
  // uses, still exist.
  pump.reset();
}

TEST_F(EmberEnginesPeer, OurConsumerAgainstTheirServer)
{
  const int port = testutil::FreeTcpPort();
  StartNode("server", port);
  // Also stops waiting if node exits, so a node that fails to start is reported at once instead of
  // after 20 s.
  ASSERT_TRUE(testutil::WaitUntil([&] { return NodePrinted("listening") || !fNode.Running(); }, 20s));
  ASSERT_TRUE(NodePrinted("listening")) << testutil::ReadFile(fOutput);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = Loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TEmberPlusConsumer consumer;
  std::vector<std::string> handlerErrors;
  // Atomic because the callback runs on the pump thread while the test thread polls it.
  std::atomic<int> changedTarget{-1};
  std::mutex writeLock;
  consumer.OnSendBytes = [&](TEmberPlusConsumer&, const std::vector<uint8_t>& b) { SendAll(fd, writeLock, b); };
  consumer.OnDataReceivedException = [&](TEmberPlusConsumer&, const std::string& h, const std::exception& e) {
    handlerErrors.push_back(h + ": " + e.what());
  };
  consumer.OnMatrixConnectionChanged = [&](TEmberPlusConsumer&, TGlowTreeMatrix*, int32_t target) {
    changedTarget = target;
  };
  auto pump = std::make_unique<TSocketPump>(fd, [&](std::span<const uint8_t> b) { consumer.DataReceived(b); });
  consumer.EnumerateRoot();

  auto inTree = [&](const std::function<bool(TGlowTree&)>& check) {
    auto& tree = consumer.LockTree();
    const bool ok = check(tree);
    consumer.UnlockTree();
    return ok;
  };
  auto gainIs = [&](int64_t v) {
    return inTree([&](TGlowTree& t) {
      TGlowTreeElement* e = nullptr;
      return t.TryFindElementByIdentifierPath("Studio/gain", e) && e->AsParameter() &&
             e->AsParameter()->Value().IntegerValue == v;
    });
  };
  // Returns no sources while the matrix has not yet arrived in the tree.
  auto sourcesOf = [&](int32_t target) {
    std::vector<int32_t> sources;
    inTree([&](TGlowTree& t) {
      TGlowTreeElement* e = nullptr;
      if (t.TryFindElementByIdentifierPath("Studio/router", e) && e->AsMatrix())
        sources = e->AsMatrix()->GetSourcesOfTarget(target);
      return true;
    });
    return sources;
  };

  // Waits until enumeration has brought in gain at -10 and the router with source 5 on target 0,
  // values the node server starts with.
  ASSERT_TRUE(testutil::WaitUntil([&] { return gainIs(-10) && sourcesOf(0) == std::vector<int32_t>{5}; }))
    << testutil::ReadFile(fOutput);
  EXPECT_TRUE(inTree([](TGlowTree& t) {
    TGlowTreeElement* e = nullptr;
    return t.TryFindElementByIdentifierPath("Studio/name", e) && e->AsParameter()->Value().StringValue == "Grüße";
  }));
  TGlowPath matrixPath;
  inTree([&](TGlowTree& t) {
    TGlowTreeElement* e = nullptr;
    t.TryFindElementByIdentifierPath("Studio/router", e);
    matrixPath = e->Path();
    EXPECT_EQ(e->AsMatrix()->TargetCount(), 4);
    return true;
  });

  // The text "7" is expected to arrive as the integer 7, both in node's report and in our tree.
  consumer.SendParameterValueByIdentifierPath("Studio/gain", TGlowTreeValue::NewString("7"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return NodePrinted("valueChange") && gainIs(7); }))
    << testutil::ReadFile(fOutput);

  // One Connect operation: target 1 gets source 3.
  const std::vector<TEmberPlusMatrixConnection> connect{{1, {3}, GlowConnectionOperation_Connect}};
  consumer.SendMatrixConnections(matrixPath, connect);
  // Passes only when the change callback has named target 1 and the tree shows source 3 on it.
  EXPECT_TRUE(testutil::WaitUntil([&] { return changedTarget == 1 && sourcesOf(1) == std::vector<int32_t>{3}; }))
    << testutil::ReadFile(fOutput);

  EXPECT_TRUE(pump->Errors().empty()) << pump->Errors().front();
  pump.reset();
  // Checked after the pump is gone, so the reader thread can no longer add to handlerErrors.
  EXPECT_TRUE(handlerErrors.empty()) << handlerErrors.front();
  fNode.Stop();
}

// A 2 MB string value both ways: our provider to their client, their server
// to our consumer.
TEST_F(EmberEnginesPeer, TwoMegabyteStringBothWays)
{
  // A 2 000 000-byte string is used in both directions.
  const std::string big(2'000'000, 'x');
  {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    TEmberPlusProvider provider;
    provider.DeclareParameterWithValue("Studio/Big", "", TGlowTreeValue::NewString(big), GlowAccess_Read);
    fNode.Start({"node", (kPeers / "ember-connections.js").string(), "walk", std::to_string(ntohs(address.sin_port))},
                fOutput);
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20'000), 1) << testutil::ReadFile(fOutput);
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    int handle = 0;
    std::mutex writeLock;
    provider.OnClientSendBytes = [&](TEmberPlusProvider&, void*, const std::vector<uint8_t>& b) {
      SendAll(fd, writeLock, b);
    };
    provider.AddClient(&handle);
    auto pump =
      std::make_unique<TSocketPump>(fd, [&](std::span<const uint8_t> b) { provider.ClientDataReceived(&handle, b); });
    ASSERT_EQ(fNode.Wait(60s), 0) << testutil::ReadFile(fOutput).substr(0, 2000);
    const auto tree = NodeValue("tree");
    // Two entries: the Studio node and the Big parameter, whose value must arrive at full length.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree[1]["value"].get<std::string>().size(), big.size());
    pump.reset();
  }
  // Removes the first node's output so the second run's NodeLines do not see its lines.
  std::filesystem::remove(fOutput);

  const int port = testutil::FreeTcpPort();
  // In serve mode the script is given the port and the string length to serve.
  fNode.Start({"node", (kPeers / "ember-connections.js").string(), "serve", std::to_string(port),
               std::to_string(big.size())},
              fOutput);
  ASSERT_TRUE(testutil::WaitUntil([&] { return NodePrinted("listening"); }, 20s)) << testutil::ReadFile(fOutput);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = Loopback(port);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  TEmberPlusConsumer consumer;
  std::mutex writeLock;
  consumer.OnSendBytes = [&](TEmberPlusConsumer&, const std::vector<uint8_t>& b) { SendAll(fd, writeLock, b); };
  // Only the Studio node is walked; other nodes are not enumerated.
  consumer.OnEnumerateNode = [](TEmberPlusConsumer&, TGlowTreeNode* n, bool& walk) { walk = n->IdentifierPath() == "Studio"; };
  auto pump = std::make_unique<TSocketPump>(fd, [&](std::span<const uint8_t> b) { consumer.DataReceived(b); });
  consumer.EnumerateRoot();
  auto nameLength = [&] {
    auto& tree = consumer.LockTree();
    TGlowTreeElement* e = nullptr;
    // Stays 0 until the parameter and its value have arrived.
    const size_t n = tree.TryFindElementByIdentifierPath("Studio/name", e) && e->AsParameter()
                       ? e->AsParameter()->Value().StringValue.size()
                       : 0;
    consumer.UnlockTree();
    return n;
  };
  EXPECT_TRUE(testutil::WaitUntil([&] { return nameLength() == big.size(); }, 30s)) << nameLength();
  TGlowPath path;
  {
    auto& tree = consumer.LockTree();
    TGlowTreeElement* e = nullptr;
    ASSERT_TRUE(tree.TryFindElementByIdentifierPath("Studio/name", e));
    path = e->Path();
    consumer.UnlockTree();
  }
  // A string of 'y' of the same length goes back to the server by path.
  consumer.SendParameterValue(path, TGlowTreeValue::NewString(std::string(big.size(), 'y')));
  EXPECT_TRUE(testutil::WaitUntil([&] {
    for (const auto& j : NodeLines())
      if (j.contains("valueChange") && j["value"].is_object() && j["value"]["length"] == big.size())
        return true;
    return false;
  }, 30s));
  EXPECT_TRUE(pump->Errors().empty()) << pump->Errors().front();
  pump.reset();
  fNode.Stop();
}

}  // namespace
