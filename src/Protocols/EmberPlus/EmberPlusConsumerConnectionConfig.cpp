/*
 * Adds an "Ember+ Options" group with a matrix-support combo box to the TCP connection dialog. It
 * moves the choice between the combo box and the config data, after the base class loads or saves
 * the other fields. Combo index and enumeration ordinal are the same, because the captions are
 * added in enumeration order.
 */
#include "Protocols/EmberPlus/EmberPlusConsumerConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QVBoxLayout>

TEmberPlusConsumerConnectionConfigForm::TEmberPlusConsumerConnectionConfigForm(
  QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
  bool iIsNew)
  : TBaseTCPConnectionConfigFormT(iParent, iEnvironment, iConfigData, iIsNew)
{
  gbEmberPlusOptions = new QGroupBox(QStringLiteral("Ember+ Options"));
  auto* options = new QFormLayout(gbEmberPlusOptions);
  cbMatrixSupport = new QComboBox;
  for (const std::string& caption : TEnum<TEmberPlusMatrixSupport>::GetCaptions())
    cbMatrixSupport->addItem(ToQString(caption));
  options->addRow(QStringLiteral("Matrix Support:"), cbMatrixSupport);
  // The group goes in just before the last item of the general page layout.
  GeneralPageLayout->insertWidget(GeneralPageLayout->count() - 1, gbEmberPlusOptions);
}

void TEmberPlusConsumerConnectionConfigForm::DoLoad()
{
  TBaseTCPConnectionConfigFormT::DoLoad();
  const auto& data = ConfigDataAs<TEmberPlusConsumerConnectionConfigData>();
  cbMatrixSupport->setCurrentIndex(static_cast<int>(TEnum<TEmberPlusMatrixSupport>::IndexOf(data.MatrixSupport)));
}

void TEmberPlusConsumerConnectionConfigForm::DoSave()
{
  TBaseTCPConnectionConfigFormT::DoSave();
  auto& data = ConfigDataAs<TEmberPlusConsumerConnectionConfigData>();
  // The combo index is mapped back to the enumeration by ordinal.
  TEnum<TEmberPlusMatrixSupport>::TryFromOrd(cbMatrixSupport->currentIndex(), data.MatrixSupport);
}
