// Cross-check with node-emberplus: our bytes through its decoder, its bytes
// through ours. Needs the npm peers (scripts/peers-setup) and node.
#include "EmberTestUtil.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

// The POSIX environment block, handed to posix_spawnp so the node child runs with this process's
// own environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace emberplus;
using embertest::Recorder;
using Lines = std::vector<std::string>;

namespace {

// Folder that holds the npm peers and the cross-check script; ORDALINK_SOURCE_DIR comes from the
// build, so the path does not depend on the working directory.
const fs::path kPeers = fs::path(ORDALINK_SOURCE_DIR) / "tests" / "peers";

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadText(const fs::path& p)
{
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a fresh temporary directory for the files exchanged with node, and the directory
// is removed again in TearDown.
class EmberPeer : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The test cannot run without node and the node-emberplus package under tests/peers; the
    // message names the setup script.
    ORDALINK_REQUIRE(testutil::NpmPeersAvailable({"node-emberplus"}), "node with the npm package node-emberplus in tests/peers (scripts/peers-setup)");
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's writable buffer is
    // passed; on success the pattern holds the new directory's name.
    std::string pattern = (fs::temp_directory_path() / "ordalink-ember-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    fDir = pattern;
  }

  void TearDown() override
  {
    // fDir stays empty when mkdtemp failed, so there is nothing to remove.
    if (!fDir.empty()) {
      // The error_code overload keeps a failed cleanup from throwing out of TearDown.
      std::error_code ec;
      fs::remove_all(fDir, ec);
    }
  }

  // Runs the cross-check script with an argument vector; returns its stdout.
  std::string RunScript(const std::vector<std::string>& args)
  {
    // The result is "node <script> <args...>"; the script picks its mode from the first of args.
    std::vector<std::string> argv = {"node", (kPeers / "ember-crosscheck.js").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // posix_spawnp needs a null-terminated array of char*; the pointers come from argv's strings,
    // which must outlive the call.
    std::vector<char*> cargv;
    for (auto& a : argv)
      cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const auto outPath = fDir / "stdout.txt";
    const auto errPath = fDir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout and stderr go to files in the test directory; O_TRUNC makes each run
    // start empty, so a call never sees an earlier run's output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // posix_spawnp searches PATH for node and returns an error number instead of setting errno,
    // hence strerror(rc).
    const int rc = posix_spawnp(&pid, "node", &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A start failure is recorded without stopping the test, and the empty text returned makes the
    // caller's parse or decode come out wrong as well.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start node: " << strerror(rc);
      return {};
    }
    int status = 0;
    // Retries when a signal interrupts the wait, so status always belongs to the finished child.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A non-zero exit or a death by signal fails the check with the script's stderr attached; the
    // stdout is still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(errPath);
    return ReadText(outPath);
  }

  // Our bytes through node-emberplus: the events it decoded.
  nlohmann::json TheirDecoding(const std::vector<uint8_t>& bytes)
  {
    // Our bytes go to a file, and the script's "decode" mode prints node-emberplus's events as
    // JSON.
    const auto file = fDir / "ours.bin";
    // The ofstream is a temporary, so it is closed and flushed at the end of this statement,
    // before node opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    const auto text = RunScript({"decode", file.string()});
    // With allow_exceptions false, output that is not JSON gives a discarded json value instead of
    // throwing.
    return nlohmann::json::parse(text, nullptr, false);
  }

  // node-emberplus's bytes for a case through our reader.
  Recorder OurDecoding(const std::string& name)
  {
    // The script's "encode" mode writes node-emberplus's bytes for the named case to this file.
    const auto file = fDir / (name + ".bin");
    RunScript({"encode", name, file.string()});
    const auto text = ReadText(file);
    Recorder r;
    r.Feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Any error our reader reports fails the test, and only the first message is shown.
    EXPECT_TRUE(r.Errors.empty()) << name << ": " << (r.Errors.empty() ? "" : r.Errors.front());
    return r;
  }

  // Temporary directory for this test; it stays empty if SetUp could not create it.
  fs::path fDir;
};

// Builds a value that has only its type set; the caller then fills the member that matches the
// type.
GlowValue Value(EGlowParameterType type)
{
  GlowValue v;
  v.Type = type;
  return v;
}

// Both keep-alives in one buffer must decode on their side as two events, in order.
TEST_F(EmberPeer, KeepAlivesBothWays)
{
  auto bytes = s101::KeepAliveRequest();
  const auto response = s101::KeepAliveResponse();
  bytes.insert(bytes.end(), response.begin(), response.end());
  EXPECT_EQ(TheirDecoding(bytes), nlohmann::json::parse(R"([{"kind":"keepAliveReq"},{"kind":"keepAliveResp"}])"));

  // Their keep-alive case reaches our reader as two non-Glow packages whose contents equal those
  // of our own KeepAliveRequest and KeepAliveResponse.
  EXPECT_EQ(OurDecoding("keepalive").Log, (Lines{"other 00 0E 01 01", "other 00 0E 02 01"}));
}

TEST_F(EmberPeer, GetDirectoryBothWays)
{
  GlowOutput out;
  out.BeginPackage();
  // The empty path addresses the root, so their decoder reports the command with path "".
  out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, 0}, {});
  auto bytes = out.FinishPackage();
  out.BeginPackage();
  const int32_t path[] = {1, 2};
  // A command at path 1.2; their decoder reports it as a node at 1.2 followed by the command at
  // the same path.
  out.WriteQualifiedCommand(GlowCommand{kGlowCommandGetDirectory, 0}, path);
  const auto nodeRequest = out.FinishPackage();
  bytes.insert(bytes.end(), nodeRequest.begin(), nodeRequest.end());

