/*
 * Builds the Webhooks connection dialog. It adds a list page for the 64 targets, which works on a
 * local copy of the configured target array. DoLoad fills that copy and DoSave copies it back, so
 * edits reach the configuration only when DoSave runs.
 */
#include "Protocols/Webhooks/WebhooksConnectionConfig.h"

#include "GUI/Clipboard.h"
#include "GUI/GuiShared.h"
#include "GUI/TargetList.h"
#include "Protocols/Webhooks/EditWebhookTarget.h"

TWebhooksConnectionConfigForm::TWebhooksConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  TTargetList::TAccess access = RecordTargetAccess<TEditWebhookTargetForm>(this, fTargets);
  // A target with an empty URL is unused, so its Method cell stays blank instead of showing the
  // default GET.
  access.Text = [this](int iRow, int iColumn) -> QString {
    const TWebhookTarget& target = fTargets[iRow];
    if (iColumn == colURL) return ToQString(target.URL);
    return target.URL.empty() ? QString() : ToQString(TEnum<TWebhookMethod>::ToCaption(target.Method));
  };
  vstTargets = new TTargetList(cWebhookTargetCount, {{QStringLiteral("Method"), false}, {QStringLiteral("URL"), false}},
                               std::string(cfWebhookTarget), "TargetColumns " + ConfigData().ID, std::move(access));
  tsTargets = AddTargetsPage(*pcMain, *vstTargets);
}

void TWebhooksConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  // The base part loads first, then the local copy is replaced.
  fTargets = ConfigDataAs<TWebhooksConnectionConfigData>().Targets;
  // Refresh is needed here, or the list keeps showing the rows from before the load.
  vstTargets->Refresh();
}

void TWebhooksConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  // The whole array is copied back, including targets the user never touched.
  ConfigDataAs<TWebhooksConnectionConfigData>().Targets = fTargets;
}
