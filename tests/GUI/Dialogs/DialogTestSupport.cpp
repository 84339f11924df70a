/*
 * Support for the dialog tests. The fixture registers the built-in connection types and config
 * forms, builds config data from JSON and opens the matching form for it. At teardown it checks
 * that the scripted prompter met no unexpected dialog and has no unused answer. Helpers serialize
 * config data to compact JSON and click a device button, then wait until its action ends.
 */
#include "DialogTestSupport.h"

#include "App/BuiltinForms.h"
#include "GUI/DeviceAction.h"
#include "Protocols/BuiltinTypes.h"

#include <QTest>

void RegisterDialogTestTypes(TConnectionTypeRegistry& ioRegistry)
{
  RegisterBuiltinConnectionTypes(ioRegistry);
}

std::string Json(const TBaseConnectionConfigData& iData)
{
  return iData.GetConfig()->AsJSon(false, false);
}

bool ClickDeviceButton(QAbstractButton& ioButton)
{
  // Only a TDeviceAction that is a direct child of the button counts. Without one the button is
  // not clicked and the function returns false.
  auto* action = ioButton.findChild<TDeviceAction*>(QString(), Qt::FindDirectChildrenOnly);
  if (!action) return false;
  ioButton.click();
  // Returns false if the action is still running after 20 s.
  return QTest::qWaitFor([&] { return !action->Running(); }, 20000);
}

DialogTest::DialogTest()
{
  RegisterDialogTestTypes(fTypes);
  fForms = MakeBuiltinFormRegistries().ConfigForms;
}

DialogTest::~DialogTest()
{
  // Checked in the destructor, so every test fails on a stray or unused prompter answer.
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
  EXPECT_EQ(fPrompter.UnusedAnswerCount(), 0u);
}

std::unique_ptr<TBaseConnectionConfigData> DialogTest::Config(const std::string& iTypeID,
                                                              const std::string& iJson) const
{
  // Create makes the type's own data class, which lets tests dynamic_cast the result to that
  // class.
  std::unique_ptr<TBaseConnectionConfigData> data = fTypes.GetConnectionTypeInfo(iTypeID).ConfigDataClass.Create();
  data->SetConfig(ParsePersistentStorage(iJson)->AsObject());
  return data;
}

std::unique_ptr<TBaseConnectionConfigForm> DialogTest::Open(TBaseConnectionConfigData& ioData, bool iIsNew) const
{
  return fForms.CreateForm(nullptr, fEnvironment, ioData, iIsNew);
}
