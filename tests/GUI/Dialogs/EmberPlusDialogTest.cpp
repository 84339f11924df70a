// The Ember+ dialogs: the provider's served connection is picked from the
// configured connections or typed, its filter lines are kept as typed, and its
// numbers are converted strictly; the consumer's keep-alive box is empty while
// the interval is off.

#include "DialogTestSupport.h"

#include "Protocols/EmberPlus/EmberPlusConsumerConnectionConfig.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnectionConfig.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

namespace {

// This fixture gives the dialogs three configured connections through the environment; the
// provider's combo box lists them in the order they appear in Connections.
class EmberPlusDialogTest : public DialogTest {
protected:
  EmberPlusDialogTest()
  {
    // The members below are initialized before this constructor body runs, so the three pointers
    // are valid; the fixture owns the configurations for as long as the environment refers to
    // them.
    fEnvironment.Connections = {fDesk.get(), fRouter.get(), fSelf.get()};
  }

  std::unique_ptr<TBaseConnectionConfigData> fDesk = Config("Dummy", R"({"ID": "desk"})");
  std::unique_ptr<TBaseConnectionConfigData> fRouter = Config("Videohub", R"({"ID": "router"})");
  // This connection has the same ID as the provider the tests edit, and the list still contains it
  // ("ember" in the expected items).
  std::unique_ptr<TBaseConnectionConfigData> fSelf = Config("EmberPlusProvider", R"({"ID": "ember"})");
};

// Returns the item texts in their order, so a whole list can be compared with one QStringList.
QStringList Items(const QComboBox& iBox)
{
  QStringList items;
  for (int i = 0; i < iBox.count(); ++i) items << iBox.itemText(i);
  return items;
}

TEST_F(EmberPlusDialogTest, ProviderListsTheConfiguredConnectionsAboveTheParameterFilter)
{
  auto data = Config("EmberPlusProvider", R"({"ID": "ember", "FilterConnection": "router",
                                              "ParameterFilter": ["level$", "mute"]})");
  auto form = OpenAs<TEmberPlusProviderConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QComboBox* box = form->cbFilterConnection;
  // The items follow fEnvironment.Connections (desk, router, ember), not alphabetical order, and
  // the edited provider's own ID is among them.
  EXPECT_EQ(Items(*box), (QStringList{"desk", "router", "ember"}));
  EXPECT_TRUE(box->isEditable());
  EXPECT_EQ(box->maxVisibleItems(), 24);
  // The stored FilterConnection "router" selects the matching item when the dialog opens.
  EXPECT_EQ(box->currentText(), "router");

  // Both groups share the page "Filter", the connection first.
  EXPECT_EQ(form->pcMain->tabText(form->pcMain->indexOf(form->tsFilter)), "Filter");
  QGroupBox* parameterGroup = form->SettingGroup("Parameter Filter (Regular Expressions)");
  ASSERT_TRUE(parameterGroup);
  EXPECT_EQ(form->gbFilterConnection->title(), "Connection (leave empty to provide all connections)");
  EXPECT_TRUE(form->tsFilter->isAncestorOf(form->gbFilterConnection));
  EXPECT_TRUE(form->tsFilter->isAncestorOf(parameterGroup));
  // Indices within the page's layout put the connection group above the parameter group.
  EXPECT_LT(form->tsFilter->layout()->indexOf(form->gbFilterConnection), form->tsFilter->layout()->indexOf(parameterGroup));
  auto* memo = form->SettingControlAs<QPlainTextEdit>("ParameterFilter");
  ASSERT_TRUE(memo);
  EXPECT_TRUE(parameterGroup->isAncestorOf(memo));
  // The JSON array ["level$", "mute"] is joined with '\n' into the memo, one regular expression
  // per line.
  EXPECT_EQ(memo->toPlainText(), "level$\nmute");
  // The served connection is no simple text row.
  EXPECT_EQ(form->SettingControl("FilterConnection"), nullptr);
}

