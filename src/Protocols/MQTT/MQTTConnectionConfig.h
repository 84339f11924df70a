#pragma once
// The dialog of the "MQTT" connection type: the broker on the general page,
// the topic filters to subscribe to and the topics that may be written.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/MQTT/MQTTConnection.h"

class QPlainTextEdit;

class TMQTTConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TMQTTConnectionConfigData;

  TMQTTConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                            TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbBroker;
  QLineEdit* edHost;
  QLineEdit* edPort;
  QCheckBox* cbUseSSL;
  QLineEdit* edClientID;
  QLineEdit* edUser;
  QLineEdit* edPassword;  // masked
  QWidget* tsSubscribedTopics;
  QPlainTextEdit* mmSubscribedTopics;
  QWidget* tsPublishedTopics;
  QPlainTextEdit* mmPublishedTopics;
  QCheckBox* cbAllowAnyPublish;

protected:
  void DoLoad() override;
  void DoSave() override;
  std::string Validate() override;
};

void RegisterMQTTConnectionConfigForm(TConnectionConfigFormRegistry& ioRegistry);
