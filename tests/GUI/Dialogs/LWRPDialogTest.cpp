// The LWRP dialog: the node properties with "Retrieve from Device" against a
// fake node, and the level-detection grid.

#include "DialogTestSupport.h"

#include "GUI/Foundation/Legibility.h"

#include "Protocols/Livewire/LWRPConnectionConfig.h"
#include "Classes/Program/Globals.h"
#include "support/FakePeer.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

TEST_F(DialogTest, LWRPLevelGridEditsTheChannels)
{
  // Only input channel "2" is configured (enabled, clip level -3), and it appears in grid row 1
  // because rows count from 0.
  auto data = Config("LWRP", R"({"ID": "lw", "LevelDetect": {"Input": {"2": {"Enabled": true, "ClipLevel": -3}}}})");
  auto form = OpenAs<TLWRPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->pcMain->tabText(form->pcMain->indexOf(form->tsLevelDetect)), "Level Detection");
  QTableWidget& grid = *form->vstLevelDetect;
  // The grid has 24 input rows followed by 24 output rows, so row 28 is Output 5 and row 47 is
  // Output 24.
  ASSERT_EQ(grid.rowCount(), 48);
  QStringList headers;
  for (int c = 0; c < grid.columnCount(); ++c) headers << grid.horizontalHeaderItem(c)->text();
  EXPECT_EQ(headers, (QStringList{"Channel", "Silence Level", "Silence Duration (ms)", "Clip Level", "Clip Duration (ms)"}));
  EXPECT_EQ(grid.item(0, 0)->text(), "Input 1");
  EXPECT_EQ(grid.item(28, 0)->text(), "Output 5");
  // The enable check box sits in the Channel cell, whose text cannot be edited.
  EXPECT_EQ(grid.item(1, 0)->checkState(), Qt::Checked);
  EXPECT_EQ(grid.item(0, 0)->checkState(), Qt::Unchecked);
  EXPECT_FALSE(grid.item(0, 0)->flags() & Qt::ItemIsEditable);
  // Values that were not stored show defaults, and the stored clip level -3 shows with one decimal
  // as "-3.0".
  EXPECT_EQ((QStringList{grid.item(1, 1)->text(), grid.item(1, 2)->text(), grid.item(1, 3)->text(),
                         grid.item(1, 4)->text()}),
            (QStringList{"-60.0", "3000", "-3.0", "3000"}));

  grid.item(47, 0)->setCheckState(Qt::Checked);  // Output 24
  grid.item(1, 0)->setCheckState(Qt::Unchecked);
  // The comma is read as a decimal separator: "-45,5" is saved as -45.5.
  grid.item(0, 1)->setText("-45,5");
  grid.item(0, 2)->setText("250");
  grid.item(0, 3)->setText("loud");  // unreadable: the old value stays
  grid.item(0, 4)->setText("x");
  // The unreadable "loud" is replaced in the cell right away, before OK, by the value it held.
  EXPECT_EQ(grid.item(0, 3)->text(), "-10.0");
  // TryOk returns whether the save succeeded, so the ASSERT stops the test before it reads unsaved
  // data.
  ASSERT_TRUE(form->TryOk());
  const auto& lwrp = dynamic_cast<TLWRPConnectionConfigData&>(*data);
  EXPECT_EQ(lwrp.LevelDetectConfig[ldtInput][0], (TLWRPLevelConfig{false, -45.5, 250, -10.0, 3000}));
  // Unticking row 1 only disables the channel; its clip level -3.0 stays.
  EXPECT_EQ(lwrp.LevelDetectConfig[ldtInput][1], (TLWRPLevelConfig{false, -60.0, 3000, -3.0, 3000}));
  // Output index 23 is grid row 47, which was ticked above.
  EXPECT_TRUE(lwrp.LevelDetectConfig[ldtOutput][23].Enabled);
}

