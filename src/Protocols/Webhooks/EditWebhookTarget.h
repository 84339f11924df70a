#pragma once
// The editor of one webhook target: the general settings, the name/value
// fields of GET and form POSTs, and the body of the other methods; only the
// groups and rows the chosen method uses are shown.

#include "Protocols/Webhooks/WebhooksProtocol.h"

#include <QDialog>
#include <QTableWidget>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// A name/value table that grows by one empty row when the cursor moves down
// from its last row.
class TWebhookParameterTable : public QTableWidget {
public:
  TWebhookParameterTable();

  // The filled rows (a row without a name is left out).
  TWebhookParameterArray Parameters() const;
  void SetParameters(const TWebhookParameterArray& iParameters);

protected:
  void keyPressEvent(QKeyEvent* iEvent) override;
};

class TEditWebhookTargetForm : public QDialog {
public:
  TEditWebhookTargetForm(QWidget* iParent, const TWebhookTarget& iTarget);

  // The target as the controls show it.
  TWebhookTarget Target() const;

  QComboBox* cbMethod;
  QLineEdit* edURL;
  QLineEdit* edAuthUser;
  QLineEdit* edAuthPassword;
  QLineEdit* edBearerToken;
  QGroupBox* gbParameters;
  TWebhookParameterTable* tblParameters;
  QGroupBox* gbPayload;
  QWidget* pnlContentType;
  QComboBox* cbContentType;
  QLineEdit* edManualContentType;
  QWidget* pnlDestination;
  QLineEdit* edDestination;
  QPlainTextEdit* mmPayload;
  QPushButton* btnOk;

private:
  // Shows the groups and rows of the chosen method and content type.
  void UpdateVisibility();
};
