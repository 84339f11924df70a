// The Barionet dialog: the I/O counts and "Retrieve from Device" against a
// fake device.

#include "DialogTestSupport.h"

#include "Protocols/Barionet/BarionetConnectionConfig.h"
#include "support/FakePeer.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

using testutil::TFakeTcpPeer;

TEST_F(DialogTest, BarionetCountsAreEditedAndRetrievedFromTheDevice)
{
  TFakeTcpPeer device;
  device.SetLineRule([](const std::string& iLine) -> std::string {
    return iLine == "iolist" ? "io,2,8,0,4,0,4,1\r" : "";
  });
  auto data = Config("Barionet", R"({"ID": "io", "Host": "127.0.0.1", "Port": )" + std::to_string(device.Port()) +
                                     R"(, "IOList": {"Relay": 3}})");
  auto form = OpenAs<TBarionetConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->edCounts[iotRelay]->text(), "3");
  EXPECT_EQ(form->edCounts[iotAnalogIn]->text(), "0");

  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieve));
  EXPECT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  QStringList counts;
  for (QLineEdit* edit : form->edCounts) counts << edit->text();
  EXPECT_EQ(counts, (QStringList{"2", "8", "0", "4", "0", "4", "1"}));

  form->edCounts[iotIROut]->setText("");  // not a number: none
  form->btnOk->click();
  const auto& saved = dynamic_cast<TBarionetConnectionConfigData&>(*data);
  EXPECT_EQ(saved.IOList.Counts, (std::array<int32_t, cBarionetIOTypeCount>{2, 8, 0, 4, 0, 4, 1}));

  // A device that does not answer: the error is shown, the counts stay.
  device.SetLineRule([](const std::string&) { return std::string(); });
  form = OpenAs<TBarionetConnectionConfigForm>(*data);
  form->edPort->setText("");
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieve));
  EXPECT_EQ(fPrompter.Errors().size(), 1);  // a port that is no number
  EXPECT_EQ(form->edCounts[iotRelay]->text(), "4");
}

// The local port is used only with UDP: its row (box and caption) is off
// while the check box is, and the stored port stays as it was.
TEST_F(DialogTest, BarionetLocalPortRowFollowsTheUDPCheckBox)
{
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp);
    auto data = Config("Barionet", std::string(R"({"ID": "io", "UDPPort": 7001, "UDPMode": )") + (udp ? "true" : "false") + "}");
    auto form = OpenAs<TBarionetConnectionConfigForm>(*data);
    ASSERT_TRUE(form);
    auto* check = form->SettingControlAs<QCheckBox>("UDPMode");
    auto* port = form->SettingControlAs<QLineEdit>("UDPPort");
    ASSERT_TRUE(check && port);
    QWidget* caption = static_cast<QFormLayout*>(form->gbNetwork->layout())->labelForField(port);
    ASSERT_NE(caption, nullptr);
    EXPECT_EQ(port->isEnabled(), udp);
    EXPECT_EQ(caption->isEnabled(), udp);
    check->setChecked(!udp);
    EXPECT_EQ(port->isEnabled(), !udp);
    EXPECT_EQ(caption->isEnabled(), !udp);
    form->btnOk->click();
    EXPECT_EQ(dynamic_cast<TBarionetConnectionConfigData&>(*data).UDPPort, 7001);
  }
}
