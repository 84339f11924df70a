/*
 * Starts programs detached from this process and reaps them when they end. StartDetachedProgram
 * spawns each program in a new session with an empty signal mask and default signal handling.
 * Descriptors 0 to 2 are opened on /dev/null and all higher ones are closed. It then hands the pid
 * to a single reaper. The reaper keeps its children in a mutex-guarded list. A background thread,
 * started by the first Add, polls the children's process descriptors and an eventfd. Add writes to
 * that eventfd so the thread rebuilds its poll set.
 */
#include "Classes/Program/ChildProcess.h"

#include "Classes/Work/SimpleThread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <memory>
#include <mutex>

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace {

// Waits for the end of every program StartDetachedProgram started, each
// through a process descriptor, and reaps it. The thread starts with the
// first program and ends with the process.
class TChildReaper {
public:
  static TChildReaper& Instance()
  {
    static TChildReaper sReaper;
    return sReaper;
  }

  void Add(pid_t iPid)
  {
    // Yields -1 when the kernel cannot open a process descriptor; such a child is then checked on
    // a one-second timer.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
    {
      std::lock_guard lock(fLock);
      fChildren.push_back({iPid, pidFd});
      // The thread is created under the lock, so two Adds racing as the first cannot start two
      // threads.
      if (!fThread) {
        fThread = std::make_unique<TSimpleThread>(true, [this](TSimpleThread& iThread) { Run(iThread); }, "ChildReaper");
        fThread->Start();
      }
    }
    // Wakes the thread after the lock is released, so its next pass adds the new child to the poll
    // set.
    Wake();
  }

private:
  struct TChild {
    pid_t Pid;
    int PidFd;  // -1 when the kernel has no process descriptors: checked once a second
  };

  TChildReaper() : fWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Takes the thread out under the lock, then sets Terminate and wakes the blocking poll before
  // Stop waits for the thread to end.
  ~TChildReaper()
  {
    std::unique_ptr<TSimpleThread> thread;
    {
      std::lock_guard lock(fLock);
      thread = std::move(fThread);
    }
    if (thread) {
      thread->Terminate();
      Wake();
      thread->Stop();
    }
    for (const TChild& child : fChildren)
      if (child.PidFd >= 0) close(child.PidFd);
    if (fWakeFd >= 0) close(fWakeFd);
  }

  void Wake()
  {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fWakeFd, &one, sizeof(one));
  }

  void Run(TSimpleThread& iThread)
  {
    std::vector<pollfd> fds;
    while (!iThread.Terminated()) {
      bool withoutFd = false;
      {
        std::lock_guard lock(fLock);
        // Each pass tries every child with WNOHANG. A running child or an interrupted wait keeps
        // the entry; a reaped child, or any other failure such as a pid that is no longer a child,
        // drops it and closes its descriptor.
        std::erase_if(fChildren, [](const TChild& iChild) {
          int status;
          const pid_t done = waitpid(iChild.Pid, &status, WNOHANG);
          if (done == 0) return false;  // still running
          if (done < 0 && errno == EINTR) return false;
          if (iChild.PidFd >= 0) close(iChild.PidFd);
          return true;  // reaped, or no longer ours to wait for
        });
        fds.assign(1, pollfd{fWakeFd, POLLIN, 0});
        for (const TChild& child : fChildren) {
          if (child.PidFd >= 0) fds.push_back(pollfd{child.PidFd, POLLIN, 0});
          else withoutFd = true;
        }
      }
      // Uses a 1000 ms timeout only while some child lacks a descriptor; otherwise it waits until
      // a child ends or a wake arrives. Any poll failure other than EINTR ends the thread.
      if (poll(fds.data(), fds.size(), withoutFd ? 1000 : -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        // Reading resets the eventfd counter, so the next poll blocks again.
        [[maybe_unused]] ssize_t n = read(fWakeFd, &count, sizeof(count));
      }
    }
  }

  const int fWakeFd;
  std::mutex fLock;
  std::vector<TChild> fChildren;
  std::unique_ptr<TSimpleThread> fThread;
};

// Frees the spawn attributes and file actions on every way out.
struct TSpawnSetup {
  posix_spawnattr_t Attributes;
  posix_spawn_file_actions_t Actions;
  TSpawnSetup()
  {
    posix_spawnattr_init(&Attributes);
    posix_spawn_file_actions_init(&Actions);
  }
  ~TSpawnSetup()
  {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attributes);
  }
};

}  // namespace

pid_t StartDetachedProgram(const std::vector<std::string>& iArguments)
{
  if (iArguments.empty() || iArguments[0].empty()) throw EChildProcessError("No program given");
  std::vector<char*> argv;
  for (const std::string& argument : iArguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  TSpawnSetup setup;
  sigset_t signals;
  sigemptyset(&signals);
  // An empty mask, so the child does not inherit signals blocked in this process.
  posix_spawnattr_setsigmask(&setup.Attributes, &signals);
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  // Every catchable signal is reset to its default in the child; SIGKILL and SIGSTOP are left out
  // because their disposition cannot be changed.
  posix_spawnattr_setsigdefault(&setup.Attributes, &signals);
  posix_spawnattr_setflags(&setup.Attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&setup.Actions, fd, "/dev/null", O_RDWR, 0);
  // Closes every descriptor from 3 up in the child, so no open file of this process leaks into it.
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, 3);

  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &setup.Actions, &setup.Attributes, argv.data(), environ);
  // posix_spawnp returns an error number instead of setting errno; the number is turned into a
  // message.
  if (error != 0) throw EChildProcessError(std::error_code(error, std::generic_category()).message());
  // The child is registered only after a successful spawn.
  TChildReaper::Instance().Add(pid);
  return pid;
}
