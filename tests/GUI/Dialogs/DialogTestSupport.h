#pragma once
// What the dialog tests share: the program's dialog registry, a scripted
// prompter and helpers to open a dialog on a configuration given as JSON.

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/ScriptedPrompter.h"

#include <QAbstractButton>

#include <gtest/gtest.h>

#include <memory>
#include <string>

// The connection types whose dialogs are tested here.
void RegisterDialogTestTypes(TConnectionTypeRegistry& ioRegistry);

// Compact JSON of a configuration.
std::string Json(const TBaseConnectionConfigData& iData);

// Clicks a button that talks to a device and keeps the event loop running
// until its action has ended (false when it is still running after 20 s).
bool ClickDeviceButton(QAbstractButton& ioButton);

class DialogTest : public ::testing::Test {
protected:
  DialogTest();
  ~DialogTest() override;

  // A configuration of the type iTypeID read from iJson.
  std::unique_ptr<TBaseConnectionConfigData> Config(const std::string& iTypeID, const std::string& iJson) const;
  // The registered dialog for ioData (set up, not shown).
  std::unique_ptr<TBaseConnectionConfigForm> Open(TBaseConnectionConfigData& ioData, bool iIsNew = false) const;
  template <class TForm>
  std::unique_ptr<TForm> OpenAs(TBaseConnectionConfigData& ioData, bool iIsNew = false) const
  {
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(ioData, iIsNew);
    auto* typed = dynamic_cast<TForm*>(form.get());
    if (!typed) return nullptr;
    form.release();
    return std::unique_ptr<TForm>(typed);
  }

  TScriptedPrompter fPrompter;
  TPrompterOverride fUse{fPrompter};
  TConnectionTypeRegistry fTypes;
  TConnectionConfigFormRegistry fForms;
  TConnectionFormEnvironment fEnvironment;
};
