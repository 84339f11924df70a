// ControlCenter-IP connection: command file names, the folder's pick list, the
// configuration, and writes against a sink server that records the bytes of
// each connection.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Protocols/GDControlCenter/GDControlCenterConnection.h"
#include "Protocols/GDControlCenter/GDControlCenterProtocol.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

using namespace testutil;

TEST(GDControlCenterProtocol, OnlyBareNamesBecomeCommandFiles)
{
  const struct {
    std::string Value;
    std::string File;  // "" when refused
  } cases[] = {
      {"Studio2", "Studio2.xml"},     {"Studio2.txt", "Studio2.xml"}, {"Studio2.xml", "Studio2.xml"},
      {"a.b.c", "a.b.xml"},           {"Übergabe", "Übergabe.xml"},   {"with space", "with space.xml"},
      {"..hidden", ""},  // the stem would be "."
      {"", ""},                       {".xml", ""},                   {".", ""},
      {"..", ""},                     {"../Studio2", ""},             {"/etc/passwd", ""},
      {"sub/Studio2", ""},            {"..\\Studio2", ""},            {std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.Value));
    if (c.File.empty()) {
      EXPECT_THROW(GDControlCenterCommandFileName(c.Value), std::invalid_argument);
    } else {
      EXPECT_EQ(GDControlCenterCommandFileName(c.Value), c.File);
    }
  }
}

TEST(GDControlCenterProtocol, PickListHoldsTheXmlFilesOfTheFolder)
{
  TTempDir dir{"ordalink-gd-list"};
  WriteFile(dir.Path() / "Studio1.xml", "<a/>");
  WriteFile(dir.Path() / "Studio2.xml", "<b/>");
  WriteFile(dir.Path() / "notes.txt", "x");
  WriteFile(dir.Path() / "Upper.XML", "x");
  std::filesystem::create_directory(dir.Path() / "folder.xml");
  std::vector<std::string> names = GDControlCenterCommandNames(dir.Path());
  std::sort(names.begin(), names.end());  // the file system's order is its own
  EXPECT_EQ(names, (std::vector<std::string>{"Studio1", "Studio2"}));
  EXPECT_EQ(GDControlCenterPickList({"Studio1", "Studio2"}), "Studio1\r\nStudio2\r\n");

  EXPECT_TRUE(GDControlCenterCommandNames(dir.Path() / "missing").empty());
  EXPECT_TRUE(GDControlCenterCommandNames("").empty());
}

TEST(GDControlCenterConfig, KeysDefaultsAndTheSendParameter)
{
  TTempDir dir{"ordalink-gd-config"};
  WriteFile(dir.Path() / "Only.xml", "<a/>");
  TGDControlCenterConnectionConfigData config;
  EXPECT_EQ(config.Port, 2786);
  config.ID = "kvm";
  config.Host = "matrix";
  config.XMLFolder = dir.Path().string();
  const std::string text = config.GetConfig()->AsJSon(false, false);
  EXPECT_NE(text.find(R"("Host":"matrix","Port":2786,"XMLFolder":")"), std::string::npos) << text;

  TGDControlCenterConnectionConfigData back;
  back.SetConfig(ParsePersistentStorage(R"({"ID":"kvm"})")->AsObject());
  EXPECT_EQ(back.Host, "");
  EXPECT_EQ(back.Port, 2786);
  EXPECT_EQ(back.XMLFolder, "");
  EXPECT_NE(back.GetConfig()->AsJSon(false, false).find(R"("Host":"","Port":2786,"XMLFolder":"")"), std::string::npos);
  back.Port = 70000;
  EXPECT_EQ(ValidateSettings(back.Settings(), back), "Port 70000 is not between 1 and 65535");

  const std::vector<TParameterInfo> declared = config.EnumerateParameters();
  ASSERT_EQ(declared.size(), 1u);
  EXPECT_EQ(declared[0].ID, "send");
  EXPECT_EQ(declared[0].Caption, "Send XML file");
  EXPECT_EQ(declared[0].Access, paWrite);
  EXPECT_EQ(declared[0].ValueDefinition.ValueType, pvtString);
  EXPECT_EQ(declared[0].ValueDefinition.StringPickList, "Only\r\n");
  EXPECT_EQ(declared[0].ValueDefinition.CaptionMapping, "");
  // The folder is read each time the list is built.
  WriteFile(dir.Path() / "Second.xml", "<b/>");
  EXPECT_EQ(config.EnumerateParameters()[0].ValueDefinition.StringPickList.size(), std::string("Only\r\nSecond\r\n").size());
}

namespace {

class GDControlCenterConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  GDControlCenterConnection()
  {
    // Command files with bytes a text path would change: NUL, CR LF, a BOM,
    // a byte that is no UTF-8, no final line end.
    for (const auto& [name, bytes] : cFiles) WriteFile(fDir.Path() / name, bytes);
  }

  TGDControlCenterConnection& Start(int iPort, std::chrono::milliseconds iConnectTimeout = std::chrono::milliseconds(1000))
  {
    fContext.Timings.ConnectTimeout = iConnectTimeout;
    auto& connection = AddConnection<TGDControlCenterConnection>(
        R"({"Host":"127.0.0.1","Port":)" + std::to_string(iPort) + R"(,"XMLFolder":")" + fDir.Path().string() + R"("})");
    connection.Start();
    return connection;
  }

  bool WaitForLog(const std::string& iNeedle)
  {
    return WaitUntil([&] {
      for (const TLogMessage& log : Logs())
        if (log.Text.find(iNeedle) != std::string::npos) return true;
      return false;
    });
  }

  const std::vector<std::pair<std::string, std::string>> cFiles = {
      {"Studio1.xml", "<?xml version=\"1.0\"?>\r\n<cmd switch=\"1\"/>\r\n"},
      {"Studio2.xml", std::string("\xEF\xBB\xBF<cmd>\0\xFF</cmd>", 16)},
      {"Empty.xml", ""},
  };
  TTempDir fDir{"ordalink-gd"};
};

}  // namespace

