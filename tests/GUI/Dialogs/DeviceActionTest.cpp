// Dialog buttons that talk to a device: the exchange runs off the GUI
// thread, so the dialog's event loop keeps going while a device that accepts
// and never answers keeps it waiting; Cancel, closing the dialog and the
// time limit end it at once, and every error names the device.

#include "DialogTestSupport.h"

#include "Classes/Net/SimpleTCPClient.h"
#include "GUI/DeviceAction.h"
#include "Protocols/Livewire/LWRPConnectionConfig.h"
#include "support/FakePeer.h"

#include <QDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>

namespace {

// A device that takes the connection and the request and says nothing.
class SilentDevice {
public:
  SilentDevice()
  {
    fPeer.SetLineRule([](const std::string&) { return std::string(); });
  }
  int Port() const { return fPeer.Port(); }
  testutil::TFakeTcpPeer fPeer;
};

} // namespace

TEST_F(DialogTest, DeviceThatNeverAnswersLeavesTheDialogRunningAndCancelEndsIt)
{
  SilentDevice device;
  auto data = Config("LWRP", R"({"ID": "lw", "Host": "127.0.0.1", "SourceCount": 8, "Port": )" +
                                 std::to_string(device.Port()) + "}");
  auto form = OpenAs<TLWRPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QPushButton& button = *form->btnRetrieveProperties;

  button.click();
  ASSERT_TRUE(form->fRetrieveProperties->Running());
  EXPECT_EQ(button.text(), "Cancel Retrieve");  // not the dialog's own "Cancel"
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(form->cursor().shape(), Qt::BusyCursor);
  ASSERT_TRUE(device.fPeer.WaitForReceived("VER\r\n"));

  // The dialog's own timer keeps firing while the device keeps it waiting.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 5; }, 5000));
  EXPECT_TRUE(form->fRetrieveProperties->Running());
  form->edDescription->setText("typed while waiting");
  EXPECT_EQ(form->edDescription->text(), "typed while waiting");

  // Cancel ends it at once: nothing shown, nothing changed, the button is back.
  button.click();
  EXPECT_FALSE(form->fRetrieveProperties->Running());
  EXPECT_EQ(button.text(), "Retrieve from Device");
  EXPECT_NE(form->cursor().shape(), Qt::BusyCursor);
  EXPECT_TRUE(device.fPeer.WaitForDisconnect());
  QTest::qWait(20);
  EXPECT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  EXPECT_EQ(form->edSourceCount->text(), "8");

  // Closing the dialog while it waits ends it too.
  button.click();
  ASSERT_TRUE(form->fRetrieveProperties->Running());
  ASSERT_TRUE(device.fPeer.WaitForConnections(2));
  form->reject();
  EXPECT_FALSE(form->fRetrieveProperties->Running());
  form.reset();  // joins the worker, which was told to stop
  EXPECT_TRUE(device.fPeer.WaitForDisconnect());
  EXPECT_TRUE(fPrompter.Errors().isEmpty());
}

// The time limit and the device's own errors, named by host and port.
TEST_F(DialogTest, DeviceErrorsNameHostAndPort)
{
  SilentDevice device;
  QDialog dialog;
  QPushButton button(QStringLiteral("Read"), &dialog);
  std::chrono::milliseconds limit(300);
  int port = device.Port();
  int finished = 0;
  auto* action = new TDeviceAction(button, [&] {
    TDeviceJob job;
    job.Host = "127.0.0.1";
    job.Port = port;
    job.Timeout = limit;
    job.Work = [port](std::stop_token iStop) -> TDeviceJob::TApply {
      const auto link = ConnectTCPLink("127.0.0.1", port, 5000, 0, std::move(iStop));
      link->WriteLn("hello");
      link->ReadLn();  // no limit of its own: the action's limit ends it
      return {};
    };
    return job;
  });
  action->OnFinished = [&] { ++finished; };
  const QString where = "127.0.0.1:" + QString::number(port);

  button.click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 1; }, 10000));
  EXPECT_EQ(fPrompter.Errors(), QStringList{"Cannot read from " + where + ": read timeout after 0.3 s"});
  EXPECT_EQ(button.text(), "Read");

  // A device that is not there: no connection, with its own reason.
  fPrompter.Clear();
  device.fPeer.StopListening();
  limit = std::chrono::seconds(10);
  button.click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished == 2; }, 10000));
  EXPECT_EQ(fPrompter.Errors(), QStringList{"Cannot connect to " + where + ": Connection refused"});
}

TEST(DeviceAction, TheRunningButtonNamesItsAction)
{
  const std::pair<QString, QString> cases[] = {{"Retrieve from Device", "Cancel Retrieve"},
                                               {"Send Test E-Mail", "Cancel Send"},
                                               {"Fetch List", "Cancel Fetch"},
                                               {"Select...", "Cancel Select"},
                                               {"&Retrieve", "Cancel Retrieve"},
                                               {"", "Cancel Action"}};
  for (const auto& [caption, running] : cases) EXPECT_EQ(TDeviceAction::CancelCaption(caption), running) << caption.toStdString();
}
