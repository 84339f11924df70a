#pragma once
// The dialog of the "RESTAPI" connection type: the HTTP server, its
// authentication and the WebSocket's parameter filter.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/RESTAPI/RESTAPIConnection.h"

class QLabel;
class QPlainTextEdit;

class TRESTAPIConnectionConfigForm : public TBaseConnectionConfigForm {
public:
  using TConfigDataBase = TRESTAPIConnectionConfigData;

  TRESTAPIConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                               TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbHTTPServer;
  QLineEdit* edPort;
  QLineEdit* edBindIP;
  QLineEdit* edDocumentRoot;
  QPushButton* btnDocumentRoot;  // "...": folder selection
  QGroupBox* gbAuthentication;
  QLineEdit* edAuthUser;
  QLineEdit* edAuthPassword;  // masked
  QLineEdit* edAuthToken;     // masked
  // Shown while neither a user nor a token is set.
  QLabel* lbAnonymousWarning;
  QWidget* tsWebSocket;
  QPlainTextEdit* mmWebSocketParameters;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void UpdateAnonymousWarning();
  void SelectDocumentRoot();
};