TEST_F(GDControlCenterConnection, EachWriteSendsTheFileBytesOverItsOwnConnection)
{
  TFakeTcpPeer matrix;
  Start(matrix.Port());
  const struct {
    std::string Value;
    std::string Bytes;
  } writes[] = {
      {"Studio2", cFiles[1].second},
      {"Studio1.txt", cFiles[0].second},  // the extension is replaced
      {"Studio1.xml", cFiles[0].second},
  };
  std::string expected;
  int connections = 0;
  for (const auto& w : writes) {
    SCOPED_TRACE(w.Value);
    Write("send", TParameterValue::FromString(w.Value));
    expected += w.Bytes;
    ASSERT_TRUE(matrix.WaitForConnections(++connections));
    ASSERT_TRUE(WaitUntil([&] { return matrix.Received() == expected; })) << testing::PrintToString(matrix.Received());
    EXPECT_TRUE(matrix.WaitForDisconnect());  // closed after the file
  }
  // The echo of each write.
  const auto states = WaitForStates(3);
  EXPECT_EQ(states.back().Parameter, "send");
  EXPECT_EQ(states.back().State.CurrentValue.ToString(), "Studio1.xml");
  EXPECT_EQ(matrix.Connections(), 3);
}

TEST_F(GDControlCenterConnection, BadNamesAndMissingFilesSendNothing)
{
  TFakeTcpPeer matrix;
  Start(matrix.Port());
  for (const std::string value : {"Missing", "../Studio1", "/etc/hostname"}) {
    SCOPED_TRACE(value);
    Write("send", TParameterValue::FromString(value));
    EXPECT_TRUE(WaitForLog("Error setting send: "));
    ClearStates();
  }
  Write("other", TParameterValue::FromString("Studio1"));  // not a parameter of this type
  // Writes are carried out in order: once this one arrived, the others are done.
  Write("send", TParameterValue::FromString("Empty"));
  ASSERT_TRUE(matrix.WaitForConnections(1));
  EXPECT_TRUE(matrix.WaitForDisconnect());
  EXPECT_EQ(matrix.Received(), "");
  EXPECT_EQ(matrix.Connections(), 1);
}

TEST_F(GDControlCenterConnection, UnreachableMatrixFailsEachWrite)
{
  TFakeTcpPeer matrix;
  matrix.StopListening();
  Start(matrix.Port());
  Write("send", TParameterValue::FromString("Studio1"));
  EXPECT_TRUE(WaitForLog("Error setting send: "));
  EXPECT_TRUE(States().empty());  // no echo for a failed write
}

