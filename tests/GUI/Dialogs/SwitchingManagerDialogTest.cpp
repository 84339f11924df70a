// The Switching Manager dialog: its pages and server rows, the lists it
// loads and saves, and "Fetch List" against a fake server on loopback.

#include "DialogTestSupport.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnectionConfig.h"
#include "Protocols/SwitchingManager/SwitchingManagerTestSupport.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>

namespace {

// Flattens each top-level row into its column texts joined by "|", so the loaded extender reads
// "1|Old|local"; a list with no rows gives an empty list, which the tests can compare directly
// with QStringList literals.
QStringList Rows(const QTreeWidget& iList)
{
  QStringList result;
  for (int i = 0; i < iList.topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = iList.topLevelItem(i);
    QStringList cells;
    for (int c = 0; c < iList.columnCount(); ++c) cells << item->text(c);
    result << cells.join("|");
  }
  return result;
}

// Each test gets a fresh fake server and its own configuration data; fData is a fixture member, so
// it outlives the form a test gets from OpenWith, and the tests read it after OK to see what the
// dialog wrote back.
class SwitchingManagerDialog : public DialogTest {
protected:
  // The HTTP client is set up before any test can click a fetch button.
  SwitchingManagerDialog() { HttpClientGlobalInit(); }

  // Builds a configuration with one local extender and one scenario, aimed at iURL, keeps it in
  // fData and opens the dialog on it; iURL is spliced into the JSON as it stands, so it must hold
  // no quote.
  std::unique_ptr<TSwitchingManagerConnectionConfigForm> OpenWith(const std::string& iURL)
  {
    fData = Config("SwitchingManager", R"({"ID": "sm", "URL": ")" + iURL + R"(", "User": "admin",
        "Password": "secret", "Extenders": [{"ID": "1", "Name": "Old", "IsRemote": false}],
        "Scenarios": [{"ID": "s", "Name": "Old scenario"}]})");
    return OpenAs<TSwitchingManagerConnectionConfigForm>(*fData);
  }

  // The tests hand its Url() to the dialog, set its login reply and read back the requests it
  // received.
  TFakeSwitchingManager fServer;
  std::unique_ptr<TBaseConnectionConfigData> fData;
};

}  // namespace

TEST_F(SwitchingManagerDialog, PagesRowsAndListsRoundTrip)
{
  auto form = OpenWith(fServer.Url());
  ASSERT_NE(form, nullptr);
  QStringList pages;
  for (int i = 0; i < form->pcMain->count(); ++i) pages << form->pcMain->tabText(i);
  EXPECT_EQ(pages, (QStringList{"General", "Extenders", "Scenarios", "MQTT Bridge"}));
  ASSERT_NE(form->SettingGroup("Switching Manager API"), nullptr);
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("Password")->echoMode(), QLineEdit::Password);
  // The configuration names no channels, so this text comes from the dialog itself; the leading
  // space is part of the expected value.
  EXPECT_EQ(form->SettingControlAs<QLineEdit>("DefaultChannels")->text(), " video video1 usbhid usb2.0 audio serial");
  EXPECT_EQ(Rows(*form->lvExtenders), QStringList{"1|Old|local"});
  EXPECT_EQ(Rows(*form->lvScenarios), QStringList{"s|Old scenario"});

  // Comparing the serialized data before and after OK shows that loading and saving every page
  // changes nothing.
  const std::string before = Json(*fData);
  form->btnOk->click();
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(Json(*fData), before);
}

TEST_F(SwitchingManagerDialog, FetchListReplacesTheListsWithTheServers)
{
  auto form = OpenWith(fServer.Url());
  ASSERT_TRUE(ClickDeviceButton(*form->btnFetchExtenders));
  // The server's lists replace the loaded rows rather than adding to them, so "1|Old|local" is
  // gone; the server's order is kept.
  EXPECT_EQ(Rows(*form->lvExtenders), (QStringList{"7|Desk 7|remote", "12|PC 12|local"}));
  ASSERT_TRUE(ClickDeviceButton(*form->btnFetchScenarios));
  EXPECT_EQ(Rows(*form->lvScenarios), (QStringList{"1|Morning", "2|Night"}));
  // Each successful fetch reports one message carrying its count.
  EXPECT_EQ(fPrompter.Messages(), (QStringList{"Fetch successful, found 2 extenders.",
                                               "Fetch successful, found 2 scenarios."}));
  form->btnOk->click();
  auto& data = dynamic_cast<TSwitchingManagerConnectionConfigData&>(*fData);
  // On OK, "remote" rows are saved with IsRemote true and "local" rows with false.
  EXPECT_EQ(data.Extenders, (TSwitchingManagerExtenderInfoArray{{"7", "Desk 7", true}, {"12", "PC 12", false}}));
  EXPECT_EQ(data.Scenarios, (TSwitchingManagerScenarioInfoArray{{"1", "Morning"}, {"2", "Night"}}));
}

// The fetch uses what the boxes hold now; an error is shown and the lists stay.
TEST_F(SwitchingManagerDialog, FetchErrorKeepsTheLists)
{
  // The dialog opens on an unreachable port and the URL box is changed afterwards, so a correct
  // request shows the fetch reads the boxes at click time.
  auto form = OpenWith("http://127.0.0.1:1");
  form->SettingControlAs<QLineEdit>("Password")->setText("wrong");
  fServer.SetLoginReply(THttpTestReply::Text(401, "wrong password"));
  form->SettingControlAs<QLineEdit>("URL")->setText(QString::fromStdString(fServer.Url()));
  ASSERT_TRUE(ClickDeviceButton(*form->btnFetchExtenders));
  ASSERT_TRUE(ClickDeviceButton(*form->btnFetchScenarios));
  // The error names the server the boxes give now.
  const QString error =
      QString::fromStdString("Cannot read from " + TDeviceJob::DeviceOfURL(fServer.Url()) + ": HTTP/1.1 401 Unauthorized");
  // Both fetches fail at login the same way: one error each and no success message.
  EXPECT_EQ(fPrompter.Errors(), (QStringList{error, error}));
  EXPECT_TRUE(fPrompter.Messages().isEmpty());
  EXPECT_EQ(Rows(*form->lvExtenders), QStringList{"1|Old|local"});
  EXPECT_EQ(Rows(*form->lvScenarios), QStringList{"s|Old scenario"});
  const auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // There is one request per click, and the body of the first carries the hash of the password
  // typed into the box, not of the loaded one.
  EXPECT_NE(requests[0].Body.find("2bda2998d9b0ee197da142a0447f6725"), std::string::npos);  // MD5 of "wrong"
}
