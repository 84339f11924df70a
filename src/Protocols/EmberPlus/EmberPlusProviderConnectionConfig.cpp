/*
 * Builds the provider dialog from the settings-table form and adds a combo box for the served
 * connection on the Filter page. The group is inserted above the parameter filter's group. DoLoad
 * and DoSave move FilterConnection between the config and the combo's edit text, after the base
 * class has handled the table rows.
 */
#include "Protocols/EmberPlus/EmberPlusProviderConnectionConfig.h"

#include <QComboBox>
#include <QGroupBox>
#include <QVBoxLayout>

TEmberPlusProviderConnectionConfigForm::TEmberPlusProviderConnectionConfigForm(
  QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
  bool iIsNew)
  : TBaseConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  // The page of the parameter filter's row; the connection's group goes above it.
  tsFilter = SettingGroup("Parameter Filter (Regular Expressions)")->parentWidget();

  gbFilterConnection = new QGroupBox(QStringLiteral("Connection (leave empty to provide all connections)"));
  auto* connectionLayout = new QVBoxLayout(gbFilterConnection);
  cbFilterConnection = new QComboBox;
  cbFilterConnection->setObjectName(QStringLiteral("cbFilterConnection"));
  cbFilterConnection->setEditable(true);
  cbFilterConnection->setInsertPolicy(QComboBox::NoInsert);
  cbFilterConnection->setMaxVisibleItems(24);
  // Null entries are skipped. Because the combo is editable with NoInsert, a typed name is kept
  // only as edit text and never added to the list.
  for (const TBaseConnectionConfigData* connection : iEnvironment.Connections)
    if (connection) cbFilterConnection->addItem(ToQString(connection->ID));
  connectionLayout->addWidget(cbFilterConnection);
  // The page's layout is taken as a QVBoxLayout, and index 0 puts the connection group above the
  // filter group.
  static_cast<QVBoxLayout*>(tsFilter->layout())->insertWidget(0, gbFilterConnection);
}

void TEmberPlusProviderConnectionConfigForm::DoLoad()
{
  TBaseConnectionConfigForm::DoLoad();
  // setEditText shows even a name that is not among the listed connections.
  cbFilterConnection->setEditText(ToQString(ConfigDataAs<TEmberPlusProviderConnectionConfigData>().FilterConnection));
}

void TEmberPlusProviderConnectionConfigForm::DoSave()
{
  TBaseConnectionConfigForm::DoSave();
  // currentText of an editable combo is the typed text, so any name is saved; an empty text means
  // every connection is provided.
  ConfigDataAs<TEmberPlusProviderConnectionConfigData>().FilterConnection = FromQString(cbFilterConnection->currentText());
}
