/*
 * InstallCrashReporter stores the report path in a fixed buffer. On its first call only, it warms
 * up backtrace and routes fatal signals and std::terminate to handlers that write one report
 * through WriteReportTo and then end the process. WriteBugReport uses the same writer on demand.
 * gCrashing lets only the first fatal path write, so a later crash does not overwrite that report.
 */
#include "Classes/Program/CrashReport.h"

#include "OrdalinkVersion.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

// The path lives in a fixed buffer: the signal handler may not allocate.
char gReportFile[4096];
std::mutex gReportFileLock;
std::atomic<bool> gInstalled{false};
std::atomic<bool> gCrashing{false};

// write may take fewer bytes than asked, hence the loop. After an error or a zero-byte write, the
// rest of the text is dropped.
void WriteText(int iFd, const char* iText)
{
  size_t left = std::strlen(iText);
  while (left > 0) {
    const ssize_t written = ::write(iFd, iText, left);
    if (written <= 0) return;
    iText += written;
    left -= size_t(written);
  }
}

void WriteNumber(int iFd, long iNumber)
{
  // Digits are built backwards from the buffer's end. 24 bytes hold a 64-bit value's 20 digits, a
  // sign and the NUL. Negating in unsigned arithmetic also covers the most negative long; -305
  // gives "-305".
  char digits[24];
  char* p = digits + sizeof digits;
  *--p = '\0';
  const bool negative = iNumber < 0;
  unsigned long value = negative ? 0ul - static_cast<unsigned long>(iNumber) : static_cast<unsigned long>(iNumber);
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (negative) *--p = '-';
  WriteText(iFd, p);
}

// Async-signal-safe: only open/write/close, time, backtrace (its one-time
// set-up, which loads the unwinder and allocates, was done at install) and
// backtrace_symbols_fd; no stdio, no allocation.
bool WriteReportTo(const char* iFile, const char* iReason, const char* iDetails = nullptr)
{
  if (iFile[0] == '\0') return false;
  // O_TRUNC makes each report replace the previous one. A new file is readable by its owner only.
  const int fd = ::open(iFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  WriteText(fd, "Ordalink " ORDALINK_VERSION_TEXT " bug report\nReason: ");
  WriteText(fd, iReason);
  WriteText(fd, "\nProcess: ");
  WriteNumber(fd, long(::getpid()));
  WriteText(fd, "\nTime: ");
  WriteNumber(fd, long(std::time(nullptr)));
  WriteText(fd, "\n\n");
  if (iDetails && *iDetails) {
    WriteText(fd, iDetails);
    WriteText(fd, "\n");
  }
  WriteText(fd, "Backtrace:\n");
  void* frames[64];
  // At most 64 frames; deeper stacks lose their outermost callers.
  const int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, fd);
  ::close(fd);
  return true;
}

void OnFatalSignal(int iSignal)
{
  // Only the first fatal path writes; any later one goes straight to the default action.
  if (!gCrashing.exchange(true)) {
    const char* reason = "fatal signal";
    switch (iSignal) {
    case SIGSEGV: reason = "SIGSEGV (invalid memory access)"; break;
    case SIGBUS: reason = "SIGBUS (bus error)"; break;
    case SIGILL: reason = "SIGILL (illegal instruction)"; break;
    case SIGFPE: reason = "SIGFPE (arithmetic error)"; break;
    case SIGABRT: reason = "SIGABRT (aborted)"; break;
    }
    WriteReportTo(gReportFile, reason);
  }
  // Let the default action end the process (and leave a core where enabled).
  std::signal(iSignal, SIG_DFL);
  ::raise(iSignal);
}

void OnTerminate()
{
  const char* reason = "std::terminate";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      // Static, so the reason stays valid after the catch block; long messages are cut to fit.
      static char text[1024];
      std::snprintf(text, sizeof text, "unhandled exception: %s", e.what());
      reason = text;
    } catch (...) {
      reason = "unhandled exception of unknown type";
    }
  }
  if (!gCrashing.exchange(true)) WriteReportTo(gReportFile, reason);
  // Restoring the default first means abort skips OnFatalSignal and a second report.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

} // namespace

void InstallCrashReporter(const std::string& iBugReportFile)
{
  {
    std::lock_guard<std::mutex> lock(gReportFileLock);
    std::snprintf(gReportFile, sizeof gReportFile, "%s", iBugReportFile.c_str());
  }
  // The path is replaced on every call, but the handlers are installed once.
  if (gInstalled.exchange(true)) return;
  // The first backtrace() loads the unwinder library (dlopen, malloc): done
  // here, so the signal handler never does it.
  void* warmUp[2];
  (void)::backtrace(warmUp, 2);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  // The default returns on entry, so a fault inside the handler ends the process instead of
  // recursing.
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

bool WriteBugReport(const std::string& iReason, const std::string& iDetails)
{
  // The lock keeps InstallCrashReporter from changing the path while it is opened.
  std::lock_guard<std::mutex> lock(gReportFileLock);
  return WriteReportTo(gReportFile, iReason.c_str(), iDetails.c_str());
}

std::string GetBugReportFile()
{
  std::lock_guard<std::mutex> lock(gReportFileLock);
  return gReportFile;
}
