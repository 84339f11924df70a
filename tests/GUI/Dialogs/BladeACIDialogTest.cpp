// The Blade ACI dialog: the port grids, the counts that grey rows out, and
// "Retrieve from Device" against a fake blade.

#include "DialogTestSupport.h"

#include "Protocols/WheatNet/BladeACIConnectionConfig.h"
#include "support/FakePeer.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

TEST_F(DialogTest, BladeACIGridsEditThePortsAndCountsGreyTheRest)
{
  // SLIO[0] is left empty to keep its defaults, and SLIO[1] sets a mode and a description. The
  // count of 2 covers rows 0 and 1.
  auto data = Config("BladeACI", R"({"ID": "b", "SLIOCount": 2, "SLIO": [{}, {"Mode": "Tally", "Description": "Mic"}]})");
  auto form = OpenAs<TBladeACIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QTableWidget& slio = *form->vstSLIOConfig;
  // The grids always have 192 SLIO rows and 48 LIO rows, whatever the counts say.
  ASSERT_EQ(slio.rowCount(), 192);
  ASSERT_EQ(form->vstLIOConfig->rowCount(), 48);
  QStringList headers;
  for (int c = 0; c < slio.columnCount(); ++c) headers << slio.horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers, (QStringList{"#", "Mode", "Direction", "Description"}));
  // Column 0 numbers the rows from 1, so the last row, index 191, reads "192".
  EXPECT_EQ(slio.item(191, 0)->text(), "192");
  EXPECT_EQ(slio.item(1, 1)->text(), "Tally");
  // The JSON gives no direction for SLIO[1], so "Input" here is the loaded default.
  EXPECT_EQ(slio.item(1, 2)->text(), "Input");
  EXPECT_EQ(slio.item(1, 3)->text(), "Mic");
  // The number column is read-only, while the mode column can be edited.
  EXPECT_FALSE(slio.item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(slio.item(0, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_EQ(form->edKeepaliveInterval->text(), "30");
  ASSERT_TRUE(form->SettingGroup("Device Properties"));
  EXPECT_EQ(form->btnRetrieveProperties->text(), "Retrieve from Device");

  // Rows at or beyond the count are grey.
  const QColor grey = slio.palette().color(QPalette::Disabled, QPalette::Text);
  EXPECT_NE(slio.item(1, 1)->foreground().color(), grey);
  EXPECT_EQ(slio.item(2, 1)->foreground().color(), grey);
  form->edSLIOCount->setText("3");
  EXPECT_NE(slio.item(2, 1)->foreground().color(), grey);

  slio.item(2, 1)->setText("Pulse");
  slio.item(2, 2)->setText("Output");
  slio.item(2, 3)->setText("Studio");
  // An empty text is not one of the listed mode captions, so row 1 keeps Tally, as the check on
  // SLIOConfig[1] confirms.
  slio.item(1, 1)->setText("");  // no listed caption: unchanged
  form->btnOk->click();
  const auto& blade = dynamic_cast<TBladeACIConnectionConfigData&>(*data);
  EXPECT_EQ(blade.SLIOCount, 3);
  EXPECT_EQ(blade.SLIOConfig[1], (TBladeLogicConfig{smTally, sdInput, "Mic"}));
  EXPECT_EQ(blade.SLIOConfig[2], (TBladeLogicConfig{smPulse, sdOutput, "Studio"}));
}

TEST_F(DialogTest, BladeACIRetrieveFromDeviceFillsTheCounts)
{
  testutil::TFakeTcpPeer peer;
  // The rule captures reply by reference, so assigning a new reply later changes what the fake
  // blade answers without setting a new rule.
  std::string reply = "<SYS?SLIO:128,LIO:12,UMIX:4>\r\n";
  peer.SetLineRule([&](const std::string& iLine) { return iLine == "<SYS?>" ? reply : std::string(); });
  auto data = Config("BladeACI", R"({"ID": "b", "Host": "127.0.0.1", "Port": )" + std::to_string(peer.Port()) + "}");
  auto form = OpenAs<TBladeACIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveProperties));
  EXPECT_EQ(form->edSLIOCount->text(), "128");
  EXPECT_EQ(form->edLIOCount->text(), "12");
  EXPECT_EQ(form->edUtilityMixerCount->text(), "4");

  // A reply that does not parse is shown, and the boxes stay as they were.
  reply = "<SYS?SLIO:>\r\n";
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveProperties));
  // The shown error is the parse message, then a blank line, then the raw reply with its CR/LF
  // trimmed. Only one error is shown, and the boxes keep the values from the first retrieve.
  EXPECT_EQ(fPrompter.Errors(),
            QStringList{"Error: Unable to parse reply: Syntax error\r\n\r\n<SYS?SLIO:>"});
  EXPECT_EQ(form->edSLIOCount->text(), "128");
  EXPECT_EQ(form->edUtilityMixerCount->text(), "4");
}
