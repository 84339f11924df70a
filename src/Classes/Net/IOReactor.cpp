#include "Classes/Net/IOReactor.h"

#include "Classes/Work/SimpleThread.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

thread_local const TIOReactor* tCurrentReactor = nullptr;

} // namespace

size_t TIOReactor::DefaultThreadCount()
{
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

TIOReactor& TIOReactor::Shared()
{
  // OpenSSL first (TLS links are set up on the reactor's and the pools'
  // threads): its exit clean-up then runs after those threads are joined, so
  // no thread's state is left behind. Its configuration is loaded here too:
  // loaded later, on the first thread that hashes or opens a TLS link, it
  // leaves that thread an error state that nothing frees.
  static const bool sslReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  (void)sslReady;
  static TIOReactor reactor(DefaultThreadCount());
  return reactor;
}

TIOReactor::TIOReactor(size_t iThreads)
    : fContext(int(std::max<size_t>(1, iThreads))), fWork(boost::asio::make_work_guard(fContext))
{
  for (size_t i = 0; i < std::max<size_t>(1, iThreads); ++i) {
    fThreads.emplace_back([this, i] {
      const std::string name = "IOThread " + std::to_string(i + 1);
      NameCurrentThread(name);
      tCurrentReactor = this;
      for (;;) {
        try {
          fContext.run();
          break;
        } catch (...) {
          // A handler that throws must not take the reactor down with it.
          ReportThreadException(name, std::current_exception());
        }
      }
      tCurrentReactor = nullptr;
      NameCurrentThread({});
    });
  }
}

TIOReactor::~TIOReactor()
{
  fWork.reset();
  fContext.stop();
  for (std::thread& thread : fThreads)
    if (thread.joinable())
      thread.join();
}

bool TIOReactor::OnIOThread() const
{
  return tCurrentReactor == this;
}
