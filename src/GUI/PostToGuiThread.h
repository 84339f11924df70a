#pragma once
// Runs a call on a QObject's thread (the GUI thread) through Qt's event queue,
// from any thread:
//
//   PostToGuiThread(window, [window] { RaiseMainWindow(*window); });
//
// Qt hands the call over under a lock of its own, which ThreadSanitizer cannot
// see in a Qt not built for it. Under ThreadSanitizer the hand-over is told to
// it here, as Qt's queue orders it, both ways: the poster's writes (the call's
// captures included) come before the call runs, or is dropped with its
// receiver; and the call's work comes before the call object is destroyed,
// which Qt may do on the posting thread once the GUI thread has run it (the
// poster holds a reference until its post returns). So the checker needs no
// blanket suppression of Qt and still reports a race in our code around the
// hand-over.

#include <QMetaObject>
#include <QObject>

#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace post_to_gui_detail {

#if defined(__SANITIZE_THREAD__)
// One address stands for every thread's event queue: a post and the turn of
// the loop that takes it are ordered by the queue's lock.
inline char gQueue;
inline void HandedOver() { __tsan_release(&gQueue); }
inline void TakenOver() { __tsan_acquire(&gQueue); }
#else
inline void HandedOver() {}
inline void TakenOver() {}
#endif

template <class F>
class TPostedCall {
public:
  explicit TPostedCall(F&& iCall) : fCall(std::move(iCall)) {}
  // Qt moves the call into the object it queues: the hand-over follows the last move.
  TPostedCall(TPostedCall&& ioOther) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fCall(std::move(ioOther.fCall))
  {
    HandedOver();
  }
  TPostedCall(const TPostedCall&) = delete;
  TPostedCall& operator=(const TPostedCall&) = delete;
  TPostedCall& operator=(TPostedCall&&) = delete;
  // Also a call dropped with its receiver; and one run on the GUI thread, then
  // destroyed on the posting thread: it takes over what the run handed back.
  ~TPostedCall() { TakenOver(); }

  void operator()()
  {
    TakenOver();
    fCall();
    HandedOver();  // to whichever thread destroys the call
  }

private:
  F fCall;
};

}  // namespace post_to_gui_detail

template <class F>
void PostToGuiThread(QObject* iContext, F&& iCall)
{
  using TCall = post_to_gui_detail::TPostedCall<std::decay_t<F>>;
  QMetaObject::invokeMethod(iContext, TCall(std::decay_t<F>(std::forward<F>(iCall))), Qt::QueuedConnection);
}
