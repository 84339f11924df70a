// The console mode: its line format, verbose parameter lines, and the real
// program started headless on a temporary data folder.

#include "Classes/Program/Globals.h"
#include "Classes/Program/HeadlessMain.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Classes/Net/IdHTTPEx.h"
#include "support/HttpTestServer.h"
#include "support/FakePeer.h"
#include "support/Requirements.h"
#include "support/TestConnection.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace testutil;

namespace {

TLogMessage MessageAt(TLogLevel iLevel, std::string iOrigin, std::string iText)
{
  TLogMessage message = TLogMessage::Create(iLevel, std::move(iOrigin), std::move(iText));
  message.Timestamp = *EncodeDateTime({2026, 1, 2, 3, 4, 5, 678});
  return message;
}

TEST(HeadlessLine, ColumnsAndControlCharacters)
{
  struct Case {
    TLogMessage Message;
    std::string Line;
  };
  const Case cases[] = {
    {MessageAt(llInfo, "", "Application starting"),
     "2026-01-02 03:04:05  Information                               Application starting"},
    {MessageAt(llWarning, "dhd1", "No longer connected"),
     "2026-01-02 03:04:05  Warning          dhd1                     No longer connected"},
    {MessageAt(llError, "a-very-long-connection-identifier", "x"),
     "2026-01-02 03:04:05  Error            a-very-long-connection-identifier x"},
    // Line breaks and tabs become blanks; other control characters go.
    {MessageAt(llDebug, "d", "line\r\nbreak\x1b[2J"), "2026-01-02 03:04:05  Debug            d                        line  break[2J"},
    {MessageAt(llInfo, "", "LUA: hello\tnil\t(Trigger)"),
     "2026-01-02 03:04:05  Information                               LUA: hello nil (Trigger)"},
    // An origin is cleaned before it is padded, so the text's column stays.
    {MessageAt(llInfo, "a\tb\x07" "c", "x"),
     "2026-01-02 03:04:05  Information      a bc                     x"},
  };
  for (const auto& c : cases) EXPECT_EQ(THeadlessMainApp::FormatLogLine(c.Message), c.Line);
}

TEST(HeadlessApp, VerbosePrintsParameterChanges)
{
  TTempDir dir;
  CreateDataFolder(dir.Path().string());
  TConnectionTypeRegistry registry;
  RegisterTestConnectionType(registry);
  for (bool verbose : {false, true}) {
    std::mutex lock;
    std::vector<std::string> lines;
    TEngineOptions options;
    options.DataFolder = dir.Path().string();
    options.Registry = &registry;
    {
      THeadlessMainApp app(options, verbose, [&](const std::string& iLine) {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(iLine);
      });
      app.Engine().Initialize();
      TParameterState state;
      state.CurrentValue = TParameterValue::FromInteger(5);
      app.Engine().MessageBus().PublishData(TSimpleMQGuid{}, TParameterStateChangeMessage::Create("a", "x/1", state));
      app.Engine().Log(llInfo, "marker");
    } // the destructor prints what is still on its way
    std::lock_guard<std::mutex> guard(lock);
    const bool printed = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("  Debug            a                        x/1 -> 5") != std::string::npos;
    });
    EXPECT_EQ(printed, verbose);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto& l) { return l.ends_with(" marker"); }));
  }
}

// The loop tells the freeze watchdog it is alive after every round.
TEST(HeadlessApp, LoopSignalsAliveEveryRound)
{
  TTempDir dir;
  CreateDataFolder(dir.Path().string());
  TConnectionTypeRegistry registry;
  TEngineOptions options;
  options.DataFolder = dir.Path().string();
  options.Registry = &registry;
  THeadlessMainApp app(options, false, [](const std::string&) {});
  int rounds = 0, alive = 0;
  app.Run([&] { return ++rounds > 3; }, [&] { ++alive; });
  EXPECT_EQ(alive, 3);
}

class HeadlessProgram : public ::testing::Test {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(std::filesystem::exists(ProgramPath()), "the program binary " << ProgramPath());
  }
  std::string Output() const { return ReadFile(fDir.Path() / "out.txt"); }
  std::string TodaysLog() const
  {
    std::string all;
    if (std::filesystem::exists(fDir.Path() / "root" / "Log"))
      for (const auto& entry : std::filesystem::directory_iterator(fDir.Path() / "root" / "Log"))
        all += ReadFile(entry.path());
    return all;
  }
  void Start()
  {
    fChild.Start({ProgramPath(), "--mode", "headless", "-rootfolder", (fDir.Path() / "root").string()},
                 (fDir.Path() / "out.txt").string());
  }
  int Terminate()
  {
    ::kill(fChild.Pid(), SIGTERM);
    return fChild.Wait(std::chrono::seconds(20));
  }

  TTempDir fDir{"ordalink-headless"};
  TChildProcess fChild;
};

