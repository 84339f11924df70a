#include "support/Xvfb.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace xsession {

namespace {

class TPipe {
public:
  TPipe() { fOk = ::pipe2(fFds, O_CLOEXEC) == 0; }
  ~TPipe()
  {
    CloseWriteEnd();
    if (fFds[0] >= 0) ::close(fFds[0]);
  }
  bool Ok() const { return fOk; }
  int ReadEnd() const { return fFds[0]; }
  int WriteEnd() const { return fFds[1]; }
  void CloseWriteEnd()
  {
    if (fFds[1] >= 0) ::close(fFds[1]);
    fFds[1] = -1;
  }

private:
  int fFds[2] = {-1, -1};
  bool fOk = false;
};

}  // namespace

TXvfb::~TXvfb()
{
  fProcess.Stop();
}

bool TXvfb::Start(const std::filesystem::path& iLogFile, std::chrono::milliseconds iTimeout)
{
  TPipe pipe;
  if (!pipe.Ok()) {
    fError = "pipe failed";
    return false;
  }
  // Only the write end goes to the server; it reports its display number there.
  ::fcntl(pipe.WriteEnd(), F_SETFD, 0);
  // -noreset: by default the server resets when its last client leaves and
  // refuses connections meanwhile, so the next test of a suite sharing it
  // could not open the display.
  try {
    fProcess.Start({"Xvfb", "-displayfd", std::to_string(pipe.WriteEnd()), "-screen", "0", "1280x1024x24",
                    "-nolisten", "tcp", "-noreset"},
                   iLogFile.string());
  } catch (const std::exception& e) {
    fError = e.what();
    return false;
  }
  pipe.CloseWriteEnd();

  std::string text;
  const auto end = std::chrono::steady_clock::now() + iTimeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      fError = "Xvfb did not report its display in time";
      fProcess.Stop();
      return false;
    }
    pollfd poller{.fd = pipe.ReadEnd(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[64];
    const ssize_t count = ::read(pipe.ReadEnd(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      fError = "Xvfb ended before it reported a display: " + testutil::ReadFile(iLogFile);
      fProcess.Stop();
      return false;
    }
    text.append(buffer, static_cast<size_t>(count));
  }
  fDisplay = ":" + text.substr(0, text.find('\n'));
  return true;
}

}  // namespace xsession
