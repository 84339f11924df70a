#pragma once
// The program's one I/O reactor: every socket and every timer of the process
// completes on one Asio io_context, run by a small fixed set of I/O threads
// ("IOThread 1" .. "IOThread n": one per core, at least two), however many
// connections and clients there are. Handlers on these threads never block:
// work that may (a device write, a script, a synchronous request) is handed to
// the worker pool (Classes/Work/WorkerPool.h). Handlers that belong to one socket
// run on a strand of their own, so they never run at the same time.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <vector>

class TIOReactor {
public:
  // The process-wide reactor, started on first use and stopped at exit.
  static TIOReactor& Shared();

  explicit TIOReactor(size_t iThreads);
  // Stops the context and joins the threads; handlers still queued are dropped.
  ~TIOReactor();
  TIOReactor(const TIOReactor&) = delete;
  TIOReactor& operator=(const TIOReactor&) = delete;

  boost::asio::io_context& Context() { return fContext; }
  size_t ThreadCount() const { return fThreads.size(); }
  // True on one of this reactor's I/O threads.
  bool OnIOThread() const;

  // One per core, at least two.
  static size_t DefaultThreadCount();

private:
  boost::asio::io_context fContext;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> fWork;
  std::vector<std::thread> fThreads;
};
