#pragma once
// Programs started on behalf of a connection, with an argument vector and
// never through a shell. A started program runs on its own: its standard
// streams are /dev/null, it inherits no other descriptor of ours, its signal
// dispositions and mask are the defaults (we ignore SIGPIPE; it must not), and
// it has a session of its own, so a Ctrl+C meant for us does not reach it.
// When it ends, the process-wide reaper thread collects it, so no zombie
// stays behind, however long we run and whoever started it.

#include <stdexcept>
#include <string>
#include <vector>

#include <sys/types.h>

class EChildProcessError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Starts iArguments[0] (looked up in PATH when it holds no "/") with the
// whole vector as its arguments and returns its process ID. Raises
// EChildProcessError with the system's reason when it cannot be started
// (not found, not executable, no memory).
pid_t StartDetachedProgram(const std::vector<std::string>& iArguments);
