// Client side of Ember+ without a transport: fed the bytes a provider sends,
// it keeps the provider's tree, walks it with GetDirectory requests, writes
// values and matrix connections and keeps the link alive. Everything it wants
// to send goes out through OnSendBytes.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberGlow.h"
#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"
#include "Protocols/EmberPlus/Codec/EmberPlusBase.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <vector>

struct TEmberPlusMatrixConnection {
  int32_t Target = 0;
  std::vector<int32_t> Sources;
  EGlowConnectionOperation Operation = GlowConnectionOperation_Absolute;
};

class TEmberPlusConsumer : public TEmberPlusBase {
public:
  using TSendBytesEvent = std::function<void(TEmberPlusConsumer& iSender, const std::vector<uint8_t>& iData)>;
  using TElementReceivedEvent =
    std::function<void(TEmberPlusConsumer& iSender, TGlowTreeElement* iElement, uint32_t iFields, bool iIsNew)>;
  using TNodeReceivedEvent =
    std::function<void(TEmberPlusConsumer& iSender, TGlowTreeNode* iNode, uint32_t iFields, bool iIsNew)>;
  using TParameterReceivedEvent =
    std::function<void(TEmberPlusConsumer& iSender, TGlowTreeParameter* iParameter, uint32_t iFields, bool iIsNew)>;
  using TMatrixReceivedEvent = std::function<void(TEmberPlusConsumer& iSender, TGlowTreeMatrix* iMatrix, bool iIsNew)>;
  using TMatrixConnectionChangedEvent =
    std::function<void(TEmberPlusConsumer& iSender, TGlowTreeMatrix* iMatrix, int32_t iTarget)>;
  using TEnumerateNodeEvent = std::function<void(TEmberPlusConsumer& iSender, TGlowTreeNode* iNode, bool& oEnumerate)>;
  using TEnumerateMatrixEvent =
    std::function<void(TEmberPlusConsumer& iSender, TGlowTreeMatrix* iMatrix, bool& oEnumerate)>;
  // iHandler: the reader callback that failed ("OnGlowNode", "OnGlowParameter",
  // "OnGlowMatrix", "OnGlowConnection" or "OnGlowOtherPackage").
  using THandlerExceptionEvent =
    std::function<void(TEmberPlusConsumer& iSender, const std::string& iHandler, const std::exception& iError)>;
  using TNotifyEvent = std::function<void(TEmberPlusConsumer& iSender)>;

  static constexpr size_t kMaxRequestPathLength = 32;
  // The read time-out is reported this long after the keep-alive point.
  static constexpr int64_t kReadTimeoutGraceMs = 5000;
  // With KeepaliveInterval 0: silence between keep-alive requests, well within
  // the idle limit of common providers (30 s).
  static constexpr int64_t kIdleKeepaliveMs = 10000;

  explicit TEmberPlusConsumer(TMillisecondClock iClock = MillisecondClock);
  ~TEmberPlusConsumer() override;

  bool DefaultEnumerateNode() const { return fDefaultEnumerateNode; }
  void SetDefaultEnumerateNode(bool iValue) { fDefaultEnumerateNode = iValue; }
  bool DefaultEnumerateMatrix() const { return fDefaultEnumerateMatrix; }
  void SetDefaultEnumerateMatrix(bool iValue) { fDefaultEnumerateMatrix = iValue; }
  // Seconds; 0 = no read time-out, and a keep-alive request every
  // kIdleKeepaliveMs of silence only to keep the link open.
  int32_t KeepaliveInterval() const { return fKeepaliveInterval; }
  void SetKeepaliveInterval(int32_t iSeconds) { fKeepaliveInterval = iSeconds; }

  // Bytes from the provider. Reader callbacks run before it returns. A failing
  // callback goes to OnDataReceivedException when assigned; otherwise the
  // first such exception leaves this call after the rest of the bytes were
  // decoded.
  void DataReceived(std::span<const uint8_t> iData);
  // Idle tick: the transport calls it whenever nothing arrived for a while.
  void NoDataReceived();

  // GetDirectory on the root. Also the start of a link: the idle time is
  // counted from here, not from the bytes of an earlier link.
  void EnumerateRoot();
  void EnumeratePath(std::span<const int32_t> iPath);
  // Empties the tree and forgets partial input (the link dropped).
  void ClearTree();

  // Not locked: one package with the path and the value field only.
  void SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue);
  // Converts the value to the parameter's type first. Throws EGlowTreeError
  // "Unknown identifier path: %s", "Not a parameter: %s" or a conversion error.
  void SendParameterValueByIdentifierPath(const std::string& iIdentifierPath, const TGlowTreeValue& iValue);
  // Not locked: one package with the given connections of the matrix.
  void SendMatrixConnections(std::span<const int32_t> iPath, std::span<const TEmberPlusMatrixConnection> iConnections);
  // Throws "Unknown identifier path: %s" or "Not a matrix: %s".
  void SendMatrixConnectionByIdentifierPath(const std::string& iIdentifierPath,
                                            std::span<const TEmberPlusMatrixConnection> iConnections);

  TSendBytesEvent OnSendBytes;
  TElementReceivedEvent OnElementReceived;
  TNodeReceivedEvent OnNodeReceived;
  TParameterReceivedEvent OnParameterReceived;
  TMatrixReceivedEvent OnMatrixReceived;
  TMatrixConnectionChangedEvent OnMatrixConnectionChanged;
  TEnumerateNodeEvent OnEnumerateNode;
  TEnumerateMatrixEvent OnEnumerateMatrix;
  THandlerExceptionEvent OnDataReceivedException;
  TNotifyEvent OnReadTimeout;

private:
  void SendPackage(const std::function<void(emberplus::GlowOutput&)>& iWriter);
  void DoEnumeratePath(std::span<const int32_t> iPath, EGlowElementType iType = GlowElementType_Node);
  void DoEnumerate(const TGlowTreeElement& iElement);
  // The parent node of a received element and its number; false when the
  // path is empty or the parent is unknown or not a node.
  bool FindParent(emberplus::GlowPathView iPath, TGlowTreeNode*& oParent, int32_t& oNumber) const;
  void RestartIdleTime();

  void GlowNodeReceived(const emberplus::GlowNode& iNode, uint32_t iFields, emberplus::GlowPathView iPath);
  void GlowParameterReceived(const emberplus::GlowParameter& iParameter, uint32_t iFields,
                             emberplus::GlowPathView iPath);
  void GlowMatrixReceived(const emberplus::GlowMatrix& iMatrix, emberplus::GlowPathView iPath);
  void GlowConnectionReceived(const emberplus::GlowConnection& iConnection, emberplus::GlowPathView iPath);
  void OtherPackageReceived(std::span<const uint8_t> iPackage);
  void HandleCallbackException(const char* iHandler, const std::function<void()>& iCallback);

  emberplus::GlowReader fGlowReader;
  bool fDefaultEnumerateNode = true;
  bool fDefaultEnumerateMatrix = true;
  int32_t fKeepaliveInterval = 0;
  int64_t fLastPacketReceived = 0;
  bool fKeepaliveSent = false;
  bool fTimeoutSent = false;
  int64_t fIdleKeepalivesSent = 0;  // in the current silence, with KeepaliveInterval 0
};
