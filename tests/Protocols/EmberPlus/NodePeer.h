// node-emberplus (tests/peers/ember-connections.js) as the far end of the
// Ember+ connection types: started as a child process, its JSON output lines
// read back. Needs the npm peers (scripts/peers-setup) and node.
#pragma once

#include "support/TestUtil.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

class TEmberNodePeer {
public:
  static std::filesystem::path Peers() { return std::filesystem::path(ORDALINK_SOURCE_DIR) / "tests" / "peers"; }
  static bool Installed() { return testutil::NpmPeersAvailable({"node-emberplus"}); }

  void Start(const std::vector<std::string>& iArguments, const std::vector<std::string>& iEnvironment = {})
  {
    std::vector<std::string> argv{"node", (Peers() / "ember-connections.js").string()};
    argv.insert(argv.end(), iArguments.begin(), iArguments.end());
    fNode.Start(argv, fOutput, iEnvironment);
  }
  int Wait(std::chrono::milliseconds iTimeout) { return fNode.Wait(iTimeout); }
  void Stop() { fNode.Stop(); }

  std::vector<nlohmann::json> Lines() const
  {
    std::vector<nlohmann::json> lines;
    std::istringstream in(std::filesystem::exists(fOutput) ? testutil::ReadFile(fOutput) : std::string());
    for (std::string line; std::getline(in, line);)
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded())
        lines.push_back(j);
    return lines;
  }
  // The value of the first line with the key (null when none yet).
  nlohmann::json Value(const std::string& iKey) const
  {
    for (const auto& j : Lines())
      if (j.contains(iKey))
        return j[iKey];
    return nullptr;
  }
  bool Printed(const std::string& iKey) const { return !Value(iKey).is_null(); }
  std::string Output() const { return std::filesystem::exists(fOutput) ? testutil::ReadFile(fOutput) : ""; }

private:
  testutil::TTempDir fDir{"ordalink-ember-node"};
  std::string fOutput = fDir / "node.txt";
  testutil::TChildProcess fNode;
};
