/*
 * Builds one multi-line text for a bug report from the engine and the name registries, read at
 * call time: version and kernel, the sorted thread and task names, each connection with its
 * enabled flag and state, the converter rule counts, and the MQTT broker address. No state is kept
 * between calls. StateText turns a connection state into the label each connection line shows.
 */
#include "Classes/Program/ProgramStateReport.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Program/PlatformIntf.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <fmt/format.h>

#include <sys/utsname.h>

#include <algorithm>
#include <vector>

namespace {

// Only a running connection shows its sub-state. A State value outside the three handled cases
// gives "unknown" rather than an empty label.
const char* StateText(const TConnectionStateInfo& iState)
{
  switch (iState.State) {
  case csStopped:
    return "stopped";
  case csRunning:
    return iState.SubState == cssConnected ? "running, connected" : "running, not connected";
  case csError:
    return "error";
  }
  return "unknown";
}

} // namespace

std::string DescribeProgramState(const TEngine& iEngine)
{
  std::string text = fmt::format("Version: {}\n", GetVersionText(true, true));
  utsname system{};
  // If uname fails, the System line is left out rather than printed from zeroed fields.
  if (::uname(&system) == 0)
    text += fmt::format("System: {} {} {}\n", system.sysname, system.release, system.machine);

  std::vector<std::string> threads;
  // Only the names are kept, then sorted, so the order of the snapshot never reaches the report.
  for (const auto& [id, name] : ThreadNamesSnapshot()) threads.push_back(name);
  std::sort(threads.begin(), threads.end());
  text += fmt::format("\nNamed threads: {}\n", threads.size());
  for (const std::string& name : threads) text += fmt::format("  {}\n", name);
  // Queues, timers and links that run on the shared threads.
  std::vector<std::string> tasks = TaskNamesSnapshot();
  std::sort(tasks.begin(), tasks.end());
  text += fmt::format("Named tasks: {}\n", tasks.size());
  for (const std::string& name : tasks) text += fmt::format("  {}\n", name);

  const std::vector<TConnectionInfo> connections = iEngine.GetConnections();
  text += fmt::format("\nConnections: {}\n", connections.size());
  for (const TConnectionInfo& info : connections) {
    const TConnectionStateInfo state = iEngine.GetConnectionState(info.ID);
    // Example line: "  a (b): enabled, running, connected". " - " and the error text are appended
    // only when the message is non-empty.
    text += fmt::format("  {} ({}): {}, {}", info.ID, info.ConnectionType, state.IsEnabled ? "enabled" : "disabled",
                        StateText(state));
    if (!state.ErrorMessage.empty()) text += fmt::format(" - {}", state.ErrorMessage);
    text += '\n';
  }

  const TConverterRuleFolder rules = iEngine.GetConverterRules();
  int enabledRules = 0;
  // Traverse walks the whole folder tree, so rules in every sub-folder count toward both figures.
  rules.Traverse([&](const TConverterRule& iRule) { enabledRules += iRule.Enabled ? 1 : 0; });
  text += fmt::format("\nConverter rules: {} ({} enabled)\n", rules.GetRuleCount(), enabledRules);

  // Host and port only: the login stays out of the report.
  const TMQTTSettings mqtt = iEngine.Settings().MQTTSettings;
  // Example: host "h", port 1883, TLS on and a user set gives "MQTT broker: h:1883, TLS, with
  // login".
  text += fmt::format("MQTT broker: {}:{}{}{}\n", mqtt.Host, mqtt.Port, mqtt.UseTLS ? ", TLS" : "",
                      mqtt.User.empty() ? "" : ", with login");
  return text;
}