TEST_F(DialogTest, LWRPNodePropertiesAndCountsThatAreNoNumbers)
{
  auto data = Config("LWRP", R"({"ID": "lw", "Password": "pw", "GPICount": 3})");
  auto form = OpenAs<TLWRPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->edPassword->text(), "pw");
  EXPECT_EQ(form->edPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->edGPICount->text(), "3");
  // FPSTATInterval is absent from the JSON, so the box shows 15.
  EXPECT_EQ(form->edFPSTATInterval->text(), "15");
  EXPECT_EQ(form->cbInvertLogic->text(), "GPIO High = false");
  // InvertLogic is absent from the JSON, yet the box starts ticked.
  EXPECT_TRUE(form->cbInvertLogic->isChecked());
  EXPECT_EQ(form->cbFPSTATEnabled->text(), "Enable FPSTAT polling");
  EXPECT_EQ(form->cbWriteableGPIs->text(), "Writeable GPIs");
  QGroupBox* node = form->SettingGroup("Node Properties");
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->isAncestorOf(form->btnRetrieveProperties));
  EXPECT_EQ(form->btnRetrieveProperties->text(), "Retrieve from Device");

  // A count as a node may write it is no number: the save fails, nothing changes.
  form->edSourceCount->setText("8/2");
  // "8/2" is not an integer, so OK is refused with the field's caption in the error.
  form->btnOk->click();
  EXPECT_EQ(fPrompter.Errors(), QStringList{"Source Count: '8/2' is not a valid integer value"});
  // The refused save writes nothing, not even the fields that were valid.
  EXPECT_EQ(dynamic_cast<TLWRPConnectionConfigData&>(*data).SourceCount, 0);

  form->edSourceCount->setText("8");
  form->cbInvertLogic->setChecked(false);
  ASSERT_TRUE(form->TryOk());
  // Unticking the box stores an explicit JSON false under InvertLogic.
  EXPECT_EQ(data->GetConfig()->FindValue("InvertLogic")->AsJSon(false, false), "false");
  EXPECT_EQ(dynamic_cast<TLWRPConnectionConfigData&>(*data).SourceCount, 8);
}

TEST_F(DialogTest, LWRPRetrieveFromDeviceFillsTheCounts)
{
  testutil::TFakeTcpPeer node;
  // The lambda captures reply by reference, so assigning reply later changes the answer to the
  // next click's VER request; other lines are answered with an empty string.
  std::string reply = "VER LWRP:1.4.4 DEVN:\"Node\" NSRC:8 NDST:4 NGPI:2 NGPO:3 MIX:6\r\n";
  node.SetLineRule([&](const std::string& iLine) { return iLine == "VER" ? reply : std::string(); });
  auto data =
      Config("LWRP", R"({"ID": "lw", "Host": "127.0.0.1", "InputCount": 5, "Port": )" + std::to_string(node.Port()) + "}");
  auto form = OpenAs<TLWRPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // ClickDeviceButton waits up to 20 s for the request to end; the ASSERT stops the test if it is
  // still running.
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveProperties));
  EXPECT_EQ((QStringList{form->edDestinationCount->text(), form->edSourceCount->text(), form->edGPICount->text(),
                         form->edGPOCount->text(), form->edMixpointCount->text(), form->edInputCount->text()}),
            (QStringList{"4", "8", "2", "3", "6", "0"}));

  // Another reply is shown and changes nothing.
  reply = "ERROR 1000 \"bad command\"\r\n";
  // InputCount is set back to 5 so that the check below shows the error reply left it alone.
  form->edInputCount->setText("5");
  ASSERT_TRUE(ClickDeviceButton(*form->btnRetrieveProperties));
  // The reply is shown without its trailing "\r\n".
  EXPECT_EQ(fPrompter.Messages(), QStringList{"Unexpected reply: ERROR 1000 \"bad command\""});
  EXPECT_EQ(form->edSourceCount->text(), "8");
  EXPECT_EQ(form->edInputCount->text(), "5");
}

// The dialog opens as tall as its tallest page needs: the grid's rows on its
// own page do not leave a blank band under the general page's groups.
TEST_F(DialogTest, LWRPDialogOpensSizedToItsContent)
{
  // Erasing this section keeps a size stored earlier for this dialog from affecting the check.
  WindowStateIni().EraseSection("ConnectionConfig_LWRP");
  auto data = Config("LWRP", R"({"ID": "lw", "Host": "10.0.0.9"})");
  auto form = OpenAs<TLWRPConnectionConfigForm>(*data, true);
  ASSERT_TRUE(form);
  form->show();
  // The pending events are processed so that layout and geometry are settled before they are
  // measured.
  QApplication::processEvents();
  QWidget& general = *form->tsGeneral;
  int bottom = 0;
  // The lowest bottom edge among the page's visible direct children is where its groups end.
  for (QWidget* child : general.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child->isVisible()) bottom = std::max(bottom, child->geometry().bottom());
  EXPECT_LT(general.height() - bottom, 60) << "blank under the groups; window " << form->width() << " x "
                                          << form->height();
  EXPECT_TRUE(legibility::SaveScreenshot(*form, "dialog-LWRP-General"));
  form->pcMain->setCurrentWidget(form->tsLevelDetect);
  QApplication::processEvents();
  // A bottom visible row index of 8 or more means at least 9 rows of the 48 can be seen.
  EXPECT_GE(form->vstLevelDetect->rowAt(form->vstLevelDetect->viewport()->height() - 1), 8)
      << "the grid shows a good part of its rows";
  form->reject();
}
