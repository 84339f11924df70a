#pragma once
// The Ember+ consumer connection: links to a remote Ember+ provider over TCP,
// walks its tree (under an optional prefix filter) and makes every Glow
// parameter a parameter of the connection named by its identifier path;
// matrices may be shown as text parameters. Writes become Glow value writes
// or matrix connection changes.
//
// The names are bound to the consumer's tree by identifier path, looked up
// under the tree's lock when a write is carried out: the tree is rebuilt on
// every link, and a write for an element that is not (yet) there again is
// refused instead of reaching a freed element.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Protocols/EmberPlus/EmberPlusProtocol.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TEmberPlusConsumer;

class TEmberPlusConsumerConnectionConfigData final
    : public TTCPConnectionConfigDataClass<TEmberPlusConsumerConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "EmberPlusConsumer";
  static constexpr std::string_view ClassCategory = "Ember+";
  static constexpr std::string_view ClassDescription = "Ember+ Consumer";
  static constexpr int DefaultPort = 9000;

  int32_t KeepaliveInterval = 0;  // s; 0: no read time-out
  TEmberPlusMatrixSupport MatrixSupport = msDisabled;
  std::vector<std::string> ParameterFilter;  // identifier-path prefixes

  static const TSettingsTable& SettingsTable();
};

class TEmberPlusConsumerConnection final
    : public TConnectionOf<TEmberPlusConsumerConnectionConfigData, TBaseTCPConnection> {
public:
  TEmberPlusConsumerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TEmberPlusConsumerConnection() override;

  enum TEmberParameterType { ecptParameter, ecptMatrix, ecptMatrixTarget };

protected:
  void ClientNewConnection() override;
  void ClientDisconnected() override;
  // One S101 frame, cut by the byte-stuffed framing (a client event).
  void ClientFrameReceived(const std::string& iFrame) override;
  void ClientNoDataReceived() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  struct TEmberParameterInfo {
    TEmberParameterType ParameterType = ecptParameter;
    std::string ElementPath;  // identifier path of the parameter or matrix
    int32_t Target = 0;       // for ecptMatrixTarget
  };

  void ParameterReceived(TGlowTreeParameter& iParameter, uint32_t iFields, bool iIsNew);
  void MatrixReceived(TGlowTreeMatrix& iMatrix, bool iIsNew);
  void MatrixConnectionChanged(TGlowTreeMatrix& iMatrix, int32_t iTarget);
  // Enters a name; false when the map is full (the name is then not served).
  bool EnterParameter(const std::string& iName, TEmberParameterInfo iInfo, bool iReplace);
  bool SetGlowParameter(const std::string& iPath, const TParameterValue& iValue);
  bool SendConnections(const std::string& iMatrixPath, const std::vector<TEmberPlusMatrixConnection>& iConnections);
  // The consumer's frames in one write. On a lost link nothing is sent and
  // nothing is raised: the client notices the loss and reports it.
  void SendConsumerFrames(const std::vector<std::vector<uint8_t>>& iFrames);

  std::unique_ptr<TEmberPlusConsumer> fConsumer;
  std::mutex fParameterInfoLock;
  std::map<std::string, TEmberParameterInfo> fParameterInfo;
};
