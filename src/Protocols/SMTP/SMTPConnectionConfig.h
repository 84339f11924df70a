#pragma once
// The dialog of the "SMTP" connection type: the server group with the
// encryption and "Send Test E-Mail" (sent on a thread of its own, so the
// dialog stays responsive and a silent server cannot freeze it), the default
// values on "Template", and the 64 targets on "Targets" with their editor.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/SMTP/SMTPConnection.h"

#include <thread>

class QComboBox;
class QPlainTextEdit;
class TTargetList;

class TEditSMTPTargetForm : public QDialog {
public:
  TEditSMTPTargetForm(QWidget* iParent, const TSMTPTarget& iTarget);

  TSMTPTarget Target() const;

  QLineEdit* edRecipient;
  QLineEdit* edSubject;
  QPlainTextEdit* mmBody;
};

class TSMTPConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TSMTPConnectionConfigData;

  enum { colRecipient, colSubject, colBody };

  TSMTPConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                            TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QComboBox* cbEncryption;
  QPushButton* btnSendTest;
  QPlainTextEdit* mmDefaultBody;
  QWidget* tsTargets;
  TTargetList* vstTargets;

  // The server settings as the controls show them (the port falls back to 25).
  TSMTPSettings DialogSettings() const;
  // "Send Test E-Mail": asks for the recipient, then sends off the GUI
  // thread (closing the dialog ends the send).
  TDeviceAction* fSendTest;
  void SendTestMail() { fSendTest->Click(); }
  // A test mail is on its way.
  bool TestMailRunning() const { return fSendTest->Running(); }

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  TDeviceJob TestMailJob();

  TSMTPTargetArray fTargets{};
};
