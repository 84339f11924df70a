#pragma once
// Sockets a library owns (libcurl's, c-ares'), watched on the I/O reactor for
// the library: the library says which descriptor it wants to read or write,
// the watch waits for it with Asio on the library's strand and calls back
// when it is ready. A descriptor is let go, never closed: it is the library's.
//
//   auto watch = TDescriptorWatch::Make(context, strand, [](int iFd, bool iRead, bool iFailed) { ... });
//   watch->Set(fd, true, false);   // on the strand: wait until fd is readable
//   watch->Set(fd, false, false);  // the library stopped using it
//
// The callback runs on the strand; afterwards the descriptor is watched again
// for what is still wanted.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <unordered_map>

// Runs iWork on iStrand and waits until it ran (a driver's close, from its
// owner's destructor); runs it at once when iContext has stopped, as its
// threads are gone then.
void RunOnStrandAndWait(boost::asio::io_context& iContext,
                        const boost::asio::strand<boost::asio::io_context::executor_type>& iStrand,
                        const std::function<void()>& iWork);

class TDescriptorWatch : public std::enable_shared_from_this<TDescriptorWatch> {
public:
  using TStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  // iRead: readable (else writable); iFailed: the wait itself failed.
  using TReady = std::function<void(int iFd, bool iRead, bool iFailed)>;

  static std::shared_ptr<TDescriptorWatch> Make(boost::asio::io_context& iContext, TStrand iStrand, TReady iReady);

  // On the strand: watches iFd for reading and/or writing; neither lets it
  // go. False when it cannot be watched.
  bool Set(int iFd, bool iRead, bool iWrite);
  // On the strand: lets every descriptor go; no callback comes afterwards.
  void Clear();

  TDescriptorWatch(boost::asio::io_context& iContext, TStrand iStrand, TReady iReady);

private:
  struct TSocket;
  void Arm(const std::shared_ptr<TSocket>& iSocket);
  void Watch(const std::shared_ptr<TSocket>& iSocket, bool iRead);

  boost::asio::io_context& fContext;
  TStrand fStrand;
  TReady fReady;
  std::unordered_map<int, std::shared_ptr<TSocket>> fSockets;
};
