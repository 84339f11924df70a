// The Videohub dialog: the count and labels of each kind of port, edited per
// tab, and "Retrieve from Device" against a fake router.

#include "DialogTestSupport.h"

#include "Protocols/Videohub/VideohubConnectionConfig.h"
#include "support/FakePeer.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>

#include <thread>

using testutil::TFakeTcpPeer;

TEST_F(DialogTest, VideohubPortsAreEditedPerKindAndRetrievedFromTheRouter)
{
  TFakeTcpPeer router;
  auto data = Config("Videohub", R"({"ID": "hub", "Host": "127.0.0.1", "Port": )" + std::to_string(router.Port()) +
                                     R"(, "DeviceProperties": {"Outputs": {"Count": 2, "Labels": ["TX", "Rec"]}}})");
  auto form = OpenAs<TVideohubConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  ASSERT_EQ(form->tcConnectionType->count(), 5);
  EXPECT_EQ(form->tcConnectionType->tabText(1), "Processing Units");

  form->tcConnectionType->setCurrentIndex(ctOutputs);
  EXPECT_EQ(form->edConnectionTypeCount->text(), "2");
  EXPECT_EQ(form->memConnectionTypeLabels->toPlainText(), "TX\nRec");

  // Edits go to the selected kind only.
  form->tcConnectionType->setCurrentIndex(ctInputs);
  form->edConnectionTypeCount->setText("3");
  form->memConnectionTypeLabels->setPlainText("Cam 1\nCam 2\nVTR");
  form->tcConnectionType->setCurrentIndex(ctOutputs);
  EXPECT_EQ(form->edConnectionTypeCount->text(), "2");

  std::thread greet([&] {
    if (router.WaitForConnections(1))
      router.Send("VIDEOHUB DEVICE:\nVideo inputs: 12\nVideo outputs: 4\n\n"
                  "OUTPUT LABELS:\n0 TX\n1 Monitor wall\n2 Rec\n3 Spare\n\nEND PRELUDE:\n\n");
  });
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveFromDevice));
  greet.join();
  EXPECT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  EXPECT_TRUE(form->btnRetrieveFromDevice->isEnabled());
  EXPECT_EQ(form->edConnectionTypeCount->text(), "4");
  EXPECT_EQ(form->memConnectionTypeLabels->toPlainText(), "TX\nMonitor wall\nRec\nSpare");

  form->btnOk->click();
  const auto& saved = dynamic_cast<TVideohubConnectionConfigData&>(*data);
  EXPECT_EQ(saved.NumInputs(), 12);  // retrieval replaces what was typed
  EXPECT_EQ(saved.ConnectionTypeInfo[ctOutputs].Labels.size(), 4u);

  // A router that cannot be reached: the error is shown, the button is back.
  router.StopListening();
  form = OpenAs<TVideohubConnectionConfigForm>(*data);
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveFromDevice));
  EXPECT_EQ(fPrompter.Errors(),
            QStringList{"Cannot connect to 127.0.0.1:" + QString::number(router.Port()) + ": Connection refused"});
  EXPECT_TRUE(form->btnRetrieveFromDevice->isEnabled());
}

// A router that fails the retrieval (accepts and never answers; breaks off
// after half its greeting): the error is shown and the page stays as it was,
// so OK cannot save a page emptied by it.
TEST_F(DialogTest, VideohubRetrievalThatFailsKeepsThePage)
{
  const struct {
    const char* Name;
    std::string Sent;  // then the router closes; empty: it stays silent
    QString Error;
  } cases[] = {
      {"silent", "", "Read timeout"},
      {"closes", "VIDEOHUB DEVICE:\nVideo outputs: 8\n\nOUTPUT LABELS:\n0 A\n\n", "The router closed the connection before it had sent its properties"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeTcpPeer router;
    auto data = Config("Videohub", R"({"ID": "hub", "Host": "127.0.0.1", "Port": )" +
                                       std::to_string(router.Port()) +
                                       R"(, "DeviceProperties": {"Outputs": {"Count": 2, "Labels": ["TX", "Rec"]}}})");
    auto form = OpenAs<TVideohubConnectionConfigForm>(*data);
    ASSERT_TRUE(form);
    form->tcConnectionType->setCurrentIndex(ctOutputs);
    std::thread greet([&] {
      if (router.WaitForConnections(1) && !c.Sent.empty()) {
        router.Send(c.Sent);
        router.CloseClient();
      }
    });
    ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveFromDevice));
    greet.join();
    const QString where = "Cannot read from 127.0.0.1:" + QString::number(router.Port()) + ": ";
    EXPECT_EQ(fPrompter.Errors(), QStringList{where + c.Error});
    EXPECT_EQ(form->edConnectionTypeCount->text(), "2");
    EXPECT_EQ(form->memConnectionTypeLabels->toPlainText(), "TX\nRec");
    form->btnOk->click();
    const auto& saved = dynamic_cast<TVideohubConnectionConfigData&>(*data);
    EXPECT_EQ(saved.NumOutputs(), 2);
    EXPECT_EQ(saved.ConnectionTypeInfo[ctOutputs].Labels, (std::vector<std::string>{"TX", "Rec"}));
    fPrompter.Clear();
  }
}
