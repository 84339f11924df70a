/*
 * Runs the consumer side of an Ember+ link. Incoming bytes pass through a GlowReader whose
 * callbacks merge each node, parameter, matrix and connection into the shared tree, each under the
 * parent found from its path. Outgoing requests are built with GlowOutput and handed to
 * OnSendBytes. Newly added nodes and matrices may trigger a GetDirectory request for their
 * children. Every received chunk resets the keep-alive and time-out state, and periodic
 * NoDataReceived calls advance it. DataReceived holds the recursive lock, so the reader's
 * callbacks run under it.
 */
#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"

#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <fmt/format.h>

#include <stdexcept>

using namespace emberplus;

namespace {

// The received element's child of class T: the existing one (null when it is
// of another class), else a new one from iAdd when iMayAdd.
template <class T, class TAdd>
T* ReceivedChild(TGlowTreeNode& iParent, int32_t iNumber, bool iMayAdd, TAdd&& iAdd, bool& oIsNew)
{
  TGlowTreeElement* child = nullptr;
  oIsNew = false;
  // An existing element of another class yields null rather than being replaced, so that update is
  // dropped.
  if (iParent.TryFindElementByNumber(iNumber, child))
    return dynamic_cast<T*>(child);
  if (!iMayAdd)
    return nullptr;
  oIsNew = true;
  // The caller decides whether an unknown number may be added. Node and parameter callers allow it
  // only when the identifier was sent.
  return iAdd();
}

}  // namespace

TEmberPlusConsumer::TEmberPlusConsumer(TMillisecondClock iClock)
  : TEmberPlusBase(std::move(iClock)),
    fGlowReader(GlowReaderCallbacks{
      .OnNode = [this](const GlowNode& n, GlowFieldFlags f, GlowPathView p) { GlowNodeReceived(n, f, p); },
      .OnParameter = [this](const GlowParameter& x, GlowFieldFlags f, GlowPathView p) { GlowParameterReceived(x, f, p); },
      .OnCommand = nullptr,
      .OnMatrix = [this](const GlowMatrix& m, GlowPathView p) { GlowMatrixReceived(m, p); },
      .OnConnection = [this](const GlowConnection& c, GlowPathView p) { GlowConnectionReceived(c, p); },
      .OnOtherPackage = [this](std::span<const uint8_t> b) { OtherPackageReceived(b); },
      .OnError = nullptr,
    })
{
  // Starting the idle clock here keeps the first NoDataReceived from firing a keep-alive or
  // time-out at once.
  fLastPacketReceived = Now();
}

TEmberPlusConsumer::~TEmberPlusConsumer() = default;

// ---------------------------------------------------------------- receiving

void TEmberPlusConsumer::DataReceived(std::span<const uint8_t> iData)
{
  auto lock = LockScope();
  // Any received bytes count as link activity, even a partial frame, and rearm every keep-alive
  // and time-out counter.
  fLastPacketReceived = Now();
  fKeepaliveSent = false;
  fTimeoutSent = false;
  fIdleKeepalivesSent = 0;
  // ReadAllBytes decodes every byte even when a handler throws. The first exception is rethrown
  // only once the reader is back in step.
  if (auto error = ReadAllBytes(fGlowReader, iData))
    std::rethrow_exception(error);
}

void TEmberPlusConsumer::NoDataReceived()
{
  auto lock = LockScope();
  const int64_t idle = Now() - fLastPacketReceived;
  // An interval of 0 means no read time-out.
  if (fKeepaliveInterval == 0) {
    // No read time-out, but a silent link is still kept alive: providers
    // drop a consumer that stays quiet for half a minute.
    if (idle >= fIdleKeepalivesSent * kIdleKeepaliveMs + kIdleKeepaliveMs) {
      fIdleKeepalivesSent = idle / kIdleKeepaliveMs;
      const auto bytes = s101::KeepAliveRequest(0);
      if (OnSendBytes)
        OnSendBytes(*this, bytes);
    }
    return;
  }
  // Seconds to milliseconds, widened to 64 bits before multiplying. For example, an interval of 5
  // gives 5000.
  const int64_t keepaliveMs = int64_t{fKeepaliveInterval} * 1000;
  // Time-out is checked first and reported once per silence. The keep-alive sent at keepaliveMs
  // gets kReadTimeoutGraceMs to be answered; with interval 5, the request goes at idle 5000 and
  // the time-out after 5000 plus the grace.
  if (!fTimeoutSent && idle > keepaliveMs + kReadTimeoutGraceMs) {
    fTimeoutSent = true;
    if (OnReadTimeout)
      OnReadTimeout(*this);
    return;
  }
  if (!fKeepaliveSent && idle >= keepaliveMs) {
    fKeepaliveSent = true;
    const auto bytes = s101::KeepAliveRequest(0);
    if (OnSendBytes)
      OnSendBytes(*this, bytes);
  }
}

