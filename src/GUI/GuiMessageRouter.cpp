/*
 * Subscribes one Qt-side bus receiver to the parameter, connection-state and log payloads, and
 * passes each message to the sinks attached under that message's connection ID in a multimap. Both
 * state message types share one path, which calls the window-wide state handler first and then the
 * sinks. Log messages go to the window-wide log handler and, when they carry an origin, to that
 * origin's sinks. Dispatch copies the sink list and checks membership again before each call, so
 * handlers may attach or detach while a message is being delivered.
 */
#include "GUI/GuiMessageRouter.h"

#include <algorithm>

TGuiMessageRouter::TGuiMessageRouter(TSimpleMQBus& iBus) : fReceiver(std::make_unique<TQtBusReceiver>(iBus))
{
  fReceiver->SubscribeData<TDeclareParameterMessage>([this](TSimpleMQReceiver&, const TDeclareParameterMessage& iMessage) {
    Dispatch(iMessage.Connection, [&](IConnectionMessageSink& iSink) { iSink.ReceiverDeclareParameter(iMessage); });
  });
  fReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        Dispatch(iMessage.Connection,
                 [&](IConnectionMessageSink& iSink) { iSink.ReceiverParameterStateChange(iMessage); });
      });
  // One lambda serves both state message types, so a state change and a sub-state change reach
  // OnConnectionStateChange and the sinks in exactly the same way.
  auto stateChange = [this](const std::string& iConnection) {
    if (OnConnectionStateChange) OnConnectionStateChange(iConnection);
    Dispatch(iConnection, [](IConnectionMessageSink& iSink) { iSink.ReceiverConnectionStateChange(); });
  };
  fReceiver->SubscribeData<TConnectionStateMessage>(
      [stateChange](TSimpleMQReceiver&, const TConnectionStateMessage& iMessage) { stateChange(iMessage.Connection); });
  fReceiver->SubscribeData<TConnectionSubStateMessage>(
      [stateChange](TSimpleMQReceiver&, const TConnectionSubStateMessage& iMessage) {
        stateChange(iMessage.Connection);
      });
  fReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    if (OnLog) OnLog(iMessage);
    // A log message with an empty Origin goes only to OnLog.
    if (!iMessage.Origin.empty())
      Dispatch(iMessage.Origin, [&](IConnectionMessageSink& iSink) { iSink.ReceiverLog(iMessage); });
  });
}

TGuiMessageRouter::~TGuiMessageRouter()
{
  // Leave the bus before the sink table goes.
  fReceiver.reset();
}

void TGuiMessageRouter::Attach(const std::string& iConnectionID, IConnectionMessageSink& iSink)
{
  // There is no duplicate check: attaching the same sink twice under one ID stores two entries,
  // and each Detach call removes only one of them.
  fSinks.emplace(iConnectionID, &iSink);
}

void TGuiMessageRouter::Detach(const std::string& iConnectionID, IConnectionMessageSink& iSink)
{
  // Removes the first entry that matches both the ID and the sink; a pair that was never attached
  // is ignored.
  auto [first, last] = fSinks.equal_range(iConnectionID);
  for (auto it = first; it != last; ++it)
    if (it->second == &iSink) {
      fSinks.erase(it);
      return;
    }
}

size_t TGuiMessageRouter::SinkCount(const std::string& iConnectionID) const
{
  return fSinks.count(iConnectionID);
}

template <class F>
void TGuiMessageRouter::Dispatch(const std::string& iConnectionID, const F& iCall)
{
  // A handler may detach sinks (its own or others): take the list first and
  // call only those still attached.
  std::vector<IConnectionMessageSink*> sinks;
  auto [first, last] = fSinks.equal_range(iConnectionID);
  for (auto it = first; it != last; ++it) sinks.push_back(it->second);
  for (IConnectionMessageSink* sink : sinks) {
    // Checks against the current table, so a sink detached by an earlier handler in this loop is
    // skipped, and a sink attached during the loop is first called on the next message.
    auto [from, to] = fSinks.equal_range(iConnectionID);
    if (std::none_of(from, to, [&](const auto& iEntry) { return iEntry.second == sink; })) continue;
    try {
      iCall(*sink);
    } catch (...) {
      // As on the bus: a failing handler does not keep the others from the message.
    }
  }
}
