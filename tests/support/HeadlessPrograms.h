#pragma once
// The real program started headless by the integration tests, and what they
// say to it: requests to its REST API on 127.0.0.1, figures of its process,
// and its orderly end on SIGTERM.

#include "support/TestUtil.h"

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testutil {

// A connected socket to 127.0.0.1:iPort, or -1.
int ConnectLoopback(int iPort);

// The reply to one request, or "" when the server did not answer in time (2 s).
std::string Request(int iPort, const std::string& iRequest);
std::string Get(int iPort, const std::string& iPath);
// A write to any connection's parameter through the REST API.
std::string Update(int iPort, const std::string& iParameter, const std::string& iValue);

// A number from /proc/<pid>/status ("Threads", "VmRSS" in KiB).
long StatusField(pid_t iPid, const std::string& iField);

// Starts the program headless on iDir's "root" folder, its output to iDir's
// "out.txt". A windowed instance (another test's) ends every start at once
// until it goes.
void StartHeadless(TChildProcess& ioChild, const std::filesystem::path& iDir);
// Starts the program headless with the connections iConnections (the items
// of the "Connections" list, comma-separated) on iDir's "root" folder.
void StartHeadlessWith(TChildProcess& ioChild, const std::filesystem::path& iDir, const std::string& iConnections);
// SIGTERM ends the program started by StartHeadless in order within 5 s.
void ExpectOrderlyEnd(TChildProcess& ioChild, const std::filesystem::path& iDir);

}  // namespace testutil