namespace {

// A matrix on 127.0.0.1 that never accepts: with iAnswerConnects the kernel
// completes connects (and takes a little of what is sent, then nothing), else
// its one-place backlog is filled, so that a connect gets no answer at all.
class TSilentMatrix {
public:
  explicit TSilentMatrix(bool iAnswerConnects)
  {
    fListen = ListenWithSmallBuffer(iAnswerConnects ? 8 : 0, fPort);
    if (!iAnswerConnects) {
      fFiller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_in address = Loopback(fPort);
      if (fFiller < 0 || ::connect(fFiller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot fill the backlog");
    }
  }
  ~TSilentMatrix()
  {
    if (fFiller >= 0) ::close(fFiller);
    ::close(fListen);
  }
  int Port() const { return fPort; }

private:
  int fListen = -1;
  int fFiller = -1;
  int fPort = 0;
};

// Whether this machine has a TCP socket to 127.0.0.1:iPort in iState (as
// /proc/net/tcp writes it: "01" established, "02" connecting) with at least
// iMinQueued bytes sent and not yet acknowledged.
bool TcpSocketTo(int iPort, std::string_view iState, size_t iMinQueued = 0)
{
  std::istringstream table(ReadFile("/proc/self/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  const std::string remote = fmt::format("0100007F:{:04X}", iPort);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state, queues;
    fields >> slot >> local >> peer >> state >> queues;
    if (peer != remote || state != iState) continue;
    if (std::stoul(queues.substr(0, queues.find(':')), nullptr, 16) >= iMinQueued) return true;
  }
  return false;
}

}  // namespace

TEST_F(GDControlCenterConnection, StopEndsAWriteToAMatrixThatStallsOrNeverAnswersAtOnce)
{
  // More than the sockets between us and a matrix that reads nothing take.
  WriteFile(fDir.Path() / "Big.xml", std::string(size_t(16) << 20, 'x'));
  for (const bool answersConnects : {true, false}) {
    SCOPED_TRACE(answersConnects ? "stalls after the connect" : "never answers the connect");
    TSilentMatrix matrix(answersConnects);
    // The write and connect deadlines are far beyond what the stop may take.
    TGDControlCenterConnection& connection = Start(matrix.Port(), std::chrono::seconds(10));
    Write("send", TParameterValue::FromString("Big"));
    // The file's bytes wait for the matrix, or the connect waits for its answer.
    ASSERT_TRUE(WaitUntil([&] { return answersConnects ? TcpSocketTo(matrix.Port(), "01", 1) : TcpSocketTo(matrix.Port(), "02"); }));
    const auto stopping = std::chrono::steady_clock::now();
    RemoveConnection(connection);
    // Far below the deadlines, with room for a sanitized build on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_TRUE(States().empty());  // nothing was sent
    // A write the stop ended is no failure to warn about.
    for (const TLogMessage& log : Logs()) EXPECT_EQ(log.Text.find("Error setting send"), std::string::npos) << log.Text;
    ClearStates();
  }
}

TEST(GDControlCenterEngine, RuleWritesSendCommandFiles)
{
  TFakeTcpPeer matrix;
  TTempDir dir{"ordalink-gd-engine"};
  WriteFile(dir.Path() / "Studio2.xml", "<switch to=\"2\"/>");
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  CreateDataFolder(dir.Path().string());
  WriteFile(dir.Path() / "config.json", R"json({
    "Connections": [
      {"Type": "GDControlCenter", "ID": "kvm", "Host": "127.0.0.1", "Port": )json" +
                                            std::to_string(matrix.Port()) + R"json(, "XMLFolder": ")json" +
                                            dir.Path().string() + R"json("},
      {"Type": "Dummy", "ID": "d", "Parameters": ["studio,I"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "d/studio", "Destinations": [{"Parameter": "kvm/send",
        "Conversions": [{"Type": "FixedValue", "Value": "Studio2"}]}]}
    ]}
  })json");
  TEngineOptions options;
  options.DataFolder = dir.Path().string();
  options.Registry = &registry;
  options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
  TEngine engine(std::move(options));
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "studio", TParameterValue::FromInteger(2), ""));
  EXPECT_TRUE(matrix.WaitForReceived("<switch to=\"2\"/>")) << matrix.Received();
  engine.Finalize();
}
