/*
 * Builds the Dummy dialog by adding a "Parameters" tab to the base form. The tab holds a memo with
 * one parameter line per text line. DoLoad and DoSave each run the base class first and then copy
 * the lines between the memo and the configuration.
 */
#include "Protocols/Dummy/DummyConnectionConfig.h"

#include "GUI/ConfigControls.h"

#include <QPlainTextEdit>
#include <QTabWidget>
#include <QVBoxLayout>

TDummyConnectionConfigForm::TDummyConnectionConfigForm(QWidget* iParent,
                                                       const TConnectionFormEnvironment& iEnvironment,
                                                       TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  tsParameters = new QWidget;
  mmParameters = NewMemo();
  auto* layout = new QVBoxLayout(tsParameters);
  layout->addWidget(mmParameters);
  // Index 1 puts the tab right after the first tab of pcMain.
  pcMain->insertTab(1, tsParameters, QStringLiteral("Parameters"));
}

void TDummyConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  SetMemoLines(*mmParameters, ConfigDataAs<TDummyConnectionConfigData>().Parameters);
}

void TDummyConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  // Every line, blank ones included: the connection skips them.
  ConfigDataAs<TDummyConnectionConfigData>().Parameters = GetMemoLines(*mmParameters);
}

void RegisterDummyConnectionConfigForm(TConnectionConfigFormRegistry& ioRegistry)
{
  // Pairs the form with the Dummy configuration data in the dialog registry.
  ioRegistry.Register<TDummyConnectionConfigForm, TDummyConnectionConfigData>();
}
