#pragma once
// Base of the connection types that talk to a device over one TCP link: host
// and port in the configuration, a self-reconnecting TCP client owned by the
// connection and switched on with it, the client's state driving the
// connection's sub-state and its log lines becoming the connection's own.
//
// Every TCP type attaches a framing in its constructor (SetFraming; starting
// without one is a programming error): what arrives is cut into frames on the
// link's I/O strand and the frames reach ClientFrameReceived in order, one at
// a time, together with the client's other events (never on an I/O thread, so
// a handler may write); SendFrame writes one frame.
// A framing error (an overlong line, an impossible length) is logged "Read
// error: %s" and drops the link; a new link starts with a clean framing. A
// link with a read time-out (the client's SetReadTimeout) counts silence
// longer than it as a lost link ("Read error: Read timeout"). A
// request/answer protocol runs its exchanges through fAnswers and gets the
// frame that answers each; every other frame still reaches
// ClientFrameReceived.
// Its configuration data derives through TTCPConnectionConfigDataClass, which
// supplies the protocol's default port:
//
//   class TFooConfigData final : public TTCPConnectionConfigDataClass<TFooConfigData> {
//   public:
//     static constexpr std::string_view ClassID = "Foo";
//     static constexpr int DefaultPort = 2008;
//   };
//   class TFooConnection final : public TConnectionOf<TFooConfigData, TBaseTCPConnection> {
//   public:
//     TFooConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
//         : TConnectionOf(iContext, iConfigData)
//     {
//       SetFraming(std::make_unique<TLineFraming>(TLineFramingOptions{}));
//     }
//     ...
//   };

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Net/AnswerAwaiter.h"
#include "Classes/Net/Framing.h"
#include "Classes/Net/SimpleTCPClient.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TBaseTCPConnectionConfigData : public TBaseParameterConnectionConfigData {
public:
  std::string Host;
  int Port = 0;

  // The protocol's default port.
  virtual int GetDefaultPort() const = 0;

  // "Host" (always, also when empty) and "Port" (always, as a number; default
  // GetDefaultPort) behind the inherited keys, in the group "Network Connection".
  static const TSettingsTable& SettingsTable();
};

// The class helper of TCP configuration data: a new configuration gets the
// type's DefaultPort.
template <class TSelf, class TBase = TBaseTCPConnectionConfigData>
class TTCPConnectionConfigDataClass : public TConnectionConfigDataClass<TSelf, TBase> {
public:
  TTCPConnectionConfigDataClass() { this->Port = TSelf::DefaultPort; }
  int GetDefaultPort() const override { return TSelf::DefaultPort; }
};

class TBaseTCPConnection : public TBaseParameterConnection {
public:
  using TConfigDataType = TBaseTCPConnectionConfigData;

  ~TBaseTCPConnection() override;

  const TBaseTCPConnectionConfigData& GetTCPConfigData() const
  {
    return static_cast<const TBaseTCPConnectionConfigData&>(fConfigData);
  }

protected:
  // Creates the client on the context's intervals and wires its events to the
  // slots below.
  TBaseTCPConnection(const TConnectionContext& iContext, TBaseTCPConnectionConfigData& iConfigData);

  // Switches the client on: connecting happens on the I/O reactor. Raises
  // std::logic_error when the type attached no framing.
  void DoStart() override;
  // Switches the client off (its link ends at once, so no write or exchange
  // waits on the peer any more) before writes stop and any type releases its
  // own resources, so no client event reaches the type afterwards.
  void DoSwitchLinkOff() override;

  // The client's events, in order on its event lane (see SimpleTCPClient.h).
  // The link is up (and already being read).
  virtual void ClientNewConnection() {}
  // The link went down: clear per-link protocol state here.
  virtual void ClientDisconnected() {}
  virtual void ClientStateChange(TTCPConnectionState iState);
  virtual void ClientLog(TTCPLogLevel iLevel, const std::string& iText);

  // Attaches the framing (in the type's constructor, before Start).
  void SetFraming(std::unique_ptr<IFraming> iFraming);
  // One whole frame, in order with the events.
  virtual void ClientFrameReceived(const std::string& iFrame) {}
  // Encodes the frame with the attached framing and queues it (the client's
  // WriteBytes: writes never interleave and never wait for the peer).
  // EFramingError (a line with CR, LF or NUL, for example), ENotConnected and
  // the client's "is not taking data" ESocketError leave with nothing sent.
  void SendFrame(std::string_view iFrame);
  // Several frames in one write, so nothing comes between them; all are
  // encoded first, so one that cannot be sent leaves the others unsent too.
  void SendFrames(const std::vector<std::string>& iFrames);
  // Feeds bytes from the link to the framing and hands on the frames (on the
  // link's strand): the answer an exchange of fAnswers awaits to it, the
  // others to ClientFrameReceived. A framing error goes to an exchange under
  // way (its caller reports it), else it is logged; either way the link drops.
  void FeedFraming(std::string_view iBytes);

  // The link brought no bytes for the context's NoDataInterval (an event).
  virtual void ClientNoDataReceived() {}

  std::unique_ptr<TSimpleTCPClient> fTCPClient;
  std::unique_ptr<IFraming> fFraming;
  // Request and answer on a framed link, one exchange at a time:
  //   fAnswers.Exchange(isAnswer, [&] { SendFrame(request); }, timeout)
  // gets the frame isAnswer accepts. It raises what the send raises,
  // ESocketError "Read timeout" when no answer comes in time,
  // ELinkInterrupted when the link goes down meanwhile, the framing's error
  // when the answer breaks the framing, or what isAnswer raises; the link
  // stays up whatever happens: dropping it is the caller's choice.
  TAnswerAwaiter fAnswers;
};