TEST_F(HeadlessProgram, StartsOnAnEmptyFolderAndEndsInOrderOnSigterm)
{
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find("Application starting") != std::string::npos; }));
  EXPECT_TRUE(std::regex_search(
      Output(), std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  Information {31}Application starting\n)")))
      << Output();
  ASSERT_TRUE(WaitUntil([&] { return TodaysLog().find("\"Message\":\"Application starting\"") != std::string::npos; }));
  const int status = Terminate();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(TodaysLog().find("\"Message\":\"Application closing\""), std::string::npos);
  EXPECT_NE(Output().find("Application closing"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(fDir.Path() / "root" / "Log"));
}

TEST_F(HeadlessProgram, LoadsNeitherQtNorTheMainWindowModule)
{
  std::filesystem::create_directories(fDir.Path() / "root");
  WriteFile(fDir.Path() / "root" / "config.json",
            R"({"Connections":[{"Type":"Dummy","ID":"d","Parameters":["x,I,1"],"MQTT":{"Enabled":false}}]})");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find("Connection started") != std::string::npos; })) << Output();
  const std::string maps = ReadFile("/proc/" + std::to_string(fChild.Pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libQt"), std::string::npos) << "a headless run mapped Qt";
  EXPECT_EQ(maps.find("libordalink_window"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(Terminate()), 0);
}

TEST_F(HeadlessProgram, GarbageConfigurationIsReportedAndItsBytesSurvive)
{
  std::filesystem::create_directories(fDir.Path() / "root");
  const std::string garbage = "{\"Connections\": [\x01 nope";
  WriteFile(fDir.Path() / "root" / "config.json", garbage);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find("Application starting") != std::string::npos; }));
  EXPECT_NE(Output().find("Error loading configuration from " + (fDir.Path() / "root" / "config.json").string()),
            std::string::npos)
      << Output();
  EXPECT_TRUE(fChild.Running());
  EXPECT_EQ(WEXITSTATUS(Terminate()), 0);
  EXPECT_EQ(ReadFile(fDir.Path() / "root" / "config.json"), garbage);
}

// Many MQTT bridges (and MQTT connections) whose broker cannot be had: one
// that refuses every connect, where the attempts end at once, and one that
// takes the connections and never answers, where every attempt waits for its
// time-out on the reactor. Neither keeps SIGTERM waiting for attempts:
// a stop abandons what is under way instead of waiting for it.
struct TUnreachableBrokerCase {
  const char* Name;
  bool Silent;      // else refusing
  int Bridges;      // Dummy connections, each with its bridge on
  int Connections;  // MQTT connections to the same broker
  const char* UnderWay;  // console text once the attempts are going on
};

