/*
 * Connects a TEmberPlusConsumer to the connection's TCP client and to its dynamic parameters. The
 * constructor wires the consumer's callbacks. Frames it builds go out through the connection.
 * Received parameters and matrices are declared and updated as parameters named by identifier
 * path. A read timeout aborts the link. Client events drive the consumer in turn: a new link
 * enumerates the root, each frame is decoded, and a disconnect clears the tree. fParameterInfo,
 * guarded by fParameterInfoLock, maps each served name to the Glow element behind it. A write
 * first looks the name up there, then finds the element under the tree lock.
 */
#include "Protocols/EmberPlus/EmberPlusConsumerConnection.h"

#include "Classes/Parameters/ParameterCache.h"
#include "Protocols/EmberPlus/Codec/EmberPlusCommon.h"
#include "Protocols/EmberPlus/Codec/EmberPlusConsumer.h"

#include <fmt/printf.h>

namespace {

void WriteMatrixSupport(const TEmberPlusConsumerConnectionConfigData& iData, IPersistentObject& iConfig)
{
  iConfig.SetString("MatrixSupport", TEnum<TEmberPlusMatrixSupport>::ToKey(iData.MatrixSupport));
}

// The matrix support is stored by enumeration key; a missing or unknown key reads as msDisabled.
void ReadMatrixSupport(TEmberPlusConsumerConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  iData.MatrixSupport = TEnum<TEmberPlusMatrixSupport>::FromKeyDef(iConfig->FindString("MatrixSupport", ""), msDisabled);
}

// A parameter whose access field was not received is offered as read-only. A received access other
// than Write or ReadWrite, None included, also gives paRead.
TParameterAccess ParameterAccessOf(const TGlowTreeParameter& iParameter)
{
  if ((iParameter.Fields() & emberplus::GlowField::Access) == 0)
    return paRead;
  switch (iParameter.Access()) {
    case GlowAccess_Write: return paWrite;
    case GlowAccess_ReadWrite: return paReadWrite;
    default: return paRead;
  }
}

// Maps each target that has a source list to its sorted sources; targets without a list do not
// appear.
std::map<int32_t, std::vector<int32_t>> ConnectionsOf(const TGlowTreeMatrix& iMatrix)
{
  std::map<int32_t, std::vector<int32_t>> out;
  for (const int32_t target : iMatrix.GetTargets())
    out[target] = iMatrix.GetSourcesOfTarget(target);
  return out;
}

}  // namespace

const TSettingsTable& TEmberPlusConsumerConnectionConfigData::SettingsTable()
{
  using T = TEmberPlusConsumerConnectionConfigData;
  // Built once on first call, on top of the base TCP settings. A KeepaliveInterval missing from
  // the stored settings keeps its current value; otherwise it is limited to 0..86400.
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      Setting("KeepaliveInterval", &T::KeepaliveInterval, 0).MissingKeepsCurrent().Limits(0, 86400)
          .Caption("Keepalive Interval (seconds):").Group("Network Connection").Control(TSettingControl::BlankZero),
      CustomSetting("MatrixSupport", &WriteMatrixSupport, &ReadMatrixSupport),
      Setting("ParameterFilter", &T::ParameterFilter).Page("Filter").Group("Parameter Filter")
          .Placeholder("One path prefix per line, for example:\nRoot/Faders"),
  });
  return cTable;
}

TEmberPlusConsumerConnection::TEmberPlusConsumerConnection(const TConnectionContext& iContext,
                                                           TBaseConnectionConfigData& iConfigData)
  : TConnectionOf(iContext, iConfigData)
{
  // The consumer reads time through a copy of the context's tick clock.
  fConsumer = std::make_unique<TEmberPlusConsumer>([clock = fContext.Timings.TickClock] { return clock(); });
  fConsumer->SetKeepaliveInterval(ConfigData().KeepaliveInterval);
  // The framing options come from the consumer, so the connection cuts frames the way the consumer
  // expects them.
  SetFraming(std::make_unique<TByteStuffedFraming>(fConsumer->FramingOptions()));
  fConsumer->OnSendFrames = [this](TEmberPlusConsumer&, const std::vector<std::vector<uint8_t>>& iFrames) {
    SendConsumerFrames(iFrames);
  };
  // With an empty filter oEnumerate keeps the consumer's choice. Otherwise a node is walked only
  // if its identifier path passes the prefix filter.
  fConsumer->OnEnumerateNode = [this](TEmberPlusConsumer&, TGlowTreeNode* iNode, bool& oEnumerate) {
    if (!ConfigData().ParameterFilter.empty())
      oEnumerate = EmberWalkFilterAllows(ConfigData().ParameterFilter, iNode->IdentifierPath());
  };
  fConsumer->OnParameterReceived = [this](TEmberPlusConsumer&, TGlowTreeParameter* iParameter, uint32_t iFields,
                                          bool iIsNew) { ParameterReceived(*iParameter, iFields, iIsNew); };
  fConsumer->OnMatrixReceived = [this](TEmberPlusConsumer&, TGlowTreeMatrix* iMatrix, bool iIsNew) {
    MatrixReceived(*iMatrix, iIsNew);
  };
  fConsumer->OnMatrixConnectionChanged = [this](TEmberPlusConsumer&, TGlowTreeMatrix* iMatrix, int32_t iTarget) {
    MatrixConnectionChanged(*iMatrix, iTarget);
  };
  fConsumer->OnDataReceivedException = [this](TEmberPlusConsumer&, const std::string& iHandler,
                                              const std::exception& iError) {
    LogFmt(llError, "%s: %s", iHandler, iError.what());
  };
  fConsumer->OnReadTimeout = [this](TEmberPlusConsumer&) {
    Log(llError, "Read timeout");
    fTCPClient->AbortLink();
  };
}

