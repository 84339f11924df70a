#pragma once
// Request and answer over a link whose frames arrive on another thread: a
// request is written, then its sender waits for the frame that answers it,
// while the reader offers every frame it gets. A frame that is no answer stays
// the reader's (an unsolicited report, handled as any other frame).
//
//   sender:  Exchange(isAnswer, send, timeout)   // one exchange at a time
//   reader:  if (!awaiter.Offer(frame)) HandleUnsolicited(frame);
//   owner:   awaiter.Fail(error)                 // stream broken
//            awaiter.Close(error) ... Reopen()   // reader ended ... next link
//
// No sockets and no threads of its own; the owner wires it to its transport.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class TAnswerAwaiter {
public:
  // Whether a frame answers the request under way. It runs on the reader's
  // thread under the awaiter's lock, so it must not start an exchange; an
  // exception from it ends the exchange with that exception (a frame that
  // shows the stream out of step, for example) and the frame counts as taken.
  using TIsAnswer = std::function<bool(const std::string& iFrame)>;

  // Waits for the exchanges before it, registers for the answer, then calls
  // iSend (which writes the request; its exceptions leave unchanged) and
  // waits up to iTimeout for the answer. Being registered before the request
  // goes out, it misses no quick answer, and a Close or Fail from then on ends
  // it at once. Raises ESocketError "Read timeout" when no answer comes in
  // time, or the error given to Fail, Close or raised by iIsAnswer.
  std::string Exchange(TIsAnswer iIsAnswer, const std::function<void()>& iSend, std::chrono::milliseconds iTimeout);

  // Reader: true when iFrame answered (or broke) the exchange under way and
  // is taken; false when nobody waits for it: no exchange is registered, the
  // one under way has its answer already, or its test refuses the frame.
  bool Offer(const std::string& iFrame);
  // How many frames Offer has refused so far: a protocol whose answers do not
  // say which request they answer counts them to notice that a frame came
  // which was nobody's, and so that an answer may have been taken by the
  // wrong request.
  uint64_t RefusedFrames() const;
  // Ends the exchange under way with iError; false when none waits.
  bool Fail(std::exception_ptr iError);
  // Fail, and every exchange until Reopen fails at once with iError (the
  // reader has ended: no answer can come).
  void Close(std::exception_ptr iError);
  void Reopen();

private:
  std::mutex fTurn; // one exchange at a time, in the order they come
  mutable std::mutex fLock;
  std::condition_variable fAnswered;
  TIsAnswer fIsAnswer; // set while an exchange waits
  std::optional<std::string> fAnswer;
  std::exception_ptr fError;
  std::exception_ptr fClosed; // set while closed
  uint64_t fRefused = 0;
};