void TEmberPlusConsumer::HandleCallbackException(const char* iHandler, const std::function<void()>& iCallback)
{
  // With no exception handler, a callback's exception propagates into the reader and out of
  // DataReceived. With one, it is reported and decoding goes on.
  if (!OnDataReceivedException) {
    iCallback();
    return;
  }
  try {
    iCallback();
  } catch (const std::exception& e) {
    OnDataReceivedException(*this, iHandler, e);
  } catch (...) {
    // A non-standard exception is wrapped in a runtime_error so that the handler always receives a
    // std::exception.
    OnDataReceivedException(*this, iHandler, std::runtime_error("unknown exception"));
  }
}

// Splits the path into parent path and last number. For example, {1,4,2} looks up {1,4} and yields
// 2. It fails for the empty root path, an unknown parent, or a parent that AsNode rejects.
bool TEmberPlusConsumer::FindParent(GlowPathView iPath, TGlowTreeNode*& oParent, int32_t& oNumber) const
{
  if (iPath.empty())
    return false;
  TGlowTreeElement* parent = nullptr;
  if (!fTree->TryFindElementByPath(iPath.first(iPath.size() - 1), parent))
    return false;
  oParent = parent->AsNode();
  oNumber = iPath.back();
  return oParent != nullptr;
}

void TEmberPlusConsumer::GlowNodeReceived(const GlowNode& iNode, uint32_t iFields, GlowPathView iPath)
{
  HandleCallbackException("OnGlowNode", [&] {
    TGlowTreeNode* parent = nullptr;
    int32_t number = 0;
    if (!FindParent(iPath, parent, number))
      return;
    bool isNew = false;
    // An unknown node is added only when its identifier came with it, since AddNodeWithNumber
    // names the new child.
    auto* node = ReceivedChild<TGlowTreeNode>(
      *parent, number, (iFields & GlowField::Identifier) != 0,
      [&] { return parent->AddNodeWithNumber(number, iNode.Identifier); }, isNew);
    if (node == nullptr)
      return;
    // iFields is passed so the tree element can tell which fields this update carried.
    node->ReadGlowNode(iNode, iFields);
    if (OnElementReceived)
      OnElementReceived(*this, node, iFields, isNew);
    if (OnNodeReceived)
      OnNodeReceived(*this, node, iFields, isNew);
    // Only a newly added node is enumerated, so repeated updates never re-request its children.
    if (!isNew)
      return;
    // OnEnumerateNode may override the default for each node.
    bool enumerate = fDefaultEnumerateNode;
    if (OnEnumerateNode)
      OnEnumerateNode(*this, node, enumerate);
    if (enumerate)
      DoEnumerate(*node);
  });
}

void TEmberPlusConsumer::GlowParameterReceived(const GlowParameter& iParameter, uint32_t iFields, GlowPathView iPath)
{
  HandleCallbackException("OnGlowParameter", [&] {
    TGlowTreeNode* parent = nullptr;
    int32_t number = 0;
    if (!FindParent(iPath, parent, number))
      return;
    bool isNew = false;
    // Same rule as nodes: an unknown parameter is added only when its identifier is present.
    auto* parameter = ReceivedChild<TGlowTreeParameter>(
      *parent, number, (iFields & GlowField::Identifier) != 0,
      [&] { return parent->AddParameterWithNumber(number, iParameter.Identifier); }, isNew);
    if (parameter == nullptr)
      return;
    parameter->ReadGlowParameter(iParameter, iFields);
    if (OnElementReceived)
      OnElementReceived(*this, parameter, iFields, isNew);
    if (OnParameterReceived)
      OnParameterReceived(*this, parameter, iFields, isNew);
  });
}

