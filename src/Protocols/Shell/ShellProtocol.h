#pragma once
// What the "Shell" connection type starts, without starting anything: the
// target record, the split of a parameter text into an argument vector, and
// the choice between running a program and opening a document.
//
// The parameter text is split first and the write's details are filled into
// each argument afterwards, so a written value stays one argument whatever
// it holds (blanks, quotes, ";", "$(...)"): no shell ever reads it.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int cShellTargetCount = 64;

struct TShellTarget {
  std::string Executable;  // a program, a document or a URL
  std::string Parameters;  // command-line text with placeholders
  bool Hidden = false;     // start without a window (programs here never get one)

  bool InUse() const { return !Executable.empty(); }
  // "Executable" and "Parameters" when not empty, "Hidden" when true.
  IPersistentObjectPtr GetConfig() const;
  // Missing keys give empty values.
  void SetConfig(const IPersistentObjectPtr& iConfig);
  // The file-name part of Executable, a blank, then Parameters.
  std::string GetSummary() const;
  bool operator==(const TShellTarget&) const = default;
};

using TShellTargetArray = std::array<TShellTarget, cShellTargetCount>;

// The template split into arguments by the program's command-line rules
// (SplitCommandLine: blanks separate, double quotes group, backslashes
// escape a quote), then iExpand applied to each argument.
std::vector<std::string> ExpandCommandLine(std::string_view iTemplate,
                                           const std::function<std::string(std::string_view)>& iExpand);

// Whether the target is opened with the desktop's default application
// (xdg-open) rather than run: a URL ("scheme://", "mailto:"), a folder, or
// an existing file that is not executable. A missing path is a program (and
// fails to start).
bool OpensAsDocument(const std::string& iExecutable);

// The argument vector that starts the target with the given arguments: the
// program and its arguments, or "xdg-open" and the document (a document
// takes no arguments).
std::vector<std::string> ShellTargetCommand(const std::string& iExecutable, std::vector<std::string> iArguments);
