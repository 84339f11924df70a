/*
 * Stores a shell target, summarises it and turns it into a command line. ShellTargetCommand is the
 * end of that path: OpensAsDocument decides whether the executable goes to xdg-open or runs with
 * the arguments from ExpandCommandLine.
 */
#include "Protocols/Shell/ShellProtocol.h"

#include "Classes/Program/CmdLineHelper.h"
#include "Classes/Storage/PersistentStorage.h"

#include <sys/stat.h>
#include <unistd.h>

IPersistentObjectPtr TShellTarget::GetConfig() const
{
  IPersistentObjectPtr config = NewPersistentObject();
  config->SetStringDef("Executable", Executable, "");
  config->SetStringDef("Parameters", Parameters, "");
  config->SetBooleanDef("Hidden", Hidden, false);
  return config;
}

void TShellTarget::SetConfig(const IPersistentObjectPtr& iConfig)
{
  // Missing keys fall back to the same defaults GetConfig passes: empty strings and false.
  Executable = iConfig->FindString("Executable", "");
  Parameters = iConfig->FindString("Parameters", "");
  Hidden = iConfig->FindBoolean("Hidden", false);
}

std::string TShellTarget::GetSummary() const
{
  // Keeps only the file name after the last slash or backslash, so "/usr/bin/notify-send" with
  // parameters "Hi" gives "notify-send Hi".
  const size_t slash = Executable.find_last_of("/\\");
  return (slash == std::string::npos ? Executable : Executable.substr(slash + 1)) + " " + Parameters;
}

std::vector<std::string> ExpandCommandLine(std::string_view iTemplate,
                                           const std::function<std::string(std::string_view)>& iExpand)
{
  std::vector<std::string> arguments = SplitCommandLine(iTemplate);
  for (std::string& argument : arguments) argument = iExpand(argument);
  return arguments;
}

bool OpensAsDocument(const std::string& iExecutable)
{
  const size_t colon = iExecutable.find(':');
  if (iExecutable.starts_with("mailto:") ||
      (colon != std::string::npos && colon > 0 && iExecutable.compare(colon, 3, "://") == 0))
    return true;
  if (iExecutable.find('/') == std::string::npos) return false;  // a program in PATH
  struct stat info {};
  // A path that cannot be stat'ed runs as a program. An existing directory, or a file without
  // execute permission, opens as a document.
  if (stat(iExecutable.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) || access(iExecutable.c_str(), X_OK) != 0;
}

std::vector<std::string> ShellTargetCommand(const std::string& iExecutable, std::vector<std::string> iArguments)
{
  // A document is opened with only its own name, and the target's arguments are dropped.
  if (OpensAsDocument(iExecutable)) return {"xdg-open", iExecutable};
  iArguments.insert(iArguments.begin(), iExecutable);
  return iArguments;
}