void TEmberPlusConsumer::GlowMatrixReceived(const GlowMatrix& iMatrix, GlowPathView iPath)
{
  HandleCallbackException("OnGlowMatrix", [&] {
    TGlowTreeNode* parent = nullptr;
    int32_t number = 0;
    if (!FindParent(iPath, parent, number))
      return;
    bool isNew = false;
    // Matrices are always added, with or without an identifier.
    auto* matrix = ReceivedChild<TGlowTreeMatrix>(
      *parent, number, true, [&] { return parent->AddMatrixWithNumber(number, iMatrix.Identifier); }, isNew);
    if (matrix == nullptr)
      return;
    matrix->ReadGlowMatrix(iMatrix);
    // Matrix updates carry no field flags, so 0 is passed.
    if (OnElementReceived)
      OnElementReceived(*this, matrix, 0, isNew);
    if (OnMatrixReceived)
      OnMatrixReceived(*this, matrix, isNew);
    if (!isNew)
      return;
    bool enumerate = fDefaultEnumerateMatrix;
    if (OnEnumerateMatrix)
      OnEnumerateMatrix(*this, matrix, enumerate);
    if (enumerate)
      DoEnumerate(*matrix);
  });
}

void TEmberPlusConsumer::GlowConnectionReceived(const GlowConnection& iConnection, GlowPathView iPath)
{
  HandleCallbackException("OnGlowConnection", [&] {
    TGlowTreeElement* element = nullptr;
    // The connection's path names the matrix itself, not a parent. An unknown path or a non-matrix
    // element drops the connection.
    if (!fTree->TryFindElementByPath(iPath, element))
      return;
    auto* matrix = element->AsMatrix();
    if (matrix == nullptr)
      return;
    matrix->ReadGlowConnection(iConnection);
    if (OnMatrixConnectionChanged)
      OnMatrixConnectionChanged(*this, matrix, iConnection.Target);
  });
}

void TEmberPlusConsumer::OtherPackageReceived(std::span<const uint8_t> iPackage)
{
  HandleCallbackException("OnGlowOtherPackage", [&] {
    // Byte 1 is the message type and byte 2 the command. Only a keep-alive request gets an answer,
    // and anything shorter than three bytes is ignored.
    if (iPackage.size() < 3 || iPackage[1] != s101::kMessageEmber || iPackage[2] != s101::kCommandKeepAliveRequest)
      return;
    const auto bytes = s101::KeepAliveResponse(0);
    if (OnSendBytes)
      OnSendBytes(*this, bytes);
  });
}

// ---------------------------------------------------------------- sending

void TEmberPlusConsumer::SendPackage(const std::function<void(GlowOutput&)>& iWriter)
{
  GlowOutput output(0);
  output.BeginPackage();
  iWriter(output);
  const auto bytes = output.FinishPackage();
  // An empty package sends nothing.
  if (!bytes.empty() && OnSendBytes)
    OnSendBytes(*this, bytes);
}

void TEmberPlusConsumer::DoEnumeratePath(std::span<const int32_t> iPath, EGlowElementType iType)
{
  // Paths longer than kMaxRequestPathLength are refused with a logic_error before anything is
  // sent.
  if (iPath.size() > kMaxRequestPathLength)
    throw std::logic_error(fmt::format("EmberPlus assertion failed: request path longer than {} numbers",
                                       kMaxRequestPathLength));
  // A GetDirectory command addressed to the path. The empty path addresses the root.
  GlowCommand command;
  command.Number = kGlowCommandGetDirectory;
  command.DirFieldMask = 0;
  SendPackage([&](GlowOutput& out) { out.WriteQualifiedCommand(command, iPath, iType); });
}

