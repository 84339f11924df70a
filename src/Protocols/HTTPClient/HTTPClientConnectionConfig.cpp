/*
 * Adds the "Options" group to the HTTPClient dialog and moves the polling interval, the polling
 * switch and the parse mode between its controls and the config data. The base form handles every
 * other row, and both DoLoad and DoSave call it first.
 */
#include "Protocols/HTTPClient/HTTPClientConnectionConfig.h"

#include "Classes/Parameters/ParameterInfo.h"
#include "GUI/ConfigControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

THTTPClientConnectionConfigForm::THTTPClientConnectionConfigForm(QWidget* iParent,
                                                                 const TConnectionFormEnvironment& iEnvironment,
                                                                 TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The widgets are created without a parent; adding them to the group's form layout places them
  // in the group.
  gbOptions = new QGroupBox(QStringLiteral("Options"));
  auto* options = new QFormLayout(gbOptions);
  edPollingInterval = NewDigitsOnlyEdit();
  cbPollingEnabled = new QCheckBox(QStringLiteral("Enable polling"));
  cbParseMode = new QComboBox;
  // Captions are added in enumeration order, so a combo index is the mode's position. DoLoad
  // selects IndexOf(mode), and DoSave reads the index back as the ordinal.
  for (const std::string& caption : TEnum<THTTPClientParseMode>::GetCaptions()) cbParseMode->addItem(ToQString(caption));
  options->addRow(QStringLiteral("Polling Interval (ms):"), edPollingInterval);
  options->addRow(QString(), cbPollingEnabled);
  options->addRow(QStringLiteral("Parse Mode:"), cbParseMode);
  // After the "HTTP Server" group, above the page's stretch.
  GeneralPageLayout->insertWidget(GeneralPageLayout->count() - 1, gbOptions);
}

void THTTPClientConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<THTTPClientConnectionConfigData>();
  edPollingInterval->setText(QString::number(data.PollingInterval));
  cbPollingEnabled->setChecked(data.PollingEnabled);
  cbParseMode->setCurrentIndex(static_cast<int>(TEnum<THTTPClientParseMode>::IndexOf(data.ParseMode)));
}

void THTTPClientConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<THTTPClientConnectionConfigData>();
  int32_t interval = 0;
  // The digits-only edit still allows an empty text or one too large for int32_t. Either fails the
  // parse and saves DefaultPollingInterval (5000).
  data.PollingInterval = TryTextToInt32(FromQString(edPollingInterval->text()), interval)
                             ? interval
                             : THTTPClientConnectionConfigData::DefaultPollingInterval;
  data.PollingEnabled = cbPollingEnabled->isChecked();
  TEnum<THTTPClientParseMode>::TryFromOrd(cbParseMode->currentIndex(), data.ParseMode);
}
