#pragma once
// The dialog of the "Webhooks" connection type: the page "Targets" with the
// 64 targets (method and URL; a double click opens the target editor,
// Copy/Paste of one target).

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/Webhooks/WebhooksConnection.h"

class TTargetList;

class TWebhooksConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TWebhooksConnectionConfigData;

  enum { colMethod, colURL };

  TWebhooksConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsTargets;
  TTargetList* vstTargets;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  TWebhookTargetArray fTargets{};
};