void TEmberPlusConsumer::DoEnumerate(const TGlowTreeElement& iElement)
{
  // A matrix is asked in its own qualified form, so the provider answers with
  // its connections.
  const auto type = dynamic_cast<const TGlowTreeMatrix*>(&iElement) ? GlowElementType_Matrix : GlowElementType_Node;
  DoEnumeratePath(iElement.Path(), type);
}

void TEmberPlusConsumer::RestartIdleTime()
{
  // This is the same reset DataReceived does, so a session start does not meet stale idle time and
  // fire a keep-alive or time-out at once.
  fLastPacketReceived = Now();
  fKeepaliveSent = false;
  fTimeoutSent = false;
  fIdleKeepalivesSent = 0;
}

void TEmberPlusConsumer::EnumerateRoot()
{
  auto lock = LockScope();
  RestartIdleTime();
  DoEnumeratePath({});
}

void TEmberPlusConsumer::EnumeratePath(std::span<const int32_t> iPath)
{
  auto lock = LockScope();
  TGlowTreeElement* element = nullptr;
  // A known element is asked in its own form, matrix or node. An empty or unknown path goes
  // straight to DoEnumeratePath with its default element type.
  if (!iPath.empty() && fTree->TryFindElementByPath(iPath, element)) {
    DoEnumerate(*element);
    return;
  }
  DoEnumeratePath(iPath);
}

void TEmberPlusConsumer::ClearTree()
{
  auto lock = LockScope();
  fTree->RootNode().Clear();
  // The reader is reset as well, so partial frames or messages from the old link never feed the
  // cleared tree.
  fGlowReader.Reset();
}

void TEmberPlusConsumer::SendParameterValue(std::span<const int32_t> iPath, const TGlowTreeValue& iValue)
{
  GlowParameter parameter;
  // Only the Value field is flagged, so the provider sees a pure value change at that path.
  parameter.Value = iValue.ToGlowValue();
  SendPackage([&](GlowOutput& out) { out.WriteQualifiedParameter(parameter, GlowField::Value, iPath); });
}

void TEmberPlusConsumer::SendParameterValueByIdentifierPath(const std::string& iIdentifierPath,
                                                            const TGlowTreeValue& iValue)
{
  auto lock = LockScope();
  TGlowTreeElement* element = nullptr;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw EGlowTreeError(fmt::format("Unknown identifier path: {}", iIdentifierPath));
  auto* parameter = element->AsParameter();
  if (parameter == nullptr)
    throw EGlowTreeError(fmt::format("Not a parameter: {}", iIdentifierPath));
  // The value is converted with ToType to the parameter's effective type before sending.
  SendParameterValue(parameter->Path(), iValue.ToType(parameter->EffectiveParameterType()));
}

void TEmberPlusConsumer::SendMatrixConnections(std::span<const int32_t> iPath,
                                               std::span<const TEmberPlusMatrixConnection> iConnections)
{
  // All connections go into one package between prefix and suffix, each marked with a Tally
  // disposition.
  SendPackage([&](GlowOutput& out) {
    out.WriteConnectionsPrefix(iPath);
    for (const auto& c : iConnections) {
      GlowConnection connection;
      connection.Target = c.Target;
      connection.Sources = c.Sources;
      connection.Operation = c.Operation;
      connection.Disposition = GlowConnectionDisposition_Tally;
      out.WriteConnection(connection);
    }
    out.WriteConnectionsSuffix();
  });
}

void TEmberPlusConsumer::SendMatrixConnectionByIdentifierPath(const std::string& iIdentifierPath,
                                                              std::span<const TEmberPlusMatrixConnection> iConnections)
{
  auto lock = LockScope();
  TGlowTreeElement* element = nullptr;
  if (!fTree->TryFindElementByIdentifierPath(iIdentifierPath, element))
    throw EGlowTreeError(fmt::format("Unknown identifier path: {}", iIdentifierPath));
  auto* matrix = element->AsMatrix();
  if (matrix == nullptr)
    throw EGlowTreeError(fmt::format("Not a matrix: {}", iIdentifierPath));
  // The numeric path of the matrix found by identifier path is what goes on the wire.
  SendMatrixConnections(matrix->Path(), iConnections);
}