void PrintTo(const TUnreachableBrokerCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class HeadlessUnreachableBroker : public HeadlessProgram,
                                  public ::testing::WithParamInterface<TUnreachableBrokerCase> {};

TEST_P(HeadlessUnreachableBroker, SigtermEndsQuickly)
{
  const TUnreachableBrokerCase& c = GetParam();
  std::optional<TSilentListener> silent;
  if (c.Silent) silent.emplace();
  const int port = c.Silent ? silent->Port() : FreeTcpPort();
  const std::filesystem::path root = fDir.Path() / "root";
  std::filesystem::create_directories(root);
  std::string connections;
  for (int i = 0; i < c.Bridges; ++i)
    connections += std::string(i ? "," : "") + R"({"Type":"Dummy","ID":"d)" + std::to_string(i) +
                   R"(","Parameters":["x,I,1"]})";  // no "MQTT": the bridge is on
  for (int i = 0; i < c.Connections; ++i)
    connections += R"(,{"Type":"MQTT","ID":"m)" + std::to_string(i) + R"(","MQTT":{"Enabled":false},)" +
                   R"("Host":"127.0.0.1","Port":)" + std::to_string(port) + "}";
  WriteFile(root / "config.json", R"({"Settings":{"MQTT":{"Host":"127.0.0.1","Port":)" + std::to_string(port) +
                                      R"(}},"Connections":[)" + connections + "]}");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find(c.UnderWay) != std::string::npos; }, std::chrono::seconds(60)))
      << Output();
  const auto begin = std::chrono::steady_clock::now();
  ::kill(fChild.Pid(), SIGTERM);
  const int status = fChild.Wait(std::chrono::seconds(30));
  ASSERT_NE(status, -1) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Sanitized builds on a busy machine are slow; one wait per bridge would
  // take ten seconds here even in a plain build.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessUnreachableBroker,
    ::testing::Values(TUnreachableBrokerCase{"RefusingBroker", false, 300, 0, "MQTT bridge connection failed"},
                      TUnreachableBrokerCase{"SilentBroker", true, 20, 20, "MQTT client connecting"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// Switching Manager connections whose server accepts and never answers:
// their log-ins hold up neither the start of the others (the REST API
// answers at once) nor the end of the program.
class HeadlessSilentLogIns : public HeadlessProgram {
protected:
  void SetUp() override
  {
    HeadlessProgram::SetUp();
    HttpClientGlobalInit();
    fSilent.SetReply(THttpTestReply{.NeverAnswer = true});
    const std::filesystem::path root = fDir.Path() / "root";
    std::filesystem::create_directories(root);
    std::string connections;
    for (int i = 1; i <= 12; ++i)
      connections += R"({"Type":"SwitchingManager","ID":"sm)" + std::to_string(i) + R"(","MQTT":{"Enabled":false},)"
                     R"("URL":")" + fSilent.Url("") + R"(","User":"admin","Password":"secret"},)";
    // "z": started after every Switching Manager (the start goes by ID).
    WriteFile(root / "config.json", R"({"Connections":[)" + connections +
                                        R"({"Type":"RESTAPI","ID":"z","MQTT":{"Enabled":false},"Port":)" +
                                        std::to_string(fPort) + "}]}");
  }
  // Whether the REST API answers a request (any status).
  bool RestApiAnswers() const
  {
    TIdHTTPEx http(true, 1000);
    try {
      http.DoRequest("GET", "http://127.0.0.1:" + std::to_string(fPort) + "/parameters/z", nullptr);
    } catch (const EIdHTTPProtocolException&) {
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }
  // SIGTERM; true when the program has ended in order within 5 s (each
  // log-in alone would wait 10 s for its answer).
  ::testing::AssertionResult TerminatesQuickly()
  {
    const auto begin = std::chrono::steady_clock::now();
    ::kill(fChild.Pid(), SIGTERM);
    const int status = fChild.Wait(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - begin;
    if (status == -1) return ::testing::AssertionFailure() << "still running after SIGTERM";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "status " << status;
    if (took >= std::chrono::seconds(5))
      return ::testing::AssertionFailure()
             << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return ::testing::AssertionSuccess();
  }

  THttpTestServer fSilent;
  const int fPort = FreeTcpPort();
};

TEST_F(HeadlessSilentLogIns, RestApiAnswersAtOnceAndSigtermEndsTheProgram)
{
  Start();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return RestApiAnswers(); }, std::chrono::seconds(30))) << Output();
  // A start that waited for the log-ins one after another would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(8));
  ASSERT_TRUE(fSilent.WaitForRequests(12));
  EXPECT_EQ(Output().find("Error starting connection"), std::string::npos) << Output();
  EXPECT_TRUE(TerminatesQuickly()) << Output();
  EXPECT_NE(TodaysLog().find("\"Message\":\"Application closing\""), std::string::npos);
}

TEST_F(HeadlessSilentLogIns, SigtermDuringTheLogInsEndsTheProgram)
{
  Start();
  ASSERT_TRUE(fSilent.WaitForRequests(1)) << Output();
  EXPECT_TRUE(TerminatesQuickly()) << Output();
}

// A rule script that is stuck (or would be) inside one C call does not keep
// SIGTERM from ending the program: a pathological pattern fails at once with
// the budget error, and a blocked call is left behind when the program stops.
struct TStuckScriptCase {
  const char* Name;
  const char* Script;   // "FIFO" stands for a pipe nobody writes to
  const char* Running;  // console text once the script is where it stays
  const char* Reported; // log text of the rule's error
};

void PrintTo(const TStuckScriptCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class HeadlessStuckScript : public HeadlessProgram, public ::testing::WithParamInterface<TStuckScriptCase> {};

TEST_P(HeadlessStuckScript, SigtermEndsTheProgram)
{
  const auto& c = GetParam();
  const std::filesystem::path root = fDir.Path() / "root";
  std::filesystem::create_directories(root);
  const std::filesystem::path fifo = fDir.Path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string script = c.Script;
  if (const size_t at = script.find("FIFO"); at != std::string::npos)
    script.replace(at, 4, fifo.string());
  std::string escaped;
  for (const char ch : script) {
    if (ch == '"' || ch == '\\')
      escaped += '\\';
    escaped += ch;
  }
  WriteFile(root / "config.json",
            R"({"Connections":[{"Type":"Dummy","ID":"d","Parameters":["x,I,1"],"MQTT":{"Enabled":false}}],)"
            R"("ConverterRules":{"Folders":[{"Name":"Studio 1","Rules":[{"Description":"On air lamp","Source":"d/x",)"
            R"("LUAScript":")" + escaped + R"("}]}]}})");
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find(c.Running) != std::string::npos; })) << Output();
  ::kill(fChild.Pid(), SIGTERM);
  // Far more than the program needs (about one second of grace for a stuck
  // script), far less than the stuck call would take.
  const int status = fChild.Wait(std::chrono::seconds(10));
  ASSERT_NE(status, -1) << "still running after SIGTERM\n" << Output();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = TodaysLog();
  // The log file escapes "/".
  EXPECT_NE(log.find(std::string(R"("Message":"Rule 'Studio 1\/On air lamp': LUA Script error: Error 2: )") + c.Reported +
                     R"(","Origin":"d\/x")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"Message\":\"Application closing\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessStuckScript,
    ::testing::Values(
        TStuckScriptCase{"PathologicalPattern", "string.rep('a', 30000):find('.-.-.-b')", "instruction budget exceeded",
                         "LUAScript:1: script aborted: instruction budget exceeded (pattern worst case over a "
                         "30000-byte subject)"},
        TStuckScriptCase{"BlockedCall", "print('stuck') io.open('FIFO', 'r')", "LUA: stuck",
                         "script aborted: the program is stopping, and the script is stuck inside one call of a "
                         "library function; it is left behind"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

} // namespace
