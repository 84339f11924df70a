/*
 * Starts ws-server.js under node with the control link's port as its argument, then reads
 * everything the server reports from the text received on that link. The constructor waits up to
 * 20 seconds for the first complete line, and only a "PORT <n>" line sets fPort, so Port stays 0
 * otherwise. Lines, Count and CountPrefix parse the whole received text again on every call, and
 * ClearLines empties it.
 */
#include "support/WsPeer.h"

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

fs::path PeersFolder()
{
  return fs::path(ORDALINK_TEST_DATA_DIR) / "peers";
}

}  // namespace

bool WsPeerAvailable()
{
  return testutil::NpmPeersAvailable({"ws"});
}

TWsPeer::TWsPeer(const std::string& iCertFile, const std::string& iKeyFile)
{
  std::vector<std::string> argv{"node", (PeersFolder() / "ws-server.js").string(), std::to_string(fControl.Port())};
  if (!iCertFile.empty()) {
    argv.push_back(iCertFile);
    argv.push_back(iKeyFile);
  }
  fNode.Start(argv, fDir / "node.log");
  if (fControl.WaitForReceived("\n", std::chrono::seconds(20))) {
    const std::string received = fControl.Received();
    // stoi stops at the newline: "PORT 41234\n" gives 41234.
    if (received.rfind("PORT ", 0) == 0) fPort = std::stoi(received.substr(5));
  }
}

TWsPeer::~TWsPeer()
{
  fNode.Stop(std::chrono::seconds(2));
}

void TWsPeer::Command(const std::string& iLine)
{
  fControl.Send(iLine + "\n");
}

std::vector<std::string> TWsPeer::Lines() const
{
  std::vector<std::string> lines;
  std::istringstream input(fControl.Received());
  std::string line;
  while (std::getline(input, line))
    if (!input.eof() && line.rfind("PORT ", 0) != 0) lines.push_back(line);
  return lines;
}

bool TWsPeer::WaitForLine(const std::string& iLine, std::chrono::milliseconds iTimeout) const
{
  return testutil::WaitUntil([&] { return Count(iLine) > 0; }, iTimeout);
}

size_t TWsPeer::Count(const std::string& iLine) const
{
  size_t count = 0;
  for (const std::string& line : Lines()) count += line == iLine;
  return count;
}

size_t TWsPeer::CountPrefix(const std::string& iPrefix) const
{
  size_t count = 0;
  for (const std::string& line : Lines()) count += line.rfind(iPrefix, 0) == 0;
  return count;
}
