// The admission every listening server shares: total and per-address share,
// the loopback exemption, refusal reports and the pause on descriptor
// shortage; and how peer addresses are written.

#include "Classes/Net/ServerAdmission.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

namespace {

// Collects the text of every line the admission logs and drops the level. The event captures this
// recorder, so each test declares it before the admission that uses it. The lock keeps Lines whole
// if the event is called from more than one thread.
struct TLogRecorder {
  std::mutex Lock;
  std::vector<std::string> Lines;
  TServerLogEvent Event()
  {
    return [this](TLogLevel, const std::string& iText) {
      std::lock_guard guard(Lock);
      Lines.push_back(iText);
    };
  }
};

TEST(ServerAdmission, TotalShareAndLoopbackExemption)
{
  struct Step {
    const char* Address;
    bool Loopback;
    bool Admitted;
  };
  struct Case {
    const char* Name;
    TServerLimits Limits;
    std::vector<Step> Steps;
  };
  const Case cases[] = {
      {"one address stops at its share, others still get in, up to the total",
       {.MaxClients = 5, .MaxClientsPerAddress = 2},
       {{"10.0.0.1", false, true},
        {"10.0.0.1", false, true},
        {"10.0.0.1", false, false},
        {"10.0.0.2", false, true},
        {"10.0.0.2", false, true},
        {"10.0.0.3", false, true},
        {"10.0.0.4", false, false}}},
      {"loopback is exempt from the share, not from the total",
       {.MaxClients = 3, .MaxClientsPerAddress = 1},
       {{"127.0.0.1", true, true}, {"127.0.0.1", true, true}, {"127.0.0.1", true, true}, {"127.0.0.1", true, false}}},
      {"loopback counts as an ordinary host when asked",
       {.MaxClients = 3, .MaxClientsPerAddress = 1, .ShareAppliesToLoopback = true},
       {{"127.0.0.1", true, true}, {"127.0.0.1", true, false}, {"127.0.0.2", true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogRecorder log;
    TServerAdmission admission("Test server", c.Limits, log.Event());
    // Admitted tickets are kept here so their slots stay taken for the steps after them.
    std::vector<TServerAdmission::TTicket> held;
    uint64_t refused = 0;
    for (const Step& step : c.Steps) {
      TServerAdmission::TTicket ticket = admission.Admit({step.Address, step.Loopback});
      // held.size() + refused is the index of the current step, so a failure names which step it
      // was.
      EXPECT_EQ(static_cast<bool>(ticket), step.Admitted) << step.Address << " #" << held.size() + refused;
      if (ticket)
        held.push_back(std::move(ticket));
      else
        ++refused;
    }
    EXPECT_EQ(admission.ClientCount(), held.size());
    EXPECT_EQ(admission.RefusedCount(), refused);
    // Tickets given back free their slots.
    held.clear();
    EXPECT_EQ(admission.ClientCount(), 0u);
    // Each ticket in this loop is a temporary that ends with its statement, so each admitted step
    // is tried again on its own.
    for (const Step& step : c.Steps) {
      if (step.Admitted) {
        EXPECT_TRUE(admission.Admit({step.Address, step.Loopback})) << step.Address;
      }
    }
  }
}

TEST(ServerAdmission, AMovedOrReleasedTicketGivesItsSlotBackOnce)
{
  // With MaxClients 1, whether the single slot is still taken shows directly in whether a second
  // address is admitted.
  TServerAdmission admission("Test server", {.MaxClients = 1, .MaxClientsPerAddress = 1}, {});
  TServerAdmission::TTicket first = admission.Admit({"10.0.0.1", false});
  ASSERT_TRUE(first);
  TServerAdmission::TTicket moved = std::move(first);
  // The moved-to ticket still holds the slot, so a different address is refused.
  EXPECT_FALSE(admission.Admit({"10.0.0.2", false}));
  moved.Release();
  // The second Release of the same ticket and the Release of the moved-from one must give nothing
  // back. If they did, the count would no longer read 0 with exactly one slot freed.
  moved.Release();
  first.Release();
  EXPECT_EQ(admission.ClientCount(), 0u);
  EXPECT_TRUE(admission.Admit({"10.0.0.2", false}));
}

TEST(ServerAdmission, AFloodOfRefusalsIsOneLineWithTheCount)
{
  TLogRecorder log;
  TServerAdmission admission("ECP server", {.MaxClients = 1, .MaxClientsPerAddress = 1}, log.Event());
  TServerAdmission::TTicket held = admission.Admit({"10.0.0.1", false});
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(admission.Admit({"10.0.0.9", false}));
  // A Tick right after the flood adds no line: the 999 later refusals stay counted but unreported.
  admission.Tick();
  EXPECT_EQ(admission.RefusedCount(), 1000u);
  // The first refusal is reported at once; the rest wait for the interval.
  ASSERT_EQ(log.Lines.size(), 1u);
  EXPECT_EQ(log.Lines[0], "ECP server: 1 connection refused (at most 1 clients in all), the last from 10.0.0.9");
}

// A refusal line names the bound that turned the client away, not the
// others: the share with room in all, the total with the address under its
// share, or a bound of the server's own.
TEST(ServerAdmission, RefusalLinesNameTheBoundThatRefused)
{
  struct Case {
    const char* Name;
    std::function<void(TServerAdmission&)> Refuse;
    const char* Line;
  };
  const Case cases[] = {
      {"share", [](TServerAdmission& a) { EXPECT_FALSE(a.Admit({"10.0.0.1", false})); },
       "REST API: 1 connection refused (at most 1 clients per address), the last from 10.0.0.1"},
      {"total", [](TServerAdmission& a) {
         // This ticket holds the second slot only until the lambda returns.
         TServerAdmission::TTicket other = a.Admit({"10.0.0.2", false});
         EXPECT_FALSE(a.Admit({"10.0.0.3", false}));
       },
       "REST API: 1 connection refused (at most 2 clients in all), the last from 10.0.0.3"},
      {"own bound", [](TServerAdmission& a) { a.CountRefusal("10.0.0.4", "at most 128 HTTP connections served at once"); },
       "REST API: 1 connection refused (at most 128 HTTP connections served at once), the last from 10.0.0.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogRecorder log;
    TServerAdmission admission("REST API", {.MaxClients = 2, .MaxClientsPerAddress = 1}, log.Event());
    TServerAdmission::TTicket held = admission.Admit({"10.0.0.1", false});
    c.Refuse(admission);
    EXPECT_EQ(admission.RefusedCount(), 1u);
    EXPECT_EQ(log.Lines, std::vector<std::string>{c.Line});
  }
}

TEST(ServerAdmission, DescriptorShortagePausesAndIsLoggedOncePerBurst)
{
  struct Case {
    int Error;
    bool Pauses;
  };
  // The first four errors read as a descriptor or memory shortage and must pause accepting. The
  // rest must not pause and must not be logged.
  const Case cases[] = {{EMFILE, true},       {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
                        {ECONNABORTED, false}, {EPERM, false}, {EAGAIN, false}, {EPROTO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    TLogRecorder log;
    TServerAdmission admission("REST API", {}, log.Event());
    // A hundred failures in a row are one burst, so a pausing error must still give only one line.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(admission.AcceptFailed(c.Error).count() > 0, c.Pauses);
    EXPECT_EQ(log.Lines.size(), c.Pauses ? 1u : 0u);
  }
  TLogRecorder log;
  TServerAdmission admission("Ember+ provider", {}, log.Event());
  EXPECT_GT(admission.AcceptFailed(EMFILE).count(), 0);
  // A client setup failure within the same burst also pauses, but it adds no second line.
  EXPECT_GT(admission.ClientSetupFailed("eventfd: Too many open files").count(), 0);
  ASSERT_EQ(log.Lines.size(), 1u);
  // The reason is the text for EMFILE, written once with the pause length.
  EXPECT_EQ(log.Lines[0], "Ember+ provider: cannot take new clients: Too many open files; accepting pauses for 250 ms at a time");
}

// Mapped IPv4 addresses (::ffff:a.b.c.d) are written as plain IPv4. Every 127.x.y.z address and
// ::1 count as loopback, including a mapped 127.0.0.1.
TEST(PeerAddress, IPv4PeersAreWrittenAsIPv4)
{
  struct Case {
    const char* Input;
    const char* Text;
    bool Loopback;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", false},      {"127.0.0.1", "127.0.0.1", true},
      {"127.1.2.3", "127.1.2.3", true},       {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:10.1.2.3", "10.1.2.3", false}, {"::1", "::1", true},
      {"2001:db8::5", "2001:db8::5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Input);
    // The storage is zeroed so the port and every field left unset read as 0.
    sockaddr_storage storage{};
    // IPv4 text is tried first; anything that fails that parse must be valid IPv6 text.
    if (inet_pton(AF_INET, c.Input, &reinterpret_cast<sockaddr_in&>(storage).sin_addr) == 1) {
      storage.ss_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.Input, &reinterpret_cast<sockaddr_in6&>(storage).sin6_addr), 1);
      storage.ss_family = AF_INET6;
    }
    const TPeerAddress peer = PeerAddressOf(reinterpret_cast<const sockaddr*>(&storage));
    EXPECT_EQ(peer.Text, c.Text);
    EXPECT_EQ(peer.Loopback, c.Loopback);
  }
}

}  // namespace
