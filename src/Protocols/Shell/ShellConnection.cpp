/*
 * Connects the Shell connection's config data to what the connection does at run time. The
 * settings table adds the Targets array to the base rows, and DoEnumerateParameters publishes one
 * writable string parameter per target in use. DoSetParameter turns a write to one of those
 * parameters into a started program.
 */
#include "Protocols/Shell/ShellConnection.h"

#include "Classes/Program/ChildProcess.h"
#include "Classes/Storage/PersistentStorage.h"

#include <fmt/format.h>

// ---------------------------------------------------------------------------
// TShellConnectionConfigData

const TSettingsTable& TShellConnectionConfigData::SettingsTable()
{
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      RecordArraySetting("Targets", &TShellConnectionConfigData::Targets),
  });
  return cTable;
}

void TShellConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Targets are numbered from 1 in parameter names and stored from 0, so Targets[2] appears as
  // "target/3" with the caption "Target 3".
  for (int n = 1; n <= cShellTargetCount; ++n) {
    const TShellTarget& target = Targets[n - 1];
    if (!target.InUse()) continue;
    iAdd(TParameterInfo::Create(fmt::format("target/{}", n), fmt::format("Target {}", n), target.GetSummary(),
                                TParameterValueDefinition::NewString(), paWrite));
  }
}

// ---------------------------------------------------------------------------
// TShellConnection

void TShellConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // A write that names no valid target number, or an unused target, returns without setting
  // Handled.
  const std::optional<int> number = ioInfo.TargetNumber(cShellTargetCount);
  if (!number) return;
  const int n = *number;
  const TShellTarget& target = ConfigData().Targets[n - 1];
  if (!target.InUse()) return;

  // Each parameter word is expanded with the write's values after the split, so a replaced value
  // stays a single argument.
  const std::vector<std::string> command = ShellTargetCommand(
      target.Executable,
      ExpandCommandLine(target.Parameters, [&ioInfo](std::string_view iText) { return ioInfo.ReplaceValues(iText); }));
  // Handled is set before the start attempt, so a failed start still counts as handled but leaves
  // Echo false.
  ioInfo.Handled = true;
  try {
    const pid_t pid = StartDetachedProgram(command);
    LogDebugFmt("Target %d started %s (process %d)", n, command[0], static_cast<int>(pid));
    ioInfo.Echo = true;
  } catch (const EChildProcessError& e) {
    LogFmt(llError, "Cannot start %s: %s", command[0], e.what());
  }
}