  const auto events = TheirDecoding(bytes);
  ASSERT_EQ(events.size(), 2u) << events.dump();
  const auto& root = events[0]["elements"];
  ASSERT_EQ(root.size(), 1u) << events.dump();
  EXPECT_EQ(root[0]["kind"], "command");
  EXPECT_EQ(root[0]["path"], "");
  // 32 is the number that kGlowCommandGetDirectory carries, as both directions here show.
  EXPECT_EQ(root[0]["number"], 32);
  const auto& node = events[1]["elements"];
  ASSERT_EQ(node.size(), 2u) << events.dump();
  EXPECT_EQ(node[0]["kind"], "node");
  EXPECT_EQ(node[0]["path"], "1.2");
  EXPECT_EQ(node[1]["kind"], "command");
  EXPECT_EQ(node[1]["path"], "1.2");
  EXPECT_EQ(node[1]["number"], 32);

  // node-emberplus asks for "all" fields (-1).
  EXPECT_EQ(OurDecoding("getdir-root").Log, Lines{"command 32 at '' mask=0xffffffff"});
  // The node line has flags 0x0 and an empty identifier, so the node around their command carries
  // nothing but its path.
  EXPECT_EQ(OurDecoding("getdir-node").Log, (Lines{"node 1.2 f=0x0 id=", "command 32 at '1.2' mask=0xffffffff"}));
}

TEST_F(EmberPeer, NestedTreeWithEveryParameterTypeOursToTheirs)
{
  GlowOutput out;
  out.BeginPackage();
  const int32_t mixerPath[] = {1};
  const int32_t channelPath[] = {1, 2};
  // The mixer is written with all of its fields and the channel with its identifier only, so the
  // expected JSON has no description for the channel.
  out.WriteQualifiedNode(GlowNode{"Mixer", "Main mixer", false, true}, GlowField::All, mixerPath);
  out.WriteQualifiedNode(GlowNode{"Channel 1", "", false, true}, GlowField::Identifier, channelPath);

  // One parameter for each type; index i becomes the last path number, giving 1.2.0 through 1.2.6.
  std::vector<GlowParameter> params(7);
  params[0].Value = Value(GlowParameterType_Integer);
  params[0].Value.Integer = -1500;
  params[0].Minimum = {GlowParameterType_Integer, -9000, 0};
  params[0].Maximum = {GlowParameterType_Integer, 1200, 0};
  params[0].Factor = 100;
  params[0].Access = GlowAccess_ReadWrite;
  params[0].Format = "%.2f dB";
  params[1].Value = Value(GlowParameterType_Real);
  params[1].Value.Real = 1.5;
  params[2].Value = Value(GlowParameterType_String);
  // A non-ASCII string checks that UTF-8 text reaches the peer unchanged.
  params[2].Value.String = "Grüße";
  params[3].Value = Value(GlowParameterType_Boolean);
  params[3].Value.Boolean = true;
  params[4].Value = Value(GlowParameterType_Trigger);  // announced by its type alone
  params[5].Value = Value(GlowParameterType_Enum);
  params[5].Value.Integer = 2;
  params[5].Enumeration = "off\non\nauto";
  params[6].Value = Value(GlowParameterType_Octets);
  // The octets include FE and FF, bytes that S101 framing must escape and restore.
  params[6].Value.Octets = {0x00, 0xFE, 0xFF};
  const char* names[] = {"gain", "level", "name", "mute", "fire", "mode", "blob"};
  for (int32_t i = 0; i < 7; ++i) {
    auto& p = params[static_cast<size_t>(i)];
    p.Identifier = names[i];
    // The Type field is set from the value's type, so type and value agree wherever both are
    // written.
    p.Type = p.Value.Type;
    // Every parameter sends identifier, value and type. Gain adds range, factor, access and
    // format; fire drops its value; mode adds its enumeration. Fields held but left out of the
    // mask stay off the wire.
    GlowFieldFlags mask = GlowField::Identifier | GlowField::Value | GlowField::Type;
    if (i == 0)
      mask |= GlowField::Minimum | GlowField::Maximum | GlowField::Factor | GlowField::Access | GlowField::Format;
    if (i == 4)
      mask &= ~GlowField::Value;
    if (i == 5)
      mask |= GlowField::Enumeration;
    const int32_t path[] = {1, 2, i};
    out.WriteQualifiedParameter(p, mask, path);
  }
  const auto events = TheirDecoding(out.FinishPackage());
  // (node-emberplus fills in isOnline true for a node that does not say.)
  const auto expected = nlohmann::json::parse(R"([{"kind":"ember","elements":[
    {"kind":"node","path":"1","identifier":"Mixer","description":"Main mixer","isRoot":false,"isOnline":true},
    {"kind":"node","path":"1.2","identifier":"Channel 1","isOnline":true},
    {"kind":"parameter","path":"1.2.0","identifier":"gain","value":-1500,"minimum":-9000,"maximum":1200,
     "access":3,"format":"%.2f dB","factor":100,"type":1},
    {"kind":"parameter","path":"1.2.1","identifier":"level","value":1.5,"type":2},
    {"kind":"parameter","path":"1.2.2","identifier":"name","value":"Grüße","type":3},
    {"kind":"parameter","path":"1.2.3","identifier":"mute","value":true,"type":4},
    {"kind":"parameter","path":"1.2.4","identifier":"fire","type":5},
    {"kind":"parameter","path":"1.2.5","identifier":"mode","value":2,"enumeration":"off\non\nauto","type":6},
    {"kind":"parameter","path":"1.2.6","identifier":"blob","value":{"octets":"00FEFF"},"type":7}]}])");
  EXPECT_EQ(events, expected) << events.dump();
}

