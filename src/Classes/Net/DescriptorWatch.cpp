/*
 * Keeps one Asio descriptor for each socket number a library hands over, with at most one wait
 * pending per wanted direction; each wait's handler runs on the strand, reports through fReady and
 * re-arms what is still wanted. Descriptors are let go with release and never closed, and the
 * Removed flag turns the handlers of cancelled waits into no-ops. RunOnStrandAndWait lets a
 * destructor run a close on the strand and wait for it.
 */
#include "Classes/Net/DescriptorWatch.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <future>

namespace asio = boost::asio;

struct TDescriptorWatch::TSocket {
  TSocket(asio::io_context& iContext, int iFd) : Fd(iContext, iFd), Native(iFd) {}
  asio::posix::stream_descriptor Fd;
  const int Native;
  bool WantRead = false;
  bool WantWrite = false;
  // Set while a wait in that direction is pending, so Arm never queues a second one.
  bool ReadArmed = false;
  bool WriteArmed = false;
  bool Removed = false;
};

std::shared_ptr<TDescriptorWatch> TDescriptorWatch::Make(asio::io_context& iContext, TStrand iStrand, TReady iReady)
{
  return std::make_shared<TDescriptorWatch>(iContext, std::move(iStrand), std::move(iReady));
}

TDescriptorWatch::TDescriptorWatch(asio::io_context& iContext, TStrand iStrand, TReady iReady)
    : fContext(iContext), fStrand(std::move(iStrand)), fReady(std::move(iReady))
{
}

bool TDescriptorWatch::Set(int iFd, bool iRead, bool iWrite)
{
  if (!iRead && !iWrite) {
    const auto found = fSockets.find(iFd);
    if (found == fSockets.end()) return true;
    found->second->Removed = true;
    // Cancels the waits (their handlers see Removed) and unregisters the
    // descriptor from the reactor without closing it.
    found->second->Fd.release();
    fSockets.erase(found);
    return true;
  }
  // operator[] inserts an empty slot for a new descriptor; it is filled below or erased again.
  std::shared_ptr<TSocket>& socket = fSockets[iFd];
  if (!socket) {
    try {
      socket = std::make_shared<TSocket>(fContext, iFd);
    } catch (const std::exception&) {
      // Registering the descriptor with the reactor threw, so the empty slot goes and the caller
      // learns that the socket cannot be watched.
      fSockets.erase(iFd);
      return false;
    }
  }
  socket->WantRead = iRead;
  socket->WantWrite = iWrite;
  Arm(socket);
  return true;
}

void TDescriptorWatch::Clear()
{
  for (auto& [fd, socket] : fSockets) {
    socket->Removed = true;
    socket->Fd.release();
  }
  fSockets.clear();
}

void TDescriptorWatch::Arm(const std::shared_ptr<TSocket>& iSocket)
{
  if (iSocket->WantRead) Watch(iSocket, true);
  if (iSocket->WantWrite) Watch(iSocket, false);
}

// One wait for the socket to be ready in one direction, unless one is under way.
void TDescriptorWatch::Watch(const std::shared_ptr<TSocket>& iSocket, bool iRead)
{
  bool& armed = iRead ? iSocket->ReadArmed : iSocket->WriteArmed;
  if (armed) return;
  armed = true;
  iSocket->Fd.async_wait(
      iRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
      asio::bind_executor(fStrand, [self = shared_from_this(), iSocket, iRead](const boost::system::error_code& iError) {
        (iRead ? iSocket->ReadArmed : iSocket->WriteArmed) = false;
        if (iSocket->Removed) return;
        self->fReady(iSocket->Native, iRead, bool(iError));
        // The library may have let the socket go meanwhile, or want it no more.
        if (!iSocket->Removed) self->Arm(iSocket);
      }));
}

void RunOnStrandAndWait(asio::io_context& iContext, const asio::strand<asio::io_context::executor_type>& iStrand,
                        const std::function<void()>& iWork)
{
  // A stopped context would never run the posted work, so the wait below would never return.
  if (iContext.stopped()) {
    iWork();
    return;
  }
  std::promise<void> ran;
  // Capturing by reference holds because this function waits below until the work has run.
  asio::post(iStrand, [&] {
    iWork();
    ran.set_value();
  });
  ran.get_future().wait();
}
