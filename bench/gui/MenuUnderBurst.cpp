// How long the windowed program takes to open a menu while a burst of log
// messages arrives: the whole program on a private Xvfb, an MQTT connection
// fed by mosquitto_pub with N messages (one line each) and a rule that logs
// one line per message. While the burst is on its way through the window,
// the "Connection" menu is clicked again and again through XTEST; each probe
// measures from the click to the menu's window being mapped.
//
//   build/default/bench/ordalink_menu_under_burst [messages=20000] [program=build/default/src/ordalink]
//
// Prints one line per probe and a summary; no figure is judged here (the
// figures and the command go into bench/RESULTS.md).

#include "Scenario/Windowed/XSession.h"
#include "support/TestUtil.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using xsession::TXClient;

namespace {

// mosquitto_pub -l: one message per line of iLines (its standard input).
pid_t StartPublisher(int iPort, const std::filesystem::path& iLines)
{
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, iLines.c_str(), O_RDONLY, 0);
  const std::string port = std::to_string(iPort);
  std::vector<std::string> args = {"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", "burst/in", "-q", "0", "-l"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, "mosquitto_pub", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

// Lines of the day's log files that contain iText.
size_t CountLogged(const std::filesystem::path& iFolder, const std::string& iText)
{
  size_t count = 0;
  if (!std::filesystem::exists(iFolder)) return 0;
  for (const auto& entry : std::filesystem::directory_iterator(iFolder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(iText) != std::string::npos) ++count;
  }
  return count;
}

// One probe: click the menu bar's first title, wait until a new top-level
// window (the drop-down) is mapped, close it again. Milliseconds; iTimeout
// when no menu came.
double ProbeMenu(TXClient& ioX, const TXClient::TWindowInfo& iMain, std::chrono::milliseconds iTimeout)
{
  const size_t before = ioX.VisibleTopLevels().size();
  const auto start = Clock::now();
  ioX.Click(iMain.X + 30, iMain.Y + 10);
  double result = std::chrono::duration<double, std::milli>(iTimeout).count();
  while (Clock::now() - start < iTimeout) {
    if (ioX.VisibleTopLevels().size() > before) {
      result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  ioX.Key("Escape");
  const auto closing = Clock::now();
  while (ioX.VisibleTopLevels().size() > before && Clock::now() - closing < iTimeout) std::this_thread::sleep_for(1ms);
  return result;
}

double Percentile(std::vector<double> iValues, double iShare)
{
  if (iValues.empty()) return 0;
  std::sort(iValues.begin(), iValues.end());
  return iValues[std::min(iValues.size() - 1, static_cast<size_t>(iShare * static_cast<double>(iValues.size())))];
}

} // namespace

int main(int argc, char** argv)
{
  const int messages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string program = argc > 2 ? argv[2] : std::string(ORDALINK_BINARY_DIR) + "/src/ordalink";
  for (const char* tool : {"Xvfb", "mosquitto", "mosquitto_pub"})
    if (testutil::FindProgram(tool).empty()) {
      std::fprintf(stderr, "%s is not installed\n", tool);
      return 2;
    }

  testutil::TTempDir dir("ordalink-menu-bench");
  xsession::TXvfb xvfb;
  if (!xvfb.Start(dir.Path() / "xvfb.txt")) {
    std::fprintf(stderr, "Xvfb: %s\n", xvfb.Error().c_str());
    return 2;
  }
  TXClient x(xvfb.Display());
  if (!x.Connected() || !x.HasXTest()) {
    std::fprintf(stderr, "no X connection with XTEST\n");
    return 2;
  }

  const int port = testutil::FreeTcpPort();
  testutil::WriteFile(dir.Path() / "mosquitto.conf",
                      "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                      "max_queued_messages 0\n");
  testutil::TChildProcess broker;
  broker.Start({"mosquitto", "-c", (dir.Path() / "mosquitto.conf").string()}, (dir.Path() / "mosquitto.txt").string());
  for (int i = 0; i < 200 && !testutil::PortAccepts(port); ++i) std::this_thread::sleep_for(25ms);

  const auto root = dir.Path() / "root";
  std::filesystem::create_directories(root);
  testutil::WriteFile(root / "config.json", R"({"Connections": [
  {"Type": "MQTT", "ID": "m", "Description": "Burst source", "Host": "127.0.0.1", "Port": )" + std::to_string(port) +
                                                R"(,
   "ClientID": "ordalink-menu-bench", "SubscribedTopics": ["burst/in"], "MQTT": {"Enabled": false}},
  {"Type": "Dummy", "ID": "d", "Description": "Sink", "MQTT": {"Enabled": false}, "Parameters": ["level,I"]}],
 "ConverterRules": {"Rules": [{"Source": "m/burst/in", "Destinations": [{"Parameter": "d/level"}]}]}})");

  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  testutil::TChildProcess ordalink;
  ordalink.Start({program, "-rootfolder", root.string()}, (dir.Path() / "program.txt").string());
  const auto main = x.WaitForWindow("Vantorel Connect", 60s);
  if (!main) {
    std::fprintf(stderr, "no main window\n%s", testutil::ReadFile(dir.Path() / "program.txt").c_str());
    return 1;
  }
  const auto logFolder = root / "Log";
  for (int i = 0; i < 400 && CountLogged(logFolder, "MQTT client connected") == 0; ++i) std::this_thread::sleep_for(50ms);
  if (CountLogged(logFolder, "MQTT client connected") == 0) {
    std::fprintf(stderr, "the MQTT connection did not connect\n%s\n%s", testutil::ReadFile(dir.Path() / "program.txt").c_str(),
                 testutil::ReadFile(dir.Path() / "mosquitto.txt").c_str());
    for (const auto& entry : std::filesystem::directory_iterator(logFolder))
      std::fprintf(stderr, "%s", testutil::ReadFile(entry.path()).c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);  // the subscription follows the connect; the window settles

  std::vector<double> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(ProbeMenu(x, *main, 60s));

  {
    std::ofstream lines(dir.Path() / "lines.txt");
    for (int i = 0; i < messages; ++i) lines << i << '\n';
  }
  const auto burstStart = Clock::now();
  const pid_t publisher = StartPublisher(port, dir.Path() / "lines.txt");
  if (publisher < 0) {
    std::fprintf(stderr, "mosquitto_pub did not start\n");
    return 1;
  }
  // Probes until every message is logged and a little after: the window may
  // still be working through its queue then.
  std::vector<double> burst;
  // The log writer may escape "/" in its JSON lines: count the rule's lines by their start.
  auto logged = [&] { return CountLogged(logFolder, "Converter: m"); };
  size_t seen = 0;
  std::optional<Clock::time_point> allLogged;
  while (!allLogged || Clock::now() - *allLogged < 3s) {
    const double ms = ProbeMenu(x, *main, 120s);
    burst.push_back(ms);
    seen = logged();
    std::printf("probe %2zu at %6.0f ms: menu open after %.1f ms, %zu of %d logged\n", burst.size(),
                std::chrono::duration<double, std::milli>(Clock::now() - burstStart).count(), ms, seen, messages);
    std::fflush(stdout);
    if (!allLogged && seen >= static_cast<size_t>(messages)) allLogged = Clock::now();
    if (Clock::now() - burstStart > 300s || (seen == 0 && Clock::now() - burstStart > 30s)) {
      std::fprintf(stderr, "the burst did not arrive\n");
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  int status = 0;
  ::waitpid(publisher, &status, 0);

  std::printf("\nmessages %d, program %s\n", messages, program.c_str());
  std::printf("idle:  %zu probes, median %.1f ms, max %.1f ms\n", idle.size(), Percentile(idle, 0.5),
              *std::max_element(idle.begin(), idle.end()));
  std::printf("burst: %zu probes, median %.1f ms, p90 %.1f ms, max %.1f ms\n", burst.size(), Percentile(burst, 0.5),
              Percentile(burst, 0.9), *std::max_element(burst.begin(), burst.end()));
  ordalink.Stop(10s);
  return 0;
}
