#pragma once
// A transport that carries whole messages, such as a UDP datagram. The UDP
// socket (UdpTransport.h) implements it; the WebSocket client has its own
// message events (WebSocketClient.h). Stream transports (the TCP client)
// take a framing instead (Framing.h).

#include <functional>
#include <string>
#include <string_view>

struct TTransportMessage {
  std::string Bytes;
  bool Text = false;       // a WebSocket text message (UTF-8); datagrams are binary
  std::string PeerAddress; // where it came from, as numeric text (datagrams)
  int PeerPort = 0;
};

class IMessageTransport {
public:
  using TMessageEvent = std::function<void(const TTransportMessage& iMessage)>;
  using TErrorEvent = std::function<void(const std::string& iText)>;

  virtual ~IMessageTransport() = default;

  // Opens the transport and starts receiving; throws ESocketError
  // when it cannot be opened.
  virtual void Start() = 0;
  // Ends receiving and closes; idempotent.
  // Never called from the transport's own thread or events.
  virtual void Stop() noexcept = 0;
  // Sends one message to the peer; throws ESocketError when it cannot.
  virtual void Send(std::string_view iBytes, bool iText = false) = 0;

  // Set before Start. Run where the transport receives (see its header).
  TMessageEvent OnMessage;
  TErrorEvent OnError; // a receive error the transport survived
};