// Each case reopens the provider on FilterConnection "router", then sets the combo box and the
// memo, and checks the two saved keys.
TEST_F(EmberPlusDialogTest, ProviderSavesTheComboTextAndEveryFilterLine)
{
  struct TCase {
    const char* Name;
    QString Pick;      // an item of the list, or typed when not in it
    QString Filter;    // the memo's text
    std::string Json;  // the saved filter keys
  };
  const TCase cases[] = {
      {"picked", "desk", "level$", R"("FilterConnection":"desk","ParameterFilter":["level$"])"},
      {"typed", "not-yet-configured", "", R"("FilterConnection":"not-yet-configured","ParameterFilter":[])"},
      {"cleared", "", "a\n\nb", R"("FilterConnection":"","ParameterFilter":["a","","b"])"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto data = Config("EmberPlusProvider", R"({"ID": "ember", "FilterConnection": "router"})");
    auto form = OpenAs<TEmberPlusProviderConnectionConfigForm>(*data);
    ASSERT_TRUE(form);
    // findText gives -1 for a text that is not an item, so the text is typed into the editable
    // combo box instead; either way it is the current text that gets saved.
    const int index = form->cbFilterConnection->findText(c.Pick);
    if (index >= 0)
      form->cbFilterConnection->setCurrentIndex(index);
    else
      form->cbFilterConnection->setEditText(c.Pick);
    form->SettingControlAs<QPlainTextEdit>("ParameterFilter")->setPlainText(c.Filter);
    form->btnOk->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    // The JSON has other keys as well, so this looks for a substring, which also requires the two
    // keys to be adjacent and in this order.
    EXPECT_NE(Json(*data).find(c.Json), std::string::npos) << Json(*data);
  }
}

TEST_F(EmberPlusDialogTest, ProviderNumbersLoadAndAnEmptyNumberKeepsTheDialogOpen)
{
  auto data = Config("EmberPlusProvider", R"({"ID": "ember", "Port": 9100, "BindIP": "127.0.0.1",
                                              "KeepaliveInterval": 0, "ReadTimeout": 30})");
  auto form = OpenAs<TEmberPlusProviderConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("Port")->text(), "9100");
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("BindIP")->text(), "127.0.0.1");
  // In the provider, an interval of 0 shows as "0"; the consumer below shows 0 as an empty box.
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("KeepaliveInterval")->text(), "0");
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("ReadTimeout")->text(), "30");

  const std::string before = Json(*data);
  // An empty ReadTimeout is not an integer, so OK reports the field by its caption and leaves the
  // data equal to the snapshot.
  form->SettingControlAs<QLineEdit>("ReadTimeout")->clear();
  form->btnOk->click();
  EXPECT_EQ(fPrompter.Errors(), QStringList{"Read Timeout (seconds): '' is not a valid integer value"});
  EXPECT_NE(form->result(), QDialog::Accepted);
  EXPECT_EQ(Json(*data), before);
}

// In the consumer, a stored 0 is shown as an empty box and an empty box is saved as 0; for
// example, clearing a stored 15 saves 0.
TEST_F(EmberPlusDialogTest, ConsumerKeepaliveBoxIsEmptyWhileTheIntervalIsOff)
{
  struct TCase {
    int Stored;
    QString Shown;
    QString Typed;
    int Saved;
  };
  const TCase cases[] = {
      {0, "", "", 0},      // off stays off
      {15, "15", "", 0},   // clearing the box switches it off
      {0, "", "7", 7},
      {15, "15", "15", 15},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Stored);
    // Two traces, so a failure names both the stored value and the typed text.
    SCOPED_TRACE(c.Typed.toStdString());
    auto data = Config("EmberPlusConsumer",
                       R"({"ID": "remote", "Host": "127.0.0.1", "KeepaliveInterval": )" + std::to_string(c.Stored) + "}");
    auto form = OpenAs<TEmberPlusConsumerConnectionConfigForm>(*data);
    ASSERT_TRUE(form);
    auto* box = form->SettingControlAs<QLineEdit>("KeepaliveInterval");
    ASSERT_TRUE(box);
    EXPECT_TRUE(form->gbNetwork->isAncestorOf(box));
    EXPECT_EQ(box->text(), c.Shown);
    box->setText(c.Typed);
    form->btnOk->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    // The reference dynamic_cast throws std::bad_cast if the data is not consumer data.
    EXPECT_EQ(dynamic_cast<TEmberPlusConsumerConnectionConfigData&>(*data).KeepaliveInterval, c.Saved);
  }
  // Other integer boxes still refuse to be empty.
  auto data = Config("EmberPlusConsumer", R"({"ID": "remote", "Host": "127.0.0.1"})");
  auto form = OpenAs<TEmberPlusConsumerConnectionConfigForm>(*data);
  // Only the keep-alive box may be empty; the consumer's Port still refuses an empty text.
  form->edPort->clear();
  form->btnOk->click();
  EXPECT_EQ(fPrompter.Errors(), QStringList{"Port: '' is not a valid integer value"});
  EXPECT_NE(form->result(), QDialog::Accepted);
}

} // namespace
