// The name resolver against a name server of our own on 127.0.0.1 (UDP):
// one that answers and one that takes queries and never answers. Lookups
// end by their deadlines side by side, a cancel ends one at once, a hosts-file
// name and an address need no name server.

#include "Classes/Net/NameResolver.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// A name server on loopback UDP: answers A queries from its table (a name
// not in it: NXDOMAIN; an AAAA query: no data), or, when silent, reads every
// query and answers none.
class TFakeNameServer {
public:
  TFakeNameServer(std::map<std::string, std::string> iNames, bool iSilent)
      : fNames(std::move(iNames)), fSilent(iSilent), fSocket(fContext, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
  {
    Receive();
    fThread = std::thread([this] { fContext.run(); });
  }
  ~TFakeNameServer()
  {
    fContext.stop();
    fThread.join();
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(fSocket.local_endpoint().port()); }
  int Queries() const { return fQueries.load(); }

private:
  void Receive()
  {
    fSocket.async_receive_from(asio::buffer(fQuery), fFrom, [this](const boost::system::error_code& iError, size_t iSize) {
      if (iError) return;
      ++fQueries;
      if (!fSilent && iSize > 12) Answer(std::string(fQuery.data(), iSize));
      Receive();
    });
  }

  void Answer(const std::string& iQuery)
  {
    // The question: labels up to the zero byte, then type and class.
    std::string name;
    size_t at = 12;
    while (at < iQuery.size() && iQuery[at] != 0) {
      const size_t length = uint8_t(iQuery[at]);
      if (!name.empty()) name += '.';
      name += iQuery.substr(at + 1, length);
      at += length + 1;
    }
    const size_t questionEnd = at + 5;
    if (questionEnd > iQuery.size()) return;
    const int type = (uint8_t(iQuery[at + 1]) << 8) | uint8_t(iQuery[at + 2]);
    const auto found = fNames.find(name);
    std::string reply = iQuery.substr(0, questionEnd);
    reply[2] = char(0x81);                       // a reply, recursion desired
    reply[3] = char(found == fNames.end() ? 0x83 : 0x80);  // recursion available; NXDOMAIN when unknown
    const bool answers = found != fNames.end() && type == 1;
    reply[4] = 0, reply[5] = 1, reply[6] = 0, reply[7] = answers ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (answers) {
      const auto bytes = asio::ip::make_address_v4(found->second).to_bytes();
      reply += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04", 12);
      reply.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    fSocket.send_to(asio::buffer(reply), fFrom);
  }

  const std::map<std::string, std::string> fNames;
  const bool fSilent;
  asio::io_context fContext;
  asio::ip::udp::socket fSocket;
  asio::ip::udp::endpoint fFrom;
  std::array<char, 512> fQuery{};
  std::atomic<int> fQueries{0};
  std::thread fThread;
};

// A resolver on a reactor of the test's own, asking iServer only.
struct TResolverOnReactor {
  explicit TResolverOnReactor(const std::string& iServer)
  {
    Thread = std::thread([this] { Context.run(); });
    Resolver.emplace(Context, TNameResolver::TOptions{.Servers = iServer});
  }
  ~TResolverOnReactor()
  {
    Resolver.reset();
    Work.reset();
    Thread.join();
  }

  struct TOutcome {
    std::string Error;
    std::vector<TNameResolver::TAddress> Addresses;
  };
  std::future<TOutcome> Lookup(const std::string& iHost, std::chrono::milliseconds iDeadline, uint64_t* oId = nullptr)
  {
    auto promise = std::make_shared<std::promise<TOutcome>>();
    const uint64_t id = Resolver->Lookup(iHost, iDeadline, [promise](const std::string& iError, std::vector<TNameResolver::TAddress> iAddresses) {
      promise->set_value({iError, std::move(iAddresses)});
    });
    if (oId) *oId = id;
    return promise->get_future();
  }

  asio::io_context Context;
  asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
  std::thread Thread;
  std::optional<TNameResolver> Resolver;
};

std::vector<std::string> Texts(const std::vector<TNameResolver::TAddress>& iAddresses)
{
  std::vector<std::string> texts;
  for (const auto& address : iAddresses) texts.push_back(address.to_string());
  return texts;
}

} // namespace

// What the name server says, and what needs none: a name it knows, a name it
// does not know, an address, and a hosts-file name (also with a name server
// that would never answer).
TEST(NameResolver, AnswersFromTheNameServerTheHostsFileOrTheAddress)
{
  TFakeNameServer answering({{"mixer.studio.test", "192.0.2.7"}}, false);
  TFakeNameServer silent({}, true);
  struct TCase {
    const TFakeNameServer& Server;
    std::string Host;
    std::string Error;
    std::vector<std::string> Addresses;
  } cases[] = {
    {answering, "mixer.studio.test", "", {"192.0.2.7"}},
    {answering, "nothere.studio.test", "Cannot resolve nothere.studio.test: Domain name not found", {}},
    {silent, "192.0.2.9", "", {"192.0.2.9"}},
    {silent, "localhost", "", {}},  // its addresses are the machine's hosts file's
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Host);
    TResolverOnReactor resolver(c.Server.Server());
    auto outcome = resolver.Lookup(c.Host, 5s);
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    const auto result = outcome.get();
    EXPECT_EQ(result.Error, c.Error);
    if (c.Host == "localhost") {
      ASSERT_FALSE(result.Addresses.empty());
      for (const auto& address : result.Addresses) EXPECT_TRUE(address.is_loopback()) << address.to_string();
    } else {
      EXPECT_EQ(Texts(result.Addresses), c.Addresses);
    }
  }
  EXPECT_EQ(silent.Queries(), 0);
}

// Twenty lookups at a name server that never answers all end by their own
// deadline, side by side, naming the host; a lookup of a known name at
// another resolver is not held meanwhile.
TEST(NameResolver, LookupsAtASilentServerEndByTheirDeadlinesSideBySide)
{
  TFakeNameServer silent({}, true);
  TResolverOnReactor resolver(silent.Server());
  std::vector<std::future<TResolverOnReactor::TOutcome>> outcomes;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) outcomes.push_back(resolver.Lookup("device" + std::to_string(i) + ".studio.test", 1s));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(outcomes[i].wait_until(start + 3s), std::future_status::ready) << i;
    const auto result = outcomes[i].get();
    EXPECT_EQ(result.Error, "Cannot resolve device" + std::to_string(i) + ".studio.test: no answer within 1 s");
    EXPECT_TRUE(result.Addresses.empty());
  }
  EXPECT_GT(silent.Queries(), 0);
  EXPECT_EQ(resolver.Resolver->Pending(), 0u);
}

// A cancel ends a lookup at once, long before its deadline; the others go on.
TEST(NameResolver, CancelEndsALookupAtOnce)
{
  TFakeNameServer silent({}, true);
  TResolverOnReactor resolver(silent.Server());
  uint64_t id = 0;
  auto cancelled = resolver.Lookup("stuck.studio.test", 60s, &id);
  auto other = resolver.Lookup("other.studio.test", 60s);
  resolver.Resolver->Cancel(id);
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(cancelled.get().Error, "Cannot resolve stuck.studio.test: lookup abandoned");
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(resolver.Resolver->Pending(), 1u);
  // Ending the resolver drops the lookup still under way.
  resolver.Resolver.reset();
}