TEmberPlusConsumerConnection::~TEmberPlusConsumerConnection()
{
  // The client's events call into the consumer: they end first.
  fTCPClient->SetActive(false);
}

void TEmberPlusConsumerConnection::ClientNewConnection()
{
  TConnectionOf::ClientNewConnection();
  // Each new link starts a fresh walk from the root, after the base class has handled the event.
  fConsumer->EnumerateRoot();
}

void TEmberPlusConsumerConnection::ClientDisconnected()
{
  TConnectionOf::ClientDisconnected();
  // The tree is rebuilt on the next link, but fParameterInfo keeps its names. A write by name then
  // finds no element and is refused until that element arrives again.
  fConsumer->ClearTree();
}

void TEmberPlusConsumerConnection::SendConsumerFrames(const std::vector<std::vector<uint8_t>>& iFrames)
{
  std::vector<std::string> frames;
  frames.reserve(iFrames.size());
  // Each byte vector is copied into a string of the same bytes.
  for (const auto& frame : iFrames) frames.emplace_back(frame.begin(), frame.end());
  try {
    SendFrames(frames);
  } catch (const ENotConnected&) {
  } catch (const ESocketError&) {
  }
}

void TEmberPlusConsumerConnection::ClientFrameReceived(const std::string& iFrame)
{
  TConnectionOf::ClientFrameReceived(iFrame);
  try {
    // A frame that fails to decode is logged and dropped, so the error stays out of the client's
    // event.
    fConsumer->FrameReceived(std::span(reinterpret_cast<const uint8_t*>(iFrame.data()), iFrame.size()));
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TEmberPlusConsumerConnection::ClientNoDataReceived()
{
  TConnectionOf::ClientNoDataReceived();
  fConsumer->NoDataReceived();
}

// An already entered name returns true and is overwritten only when iReplace is set. A new name is
// entered only if TakeDynamicParameter grants it.
bool TEmberPlusConsumerConnection::EnterParameter(const std::string& iName, TEmberParameterInfo iInfo, bool iReplace)
{
  std::lock_guard guard(fParameterInfoLock);
  if (auto it = fParameterInfo.find(iName); it != fParameterInfo.end()) {
    if (iReplace)
      it->second = std::move(iInfo);
    return true;
  }
  if (!TakeDynamicParameter(iName)) return false;
  fParameterInfo.emplace(iName, std::move(iInfo));
  return true;
}

void TEmberPlusConsumerConnection::ParameterReceived(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew)
{
  const std::string& name = iParameter.IdentifierPath();
  if (iIsNew) {
    // If the name cannot be entered, nothing is declared and no value is passed on.
    if (!EnterParameter(name, {.ParameterType = ecptParameter, .ElementPath = name}, true))
      return;
    DeclareDynamicParameter(TParameterInfo::Create(
      name, iParameter.Description(), "",
      TParameterValueDefinition::Create(GlowTypeToParameterType(iParameter.EffectiveParameterType())),
      ParameterAccessOf(iParameter)));
  }
  // Values are passed on only when the message carried the value field. The name is checked again
  // because an earlier entry may have been refused.
  if ((iFields & emberplus::GlowField::Value) != 0) {
    {
      std::lock_guard guard(fParameterInfoLock);
      if (!fParameterInfo.contains(name))
        return;
    }
    // The effective factor scales the Glow value into the parameter value.
    UpdateParameter(name, GlowValueToParameterValue(iParameter.Value(), iParameter.EffectiveFactor()), false);
  }
}

void TEmberPlusConsumerConnection::MatrixReceived(TGlowTreeMatrix& iMatrix, bool iIsNew)
{
  const auto support = ConfigData().MatrixSupport;
  // A matrix is declared once, on first receipt. msSimple serves the whole matrix as read-write
  // text; otherwise the matrix name is write-only.
  if (support == msDisabled || !iIsNew)
    return;
  const std::string& name = iMatrix.IdentifierPath();
  if (!EnterParameter(name, {.ParameterType = ecptMatrix, .ElementPath = name}, true))
    return;
  DeclareDynamicParameter(TParameterInfo::Create(name, iMatrix.Description(), "",
                                                 TParameterValueDefinition::NewString(),
                                                 support == msSimple ? paReadWrite : paWrite));
}

void TEmberPlusConsumerConnection::MatrixConnectionChanged(TGlowTreeMatrix& iMatrix, int32_t iTarget)
{
  switch (ConfigData().MatrixSupport) {
    case msSimple:
      UpdateParameter(iMatrix.IdentifierPath(), TParameterValue::FromString(EmberMatrixText(ConnectionsOf(iMatrix))),
                      false);
      break;
    case msExpand: {
      // With msExpand each target gets its own parameter: target 3 of "Root/Router" becomes
      // "Root/Router/3". It is created on the target's first change without replacing an existing
      // entry.
      const std::string name = fmt::sprintf("%s/%d", iMatrix.IdentifierPath(), iTarget);
      bool isNew = false;
      {
        std::lock_guard guard(fParameterInfoLock);
        isNew = !fParameterInfo.contains(name);
      }
      if (isNew) {
        if (!EnterParameter(name, {.ParameterType = ecptMatrixTarget, .ElementPath = iMatrix.IdentifierPath(),
                                   .Target = iTarget},
                            false))
          return;
        DeclareDynamicParameter(
          TParameterInfo::Create(name, "", "", TParameterValueDefinition::NewString(), paReadWrite));
      }
      UpdateParameter(name, TParameterValue::FromString(EmberTargetText(iMatrix.GetSourcesOfTarget(iTarget))), false);
      break;
    }
    default: break;
  }
}

bool TEmberPlusConsumerConnection::SetGlowParameter(const std::string& iPath, const TParameterValue& iValue)
{
  std::optional<TGlowTreeValue> value;
  TGlowPath path;
  {
    // The value is converted and the path copied while the tree is locked; the write is sent after
    // unlocking.
    auto& tree = fConsumer->LockTree();
    TGlowTreeElement* element = nullptr;
    if (tree.TryFindElementByIdentifierPath(iPath, element))
      if (auto* parameter = element->AsParameter()) {
        value = EmberWriteValue(parameter->EffectiveParameterType(), parameter->EffectiveFactor(), iValue);
        path = parameter->Path();
      }
    fConsumer->UnlockTree();
  }
  // No value when the path is not a parameter in the current tree, or when EmberWriteValue returns
  // nothing.
  if (!value)
    return false;
  fConsumer->SendParameterValue(path, *value);
  return true;
}

bool TEmberPlusConsumerConnection::SendConnections(const std::string& iMatrixPath,
                                                   const std::vector<TEmberPlusMatrixConnection>& iConnections)
{
  TGlowPath path;
  bool found = false;
  {
    auto& tree = fConsumer->LockTree();
    TGlowTreeElement* element = nullptr;
    // Only a matrix element is accepted; its number path is copied before the lock is released.
    if (tree.TryFindElementByIdentifierPath(iMatrixPath, element) && element->AsMatrix() != nullptr) {
      path = element->Path();
      found = true;
    }
    fConsumer->UnlockTree();
  }
  if (!found)
    return false;
  fConsumer->SendMatrixConnections(path, iConnections);
  return true;
}

void TEmberPlusConsumerConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  TEmberParameterInfo info;
  {
    // The entry is copied and this lock released before any tree lock is taken, so the two locks
    // are never held together.
    std::lock_guard guard(fParameterInfoLock);
    auto it = fParameterInfo.find(ioInfo.Parameter);
    if (it == fParameterInfo.end())
      return;
    info = it->second;
  }
  switch (info.ParameterType) {
    case ecptParameter:
      ioInfo.Handled = SetGlowParameter(info.ElementPath, ioInfo.Value);
      break;
    case ecptMatrix: {
      // Text that parses to no connection sends nothing and leaves Handled unchanged.
      const auto connections = ParseEmberMatrixWrite(ioInfo.Value.ToString());
      if (!connections.empty())
        ioInfo.Handled = SendConnections(info.ElementPath, connections);
      break;
    }
    case ecptMatrixTarget:
      // The target text is parsed against the target stored for this name.
      if (auto connection = ParseEmberTargetWrite(ioInfo.Value.ToString(), info.Target))
        ioInfo.Handled = SendConnections(info.ElementPath, {*connection});
      break;
  }
}
