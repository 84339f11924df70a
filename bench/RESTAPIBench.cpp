// REST API server: WebSocket frame codec, the push text, HTTP round trips on a
// kept-alive connection, and wrk (when installed) against the real server.

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Protocols/RESTAPI/RESTAPIServer.h"
#include "Classes/Net/WebSocketFrames.h"

// The process environment is handed to posix_spawn so that wrk runs with the same variables.
extern char** environ;

namespace {

void BM_WebSocketReadMaskedText(benchmark::State& state)
{
  // Passing a key produces a masked frame, as a client would send it, so the read includes
  // unmasking the payload.
  const std::array<uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  // The frame is encoded once; the loop measures reading only.
  const std::vector<uint8_t> frame =
      EncodeWebSocketFrame(TSimpleWSPacket::NewText(std::string(static_cast<size_t>(state.range(0)), 'a')), &key);
  for (auto _ : state) {
    // A fresh source in each iteration reads the same bytes from the start.
    TMemoryByteSource source(frame);
    TWebSocketFrameReader reader(source);
    TSimpleWSPacket packet;
    reader.ReadNext(packet);
    benchmark::DoNotOptimize(packet.Payload.data());
  }
  // Bytes processed are iterations times the payload length: 1,000 iterations of 1024 bytes count
  // 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_WebSocketReadMaskedText)->Arg(64)->Arg(1024)->Arg(65536);

void BM_RESTAPIPushFrame(benchmark::State& state)
{
  // What one parameter change costs before it is queued: filter, JSON text, frame.
  TRESTAPISettings settings;
  // "router/fader/1/level" is matched by the second expression.
  settings.WebSocketParameters = {"^mixer/", "^router/"};
  // The backend answers nothing and accepts writes without effect, so only the filter, JSON text
  // and framing are timed.
  struct TNoBackend final : IRESTAPIBackend {
    bool TryGetParameterInfo(const std::string&, const std::string&, TParameterInfo&) override { return false; }
    bool TryGetParameterState(const std::string&, const std::string&, TParameterState&) override { return false; }
    void PublishSetParameterValue(TSetParameterValueMessage) override {}
  } backend;
  TRESTAPIServer server(settings, backend);
  const TParameterValue value = TParameterValue::FromFloat(-12.5);
  for (auto _ : state) {
    const bool pass = server.PassesFilter("router/fader/1/level");
    std::vector<uint8_t> frame =
        EncodeWebSocketFrame(TSimpleWSPacket::NewText(ParameterPushToJson("router/fader/1/level", value)));
    benchmark::DoNotOptimize(pass);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_RESTAPIPushFrame);

// A backend with one known parameter.
class TBenchBackend final : public IRESTAPIBackend {
public:
  // Only the parameter name "level" is known; the first argument is ignored, so any connection
  // name finds it.
  bool TryGetParameterInfo(const std::string&, const std::string& iParameter, TParameterInfo& oInfo) override
  {
    if (iParameter != "level") return false;
    oInfo = TParameterInfo::Create("level", "Level", "", TParameterValueDefinition::NewFloat(), paReadWrite);
    return true;
  }
  bool TryGetParameterState(const std::string&, const std::string& iParameter, TParameterState& oState) override
  {
    if (iParameter != "level") return false;
    oState.CurrentValue = TParameterValue::FromFloat(-12.5);
    oState.ValueKnown = true;
    return true;
  }
  void PublishSetParameterValue(TSetParameterValueMessage) override {}
};

int ConnectLoopback(uint16_t iPort)
{
  // SOCK_CLOEXEC keeps this socket from being inherited by processes spawned later, such as wrk.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(iPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect the socket is closed and -1 is returned, so callers only need to check for
  // a negative result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_RESTAPIKeepAliveRead(benchmark::State& state)
{
  TBenchBackend backend;
  TRESTAPISettings settings;
  settings.BindIP = "127.0.0.1";
  // Port 0 lets the system pick a free port, which GetPort reports after Start.
  settings.Port = 0;
  TRESTAPIServer server(settings, backend);
  server.Start();
  const int fd = ConnectLoopback(server.GetPort());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  // HTTP/1.1 keeps the connection open, so every iteration reuses one socket and measures only the
  // request round trip.
  const std::string request = "GET /parameters/mixer/level HTTP/1.1\r\nHost: x\r\n\r\n";
  char buffer[4096];
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE.
    [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    // The reply ends with the 5-byte body "-12.5".
    while (reply.size() < 5 || reply.compare(reply.size() - 5, 5, "-12.5") != 0) {
      // A reply may arrive in several pieces, so receiving repeats until the body's value is the
      // tail of the collected text.
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        state.SkipWithError("connection lost");
        break;
      }
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  server.Stop();
}
BENCHMARK(BM_RESTAPIKeepAliveRead)->UseRealTime();

// Runs wrk against the server and reports its requests per second.
void RunWrk(benchmark::State& state, const std::string& iPath)
{
  // Without an executable wrk at this fixed path, the benchmark is skipped rather than failed.
  if (::access("/usr/bin/wrk", X_OK) != 0) {
    state.SkipWithError("wrk is not installed (scripts/setup)");
    return;
  }
  TBenchBackend backend;
  TRESTAPISettings settings;
  settings.BindIP = "127.0.0.1";
  settings.Port = 0;
  THTTPServerOptions options;
  // wrk's connections all come from loopback, which has no per-address share.
  options.MaxConnections = 200;
  TRESTAPIServer server(settings, backend, options);
  server.Start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + iPath;
  double requestsPerSecond = 0;
  for (auto _ : state) {
    int out[2];
    // wrk's standard output is read back through this pipe to find its summary.
    if (::pipe2(out, O_CLOEXEC) != 0) break;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the new descriptor, so wrk keeps the pipe as its standard
    // output while the original pipe ends still close on exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args{"wrk", "-t2", "-c32", "-d3s", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/usr/bin/wrk", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    // waitpid runs only when the spawn succeeded, since pid is meaningless otherwise.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    const size_t at = text.find("Requests/sec:");
    // 13 is the length of "Requests/sec:"; strtod skips the spaces after it and parses the figure.
    if (at != std::string::npos) requestsPerSecond = std::strtod(text.c_str() + at + 13, nullptr);
    // Any non-2xx reply marks the run as an error, since its rate would not be a valid
    // measurement.
    if (text.find("Non-2xx") != std::string::npos) state.SkipWithError("wrk saw error replies");
  }
  // The counter holds the last parsed figure, and it stays 0 when wrk printed none.
  state.counters["requests_per_second"] = requestsPerSecond;
  server.Stop();
}

void BM_RESTAPIWrkRead(benchmark::State& state)
{
  RunWrk(state, "/parameters/mixer/level");
}
// A single iteration means one three-second wrk run per benchmark.
BENCHMARK(BM_RESTAPIWrkRead)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RESTAPIWrkUpdate(benchmark::State& state)
{
  RunWrk(state, "/update?parameter=mixer/level&value=-6");
}
BENCHMARK(BM_RESTAPIWrkUpdate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
