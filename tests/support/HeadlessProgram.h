#pragma once
// The program started headless by an integration test, on a data folder of
// its own, and what the test reads of the running process.

#include "support/TestUtil.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace testutil {

// How long the program may take to start its connections: a sanitized build
// among a parallel test run takes tens of seconds.
inline constexpr std::chrono::seconds kHeadlessStartWait{120};

// Starts the program headless on iDir's "root" folder (its config.json
// written already), its output to iDir's "out.txt". A windowed instance
// (another test's) ends every start at once until it goes.
void StartHeadlessProgram(TChildProcess& ioChild, const std::filesystem::path& iDir);
// The same with a configuration holding the connections iConnections (the
// items of the "Connections" list, comma-separated).
void StartHeadlessProgram(TChildProcess& ioChild, const std::filesystem::path& iDir, const std::string& iConnections);

// SIGTERM ends the program in order (exit code 0) within 5 s.
void ExpectOrderlyHeadlessEnd(TChildProcess& ioChild, const std::filesystem::path& iDir);

// A connected socket to 127.0.0.1:iPort, or -1.
int ConnectLoopback(int iPort);

// The reply of the program's REST API on 127.0.0.1:iPort to one request
// (the whole exchange, head and body), or "" when none came within 2 s.
std::string RestExchange(int iPort, const std::string& iRequest);
// GET iPath; and a write of iValue to any connection's parameter.
std::string RestGet(int iPort, const std::string& iPath);
std::string RestUpdate(int iPort, const std::string& iParameter, const std::string& iValue);

// An MQTT connection's settings (one item of "Connections") for a broker on
// 127.0.0.1; iMore: further settings, comma-separated.
std::string MQTTConnectionJson(const std::string& iID, int iPort, const std::string& iMore);
// The probe of a healthy broker: "probe-out" publishes to probe/v, and
// "probe-in" takes it from there, so a value written to the one shows up at
// the other only after a round trip through the broker.
std::string ProbeConnectionsJson(int iPort);
// The time a value written to the probe through the REST API takes to reach
// the other side, or nothing when it did not within iLimit.
std::optional<std::chrono::milliseconds> ProbeRoundTrip(int iRestPort, const std::string& iValue,
                                                        std::chrono::milliseconds iLimit);

// A number from /proc/<pid>/status ("Threads", "VmRSS" in KiB); -1 when missing.
long ProcessStatusField(pid_t iPid, const std::string& iField);

}  // namespace testutil
