/*
 * The configuration dialog of the IkusNet type, built on the TCP dialog for its config data. The
 * constructor adds a hidden password row to the "Authentication" group, and a "Settings" tab with
 * two up-downs placed before the MQTT page. DoLoad shows the clamped counts. DoSave writes back
 * the password, and writes a count only when its up-down differs from the clamped value.
 */
#include "Protocols/Prodys/IkusNetConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

TIkusNetConnectionConfigForm::TIkusNetConnectionConfigForm(QWidget* iParent,
                                                           const TConnectionFormEnvironment& iEnvironment,
                                                           TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The edit is created even when there is no "Authentication" group, because DoLoad and DoSave
  // always use it.
  edPassword = NewPasswordEdit();
  edPassword->setObjectName(QStringLiteral("edPassword"));
  edPassword->setToolTip(QStringLiteral("Not used by the protocol and not stored."));
  // The protocol has no use for a password: the row is kept (older files
  // may hold one, which is dropped on save) but not shown.
  if (QGroupBox* authentication = SettingGroup("Authentication")) {
    auto* rows = static_cast<QFormLayout*>(authentication->layout());
    rows->addRow(QStringLiteral("Password:"), edPassword);
    // The row is hidden but still holds the loaded text, which DoSave writes back.
    rows->setRowVisible(edPassword, false);
  }

  // The boxes start at 1, so a stored 0 is shown as 1.
  const auto newCount = [](int iMaximum) {
    auto* box = new QSpinBox;
    box->setRange(1, iMaximum);
    return box;
  };
  udCodecCount = newCount(cIkusNetMaxCodecs);
  udLineCount = newCount(cIkusNetMaxLines);
  auto* codec = new QGroupBox(QStringLiteral("Codec Properties"));
  auto* codecLayout = new QFormLayout(codec);
  codecLayout->addRow(QStringLiteral("Codec count:"), udCodecCount);
  codecLayout->addRow(QStringLiteral("Line count:"), udLineCount);
  tsSettings = new QWidget;
  auto* settingsLayout = new QVBoxLayout(tsSettings);
  settingsLayout->addWidget(codec);
  settingsLayout->addStretch();
  // Inserted at the MQTT page's index, "Settings" comes just before it.
  pcMain->insertTab(pcMain->indexOf(tsMQTT), tsSettings, QStringLiteral("Settings"));
}

void TIkusNetConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT::DoLoad();
  const auto& data = ConfigDataAs<TIkusNetConnectionConfigData>();
  edPassword->setText(ToQString(data.Password));
  // The effective values are shown, since the boxes cannot show 0.
  udCodecCount->setValue(data.EffectiveCodecCount());
  udLineCount->setValue(data.EffectiveLineCount());
}

void TIkusNetConnectionConfigForm::DoSave()
{
  TBaseTCPConnectionConfigFormT::DoSave();
  auto& data = ConfigDataAs<TIkusNetConnectionConfigData>();
  data.Password = FromQString(edPassword->text());
  // A stored count of 0 (used as 1) stays as it is unless the user moved the
  // up-down.
  if (udCodecCount->value() != data.EffectiveCodecCount()) data.CodecCount = udCodecCount->value();
  if (udLineCount->value() != data.EffectiveLineCount()) data.LineCount = udLineCount->value();
}
