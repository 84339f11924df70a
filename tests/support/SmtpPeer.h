#pragma once
// An SMTP server for the e-mail tests: the npm smtp-server in tests/peers
// (smtp-server.js) on a free port of 127.0.0.1, with the options of one run
// (JSON, see the script): plain, STARTTLS, TLS, silent or dribbling. What it
// reports arrives as lines: "CONNECT" per connection, "QUIT" per QUIT it is
// told, "MAIL <json>" per delivered mail (envelope, session, parsed message).

#include "Classes/Storage/PersistentStorage.h"
#include "support/TestUtil.h"

#include <string>
#include <string_view>
#include <vector>

// Whether node and the packages smtp-server and mailparser are installed (scripts/peers-setup).
bool SmtpPeerAvailable();

class TSmtpPeer {
public:
  explicit TSmtpPeer(const std::string& iOptions);
  // 0 when the server did not come up.
  int Port() const;
  std::vector<IPersistentObjectPtr> Mails() const { return Lines("MAIL "); }
  size_t Connects() const { return Lines("CONNECT").size(); }
  size_t Quits() const { return Lines("QUIT").size(); }
  bool WaitForMails(size_t iCount) const;
  std::string Output() const { return testutil::ReadFile(fOutput); }

private:
  std::vector<IPersistentObjectPtr> Lines(std::string_view iPrefix) const;

  testutil::TTempDir fDir{"ordalink-smtp-peer"};
  std::string fOutput = fDir / "out.txt";
  testutil::TChildProcess fProcess;
};