// The parameter lines show the decoded fields as flags; the mode line reads int:2, so our reader
// hands over an enum value typed as Integer.
TEST_F(EmberPeer, NestedTreeTheirsToOurs)
{
  // Plain (unqualified) elements as a provider answers: every parent first.
  EXPECT_EQ(OurDecoding("tree").Log, (Lines{
                                        "node 1 f=0x103 id=Mixer",
                                        "node 1.2 f=0x101 id=Channel 1",
                                        "param 1.2.0 f=0x8fd id=gain value=int:-1500",
                                        "param 1.2.1 f=0x805 id=level value=real:1.5",
                                        "param 1.2.2 f=0x805 id=name value=str:Grüße",
                                        "param 1.2.3 f=0x805 id=mute value=bool:true",
                                        "param 1.2.5 f=0x4805 id=mode value=int:2",
                                        "param 1.2.6 f=0x805 id=blob value=oct:00 FE FF",
                                      }));
}

TEST_F(EmberPeer, ValueWriteBothWays)
{
  GlowOutput out;
  out.BeginPackage();
  GlowParameter p;
  p.Value = Value(GlowParameterType_Integer);
  p.Value.Integer = 42;
  const int32_t path[] = {1, 2, 3};
  // Only the value is in the mask, so their JSON holds just the path and the value, and our log
  // shows an empty id.
  out.WriteQualifiedParameter(p, GlowField::Value, path);
  EXPECT_EQ(TheirDecoding(out.FinishPackage()),
            nlohmann::json::parse(R"([{"kind":"ember","elements":[{"kind":"parameter","path":"1.2.3","value":42}]}])"));

  EXPECT_EQ(OurDecoding("value-write").Log, Lines{"param 1.2.3 f=0x804 id= value=int:42"});
}

TEST_F(EmberPeer, MatrixConnectionsBothWays)
{
  GlowOutput out;
  out.BeginPackage();
  const int32_t path[] = {1, 3};
  // The prefix opens the connections of the matrix at 1.3, and the suffix must close them after
  // the last WriteConnection.
  out.WriteConnectionsPrefix(path);
  out.WriteConnection(GlowConnection{0, {5}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  out.WriteConnection(GlowConnection{2, {1, 7}, GlowConnectionOperation_Connect, GlowConnectionDisposition_Tally});
  // A target with no sources still comes through as an entry with an empty sources list.
  out.WriteConnection(GlowConnection{3, {}, GlowConnectionOperation_Absolute, GlowConnectionDisposition_Tally});
  out.WriteConnectionsSuffix();
  const auto events = TheirDecoding(out.FinishPackage());
  EXPECT_EQ(events, nlohmann::json::parse(R"([{"kind":"ember","elements":[{"kind":"matrix","path":"1.3",
    "connections":[
      {"target":0,"sources":[5],"operation":0,"disposition":0},
      {"target":2,"sources":[1,7],"operation":1,"disposition":0},
      {"target":3,"sources":[],"operation":0,"disposition":0}]}]}])"))
    << events.dump();

  // The matrix line reads identifier "Video", 4 targets by 8 sources; a connection's sources are
  // joined with dots, so "1.7" means sources 1 and 7.
  EXPECT_EQ(OurDecoding("matrix").Log, (Lines{
                                         "node 1 f=0x101 id=Router",
                                         "matrix 1.3 id=Video 4x8",
                                         "connection 1.3 target=0 sources=5 op=0",
                                         "connection 1.3 target=2 sources=1.7 op=0",
                                       }));
}

}  // namespace
