/*
 * Runs the node SMTP script as a child process whose output goes to a file in a temp folder, and
 * answers every query by rereading that whole file, so results grow as the script writes more
 * lines.
 */
#include "support/SmtpPeer.h"

#include <chrono>
#include <filesystem>
#include <sstream>

using namespace std::chrono_literals;

bool SmtpPeerAvailable()
{
  return testutil::NpmPeersAvailable({"smtp-server", "mailparser"});
}

TSmtpPeer::TSmtpPeer(const std::string& iOptions)
{
  const std::filesystem::path script = std::filesystem::path(ORDALINK_TEST_DATA_DIR) / "peers" / "smtp-server.js";
  fProcess.Start({"node", script.string(), iOptions}, fOutput);
  testutil::WaitUntil([&] { return Port() != 0; }, 20s);
}

int TSmtpPeer::Port() const
{
  // Rescanned on each call; the constructor polls it for up to 20 s until the PORT line has
  // appeared.
  std::istringstream lines(testutil::ReadFile(fOutput));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("PORT ")) return std::stoi(line.substr(5));
  return 0;
}

bool TSmtpPeer::WaitForMails(size_t iCount) const
{
  return testutil::WaitUntil([&] { return Mails().size() >= iCount; }, 20s);
}

std::vector<IPersistentObjectPtr> TSmtpPeer::Lines(std::string_view iPrefix) const
{
  std::vector<IPersistentObjectPtr> result;
  std::istringstream lines(testutil::ReadFile(fOutput));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(iPrefix)) continue;
    const std::string json = line.substr(iPrefix.size());
    // A line with nothing after the prefix gives an empty object, so CONNECT and QUIT lines still
    // count; MAIL lines carry JSON that is parsed.
    result.push_back(json.empty() ? NewPersistentObject() : ParsePersistentStorage(json)->AsObject());
  }
  return result;
}
