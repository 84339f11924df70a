#pragma once
// The "Settings" dialog: the broker of the MQTT bridge.

#include "Classes/Values/GlobalTypes.h"

#include <QDialog>

class QCheckBox;
class QLineEdit;
class QPushButton;

class TEditSettingsForm : public QDialog {
  Q_OBJECT
public:
  TEditSettingsForm(QWidget* iParent, const TGlobalSettings& iSettings);

  // The settings as the controls hold them (port 1883 when the box holds no number).
  TGlobalSettings GetSettings() const;

  QLineEdit* edMQTTHost;
  QLineEdit* edMQTTPort;
  QCheckBox* cbMQTTUseTLS;
  QLineEdit* edMQTTUser;
  QLineEdit* edMQTTPassword;
  QLineEdit* edMQTTClientPrefix;
  QLineEdit* edMQTTPrefix;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void UseTLSClicked(bool iChecked);

  TGlobalSettings fSettings;
};
