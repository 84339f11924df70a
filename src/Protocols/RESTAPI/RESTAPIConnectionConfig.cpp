/*
 * Builds the dialog of the RESTAPI connection type on top of the base connection form. It adds an
 * HTTP server group and an authentication group to the General page, and a WebSocket tab whose
 * memo holds the parameter filter. DoLoad copies the config data into the fields, and DoSave
 * writes them back. An anonymous-access warning stays visible while both the user and the token
 * fields are empty.
 */
#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

TRESTAPIConnectionConfigForm::TRESTAPIConnectionConfigForm(QWidget* iParent,
                                                           const TConnectionFormEnvironment& iEnvironment,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbHTTPServer = new QGroupBox(QStringLiteral("HTTP Server"));
  auto* server = new QFormLayout(gbHTTPServer);
  edPort = NewDigitsOnlyEdit();
  edBindIP = new QLineEdit;
  edDocumentRoot = new QLineEdit;
  btnDocumentRoot = NewEllipsisButton();
  auto* documentRoot = new QHBoxLayout;
  documentRoot->addWidget(edDocumentRoot);
  documentRoot->addWidget(btnDocumentRoot);
  server->addRow(QStringLiteral("Port:"), edPort);
  server->addRow(QStringLiteral("Bind IP:"), edBindIP);
  server->addRow(QStringLiteral("Document Root (optional):"), documentRoot);

  // Leaving both the user and the token empty turns off the server's credential check; the warning
  // label added below makes that visible.
  gbAuthentication = new QGroupBox(QStringLiteral("Authentication (leave empty to allow anonymous access)"));
  auto* authentication = new QFormLayout(gbAuthentication);
  edAuthUser = new QLineEdit;
  edAuthPassword = NewPasswordEdit();
  edAuthToken = NewPasswordEdit();
  lbAnonymousWarning = new QLabel(QStringLiteral(
      "Warning: no user and no token are set. Anyone who can reach this port can read and write the parameters "
      "of every connection."));
  lbAnonymousWarning->setWordWrap(true);
  lbAnonymousWarning->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
  authentication->addRow(QStringLiteral("User:"), edAuthUser);
  authentication->addRow(QStringLiteral("Password:"), edAuthPassword);
  authentication->addRow(QStringLiteral("Bearer Token:"), edAuthToken);
  authentication->addRow(lbAnonymousWarning);

  // Below the "General" group, above the stretch.
  GeneralPageLayout->insertWidget(1, gbHTTPServer);
  GeneralPageLayout->insertWidget(2, gbAuthentication);

  tsWebSocket = new QWidget;
  // Each memo line becomes one entry of WebSocketParameters on save, and each entry becomes one
  // line on load.
  mmWebSocketParameters = NewMemo();
  auto* webSocket = new QVBoxLayout(tsWebSocket);
  webSocket->addWidget(new QLabel(QStringLiteral("Parameter Filter (Regular Expressions)")));
  webSocket->addWidget(mmWebSocketParameters);
  pcMain->addTab(tsWebSocket, QStringLiteral("WebSocket"));

  // Only the user and the token decide the warning, so the password field is not connected.
  connect(edAuthUser, &QLineEdit::textChanged, this, [this] { UpdateAnonymousWarning(); });
  connect(edAuthToken, &QLineEdit::textChanged, this, [this] { UpdateAnonymousWarning(); });
  connect(btnDocumentRoot, &QPushButton::clicked, this, Guarded(this, [this] { SelectDocumentRoot(); }));
}

void TRESTAPIConnectionConfigForm::DoLoad()
{
  // The base part loads first; the fields below come from the same config data, read as the
  // RESTAPI type.
  TBaseConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TRESTAPIConnectionConfigData>();
  edPort->setText(QString::number(data.Port));
  edBindIP->setText(ToQString(data.BindIP));
  edDocumentRoot->setText(ToQString(data.DocumentRoot));
  edAuthUser->setText(ToQString(data.AuthUser));
  edAuthPassword->setText(ToQString(data.AuthPassword));
  edAuthToken->setText(ToQString(data.AuthToken));
  SetMemoLines(*mmWebSocketParameters, data.WebSocketParameters);
  // Called directly because setText emits textChanged only when the text changes, so loading an
  // empty user into an already empty field would leave the label as it was.
  UpdateAnonymousWarning();
}

void TRESTAPIConnectionConfigForm::DoSave()
{
  // Saving mirrors DoLoad field for field; a field added to one must be added to the other.
  TBaseConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TRESTAPIConnectionConfigData>();
  data.Port = PortFromText(edPort->text());
  data.BindIP = FromQString(edBindIP->text());
  data.DocumentRoot = FromQString(edDocumentRoot->text());
  data.AuthUser = FromQString(edAuthUser->text());
  data.AuthPassword = FromQString(edAuthPassword->text());
  data.AuthToken = FromQString(edAuthToken->text());
  data.WebSocketParameters = GetMemoLines(*mmWebSocketParameters);
}

void TRESTAPIConnectionConfigForm::UpdateAnonymousWarning()
{
  // The server lets every request pass when both are empty.
  lbAnonymousWarning->setVisible(edAuthUser->text().isEmpty() && edAuthToken->text().isEmpty());
}

void TRESTAPIConnectionConfigForm::SelectDocumentRoot()
{
  const QString folder =
      QFileDialog::getExistingDirectory(this, QStringLiteral("Select Document Root"), edDocumentRoot->text());
  // A cancelled dialog returns an empty string, which keeps the previous root instead of clearing
  // it.
  if (!folder.isEmpty()) edDocumentRoot->setText(folder);
}
