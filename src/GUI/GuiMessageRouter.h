#pragma once
// The one bus receiver of the user interface. Every window that shows one
// connection attaches itself under that connection's ID and gets only the
// messages of that connection; window-wide handlers (the main window's log
// and list) see every message. Handlers run on the GUI thread.
//
// Only the payload types the windows take are queued for the GUI, so a
// burst of messages for one connection is one queue, not one per window.

#include "Classes/Values/GlobalTypes.h"
#include "GUI/GuiShared.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a window of one connection is told.
class IConnectionMessageSink {
public:
  virtual ~IConnectionMessageSink() = default;
  virtual void ReceiverDeclareParameter(const TDeclareParameterMessage& iMessage) = 0;
  virtual void ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage) = 0;
  // A TConnectionStateMessage or TConnectionSubStateMessage of the connection.
  virtual void ReceiverConnectionStateChange() = 0;
  virtual void ReceiverLog(const TLogMessage& iMessage) = 0;
};

class TGuiMessageRouter {
public:
  // GUI thread; the bus must outlive the router.
  explicit TGuiMessageRouter(TSimpleMQBus& iBus);
  ~TGuiMessageRouter();
  TGuiMessageRouter(const TGuiMessageRouter&) = delete;
  TGuiMessageRouter& operator=(const TGuiMessageRouter&) = delete;

  // A sink may be attached under one ID once; it must detach before it goes.
  // Attaching and detaching from inside a handler is allowed.
  void Attach(const std::string& iConnectionID, IConnectionMessageSink& iSink);
  void Detach(const std::string& iConnectionID, IConnectionMessageSink& iSink);
  size_t SinkCount(const std::string& iConnectionID) const;

  // Window-wide handlers: every log message, every state or sub-state change
  // (with the connection's ID).
  std::function<void(const TLogMessage&)> OnLog;
  std::function<void(const std::string&)> OnConnectionStateChange;

  // Publishes with the router's receiver as sender.
  template <class T>
  void PublishData(T iData)
  {
    fReceiver->Receiver().PublishData<T>(std::move(iData));
  }
  TQtBusReceiver& Receiver() { return *fReceiver; }

private:
  template <class F>
  void Dispatch(const std::string& iConnectionID, const F& iCall);

  std::multimap<std::string, IConnectionMessageSink*> fSinks;
  std::unique_ptr<TQtBusReceiver> fReceiver;
};
