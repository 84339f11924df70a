// The DHDECP dialog: element grids edited in place and saved back, the
// routing tabs, the right channel picker, and "Load Toolbox Data..." on
// hand-made export files (device choice, rejected file, re-import).

#include "DialogTestSupport.h"

#include "GUI/ItemPicker.h"
#include "Protocols/DHD/DHDECPConnectionConfig.h"
#include "support/TestUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>

using namespace testutil;

namespace {

// Series 52 audio IDs: bit 15 marks outputs, bits 22..23 the signal type.
const std::string cConfig = R"({"ID": "ecp", "Host": "console", "Port": 2008,
  "LevelNotification": "Fader", "CrosspointNotification": true,
  "Logics": {"3": {"Name": "Mic on", "Request": true}},
  "Channels": {"2": {"Name": "Mic 2", "LogicBase": 40}},
  "Metering": {"1": {"Name": "PGM", "Enabled": true}},
  "Routing": [{"AudioID": "00408000", "Name": "PGM out", "Request": true},
              {"AudioID": "00000008", "Name": "CD L"},
              {"AudioID": "00000009", "Name": "CD R"},
              {"AudioID": "00400010", "Name": "Line"}]})";

// Reads a cell's display text through the model, as the view shows it.
QString Cell(QTableView* iView, int iRow, int iColumn)
{
  return iView->model()->index(iRow, iColumn).data().toString();
}

// Writes through setData in EditRole, the same path an in-place editor takes. It returns the
// model's answer, which is false for a read-only cell.
bool SetCell(QTableView* iView, int iRow, int iColumn, const QString& iText)
{
  return iView->model()->setData(iView->model()->index(iRow, iColumn), iText, Qt::EditRole);
}

// Lists the rows the view leaves visible. The routing tabs filter one model by hiding rows, so
// this shows which entries a tab offers.
std::vector<int> VisibleRows(QTableView* iView)
{
  std::vector<int> rows;
  for (int r = 0; r < iView->model()->rowCount(); ++r)
    if (!iView->isRowHidden(r)) rows.push_back(r);
  return rows;
}

// Answers the next item picker with the item of that text.
TScriptedPrompter::TDialogHandler PickItem(QString iText, QStringList* oItems = nullptr)
{
  // Captures the text and the output pointer by value, so the handler can run after PickItem
  // returns. A text that is not listed passes -1 as the index.
  return [iText, oItems](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectSingleItemForm&>(iDialog);
    QStringList items;
    for (int i = 0; i < picker.lbItems->count(); ++i) items << picker.lbItems->item(i)->text();
    if (oItems) *oItems = items;
    // indexOf returns a qsizetype, which is narrowed to the picker's int index.
    picker.SetItemIndex(static_cast<int>(items.indexOf(iText)));
    return int(QDialog::Accepted);
  };
}

}  // namespace

TEST_F(DialogTest, DHDECPGridsShowTheElementsAndEditsAreSavedBack)
{
  auto data = Config("DHDECP", cConfig);
  auto form = OpenAs<TDHDECPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // The stored value "Fader" is shown as "Fader-based".
  EXPECT_EQ(form->cbLevelNotification->currentText(), "Fader-based");
  ASSERT_TRUE(form->cbCrosspointNotification);
  EXPECT_TRUE(form->cbCrosspointNotification->isChecked());
  EXPECT_TRUE(form->vtRouting->parentWidget()->isAncestorOf(form->cbCrosspointNotification));
  // KeepaliveLogic is absent from the config, so its row starts empty.
  auto* keepalive = form->SettingControlAs<QLineEdit>("KeepaliveLogic");
  ASSERT_TRUE(keepalive);
  EXPECT_EQ(keepalive->text(), "");  // no keep-alive logic

  // The logic grid always has 4095 rows. Row n shows logic n+1, so logic 3 is row 2.
  EXPECT_EQ(form->vtLogics->model()->rowCount(), 4095);
  EXPECT_EQ(Cell(form->vtLogics, 2, 0), "3");
  EXPECT_EQ(Cell(form->vtLogics, 2, 1), "Mic on");
  // The Request flag of a logic is the check box in column 0.
  EXPECT_EQ(form->vtLogics->model()->index(2, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
  EXPECT_EQ(Cell(form->vtChannels, 1, 3), "40");
  // Row 0 is channel 1, which the config does not list.
  EXPECT_EQ(Cell(form->vtChannels, 0, 3), "");  // logic base 0 shows empty
  EXPECT_FALSE(SetCell(form->vtLogics, 2, 1, "caption"));  // captions come from the export

  EXPECT_TRUE(SetCell(form->vtLogics, 2, 2, "Mic 1 on air"));
  // Ticking logic 5 (row 4) adds an entry that holds only Request, as the saved JSON shows.
  form->vtLogics->model()->setData(form->vtLogics->model()->index(4, 0), Qt::Checked, Qt::CheckStateRole);
  // Non-numeric text is accepted but empties the cell, so channel 2 is saved without LogicBase.
  EXPECT_TRUE(SetCell(form->vtChannels, 1, 3, "not a number"));
  EXPECT_EQ(Cell(form->vtChannels, 1, 3), "");
  // Row 2 is channel 3, saved as {"LogicBase":77}.
  EXPECT_TRUE(SetCell(form->vtChannels, 2, 3, "77"));
  // Each fader tab is one mixer: tab 1 and row 4 are saved as mixer "2", fader "5".
  form->tcFaders->setCurrentIndex(1);
  EXPECT_TRUE(SetCell(form->vtFaders, 4, 1, "Mixer 2 fader 5"));
  EXPECT_TRUE(SetCell(form->vtPotentiometers, 0, 2, "Gain"));
  EXPECT_TRUE(SetCell(form->vtMetering, 0, 3, "Loudness"));
  // An unknown mode is accepted as input, but meter 2 is saved as an empty object.
  EXPECT_TRUE(SetCell(form->vtMetering, 1, 3, "no such mode"));
  // Index 0 of the notification choice is saved as "None".
  form->cbLevelNotification->setCurrentIndex(0);

  // Outputs first: the request column, no right channel.
  EXPECT_EQ(VisibleRows(form->vtRouting), std::vector<int>{0});
  // The outputs tab shows the request column and hides the right-channel column.
  EXPECT_FALSE(form->vtRouting->isColumnHidden(TDHDECPConnectionConfigForm::rcRequest));
  EXPECT_TRUE(form->vtRouting->isColumnHidden(TDHDECPConnectionConfigForm::rcRightChannel));
  // The type column is derived from the AudioID; this output shows Stereo.
  EXPECT_EQ(Cell(form->vtRouting, 0, TDHDECPConnectionConfigForm::rcType), "Stereo");
  auto* routing = form->vtRouting->model();
  // Unticking the output's request removes "Request" from its saved entry.
  routing->setData(routing->index(0, TDHDECPConnectionConfigForm::rcRequest), Qt::Unchecked, Qt::CheckStateRole);
  form->tcRouting->setCurrentIndex(1);
  // Tab 1 is the inputs tab. It shows the three input rows of the same model.
  EXPECT_EQ(VisibleRows(form->vtRouting), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(form->vtRouting->isColumnHidden(TDHDECPConnectionConfigForm::rcRequest));
  // Inputs have no request box; only mono inputs take a right channel.
  EXPECT_FALSE(routing->flags(routing->index(1, TDHDECPConnectionConfigForm::rcRequest)) & Qt::ItemIsUserCheckable);
  // Row 3 ("Line") is not a mono input, so the edit is refused.
  EXPECT_FALSE(SetCell(form->vtRouting, 3, TDHDECPConnectionConfigForm::rcRightChannel, "9"));
  EXPECT_TRUE(SetCell(form->vtRouting, 1, TDHDECPConnectionConfigForm::rcRightChannel, "9"));
  // The entered ID is shown padded to eight digits, followed by the name of the input it refers
  // to.
  EXPECT_EQ(Cell(form->vtRouting, 1, TDHDECPConnectionConfigForm::rcRightChannel), "00000009 - CD R");
  EXPECT_TRUE(SetCell(form->vtRouting, 2, TDHDECPConnectionConfigForm::rcRightChannel, "1234"));
  // An ID that matches no routing entry is shown as "?".
  EXPECT_EQ(Cell(form->vtRouting, 2, TDHDECPConnectionConfigForm::rcRightChannel), "?");
  EXPECT_TRUE(SetCell(form->vtRouting, 2, TDHDECPConnectionConfigForm::rcRightChannel, "xyz"));
  // Text that cannot be read as an ID clears the cell, so CD R is saved without RightChannel.
  EXPECT_EQ(Cell(form->vtRouting, 2, TDHDECPConnectionConfigForm::rcRightChannel), "");
  // A description edit renames the mono input everywhere.
  EXPECT_TRUE(SetCell(form->vtRouting, 2, TDHDECPConnectionConfigForm::rcDescription, "CD right"));
  // The right-channel column looks up the current description of the referenced input instead of
  // keeping a copy.
  EXPECT_EQ(Cell(form->vtRouting, 1, TDHDECPConnectionConfigForm::rcRightChannel), "00000009 - CD right");

  EXPECT_TRUE(form->TryOk());
  // An empty keep-alive field is saved as 0.
  EXPECT_EQ(dynamic_cast<TDHDECPConnectionConfigData&>(*data).KeepaliveLogic, 0);
  // The exact serialization: Type comes first, Request appears only where it is ticked, and all 48
  // meters are written even when empty.
  EXPECT_EQ(Json(*data),
            R"({"Type":"DHDECP","ID":"ecp","Host":"console","Port":2008,"LevelNotification":"None","CrosspointNotification":true,)"
            R"("Logics":{"3":{"Name":"Mic on","Description":"Mic 1 on air","Request":true},"5":{"Request":true}},)"
            R"("Channels":{"2":{"Name":"Mic 2"},"3":{"LogicBase":77}},)"
            R"("Faders":{"2":{"5":{"Description":"Mixer 2 fader 5"}}},)"
            R"("Potentiometers":{"1":{"Description":"Gain"}},)"
            R"("Metering":{"1":{"Name":"PGM","Enabled":true,"Mode":"Loudness"},)"
            R"("2":{},"3":{},"4":{},"5":{},"6":{},"7":{},"8":{},"9":{},"10":{},"11":{},"12":{},"13":{},"14":{},)"
            R"("15":{},"16":{},"17":{},"18":{},"19":{},"20":{},"21":{},"22":{},"23":{},"24":{},"25":{},"26":{},)"
            R"("27":{},"28":{},"29":{},"30":{},"31":{},"32":{},"33":{},"34":{},"35":{},"36":{},"37":{},"38":{},)"
            R"("39":{},"40":{},"41":{},"42":{},"43":{},"44":{},"45":{},"46":{},"47":{},"48":{}},)"
            R"("Routing":[{"AudioID":"00408000","Name":"PGM out"},{"AudioID":"00000008","Name":"CD L","RightChannel":"00000009"},)"
            R"({"AudioID":"00000009","Name":"CD R","Description":"CD right"},{"AudioID":"00400010","Name":"Line"}]})");
}

TEST_F(DialogTest, DHDECPRightChannelPickerOffersTheMonoInputs)
{
  auto data = Config("DHDECP", cConfig);
  auto form = OpenAs<TDHDECPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  form->tcRouting->setCurrentIndex(1);
  auto* routing = form->vtRouting->model();
  const QModelIndex cell = routing->index(1, TDHDECPConnectionConfigForm::rcRightChannel);
  // Opening the editor on row 1 (CD L) makes the delegate create the edit link the form keeps.
  form->vtRouting->edit(cell);
  TRightChannelEditLink* link = form->fRightChannelEditLink;
  ASSERT_TRUE(link->Edit());
  // CD L has no right channel yet, so its edit starts empty.
  EXPECT_EQ(link->Edit()->text(), "");

  QStringList offered;
  fPrompter.ExpectDialog(PickItem("00000009 - CD R", &offered));
  link->Button()->click();
  // The list offers "(none)" and then every mono input, including the row being edited. "Line" is
  // left out.
  EXPECT_EQ(offered, (QStringList{"(none)", "00000008 - CD L", "00000009 - CD R"}));
  // The picker puts only the bare AudioID into the edit. setModelData then commits it, and the
  // cell shows it as "ID - name".
  EXPECT_EQ(link->Edit()->text(), "00000009");
  link->setModelData(link->Panel(), routing, cell);
  EXPECT_EQ(cell.data().toString(), "00000009 - CD R");

  fPrompter.ExpectDialog(PickItem("(none)"));
  link->Button()->click();
  // "(none)" empties the edit, and committing that clears the cell.
  EXPECT_EQ(link->Edit()->text(), "");
  link->setModelData(link->Panel(), routing, cell);
  EXPECT_EQ(cell.data().toString(), "");
}

TEST_F(DialogTest, DHDECPLoadToolboxDataAsksForTheDeviceAndClearsRightChannels)
{
  TTempDir dir{"ordalink-ecp-dialog"};
  // A hand-made export with "[Kind.Device]" sections of "hex=caption" entries, spread over two
  // devices.
  WriteFile(dir.Path() / "project.dpx",
            "[Logic.Core1]\r\n0x1001=Core 1 logic\r\n"
            "[Logic.Core2]\r\n0x1003=Mic FS (Ch) Ch 2: start\r\n"
            "[Channels.Core2.A]\r\n0x2002=Mic 2;x\r\n"
            "[Audio.Core2]\r\n0x00408000=PGM\r\n0x00000008=CD L\r\n0x00000009=CD R\r\n");
  // This file has a Channels section but no Logic section, so it is rejected.
  WriteFile(dir.Path() / "channels-only.dpx", "[Channels.Core1.A]\r\n0x2001=Mic\r\n");

  auto data = Config("DHDECP", cConfig);
  auto form = OpenAs<TDHDECPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // The request survives the re-import; the right channel the user set is cleared.
  form->tcRouting->setCurrentIndex(1);
  // Sets a right channel on CD L so the test can show that the import clears it.
  ASSERT_TRUE(SetCell(form->vtRouting, 1, TDHDECPConnectionConfigForm::rcRightChannel, "00000009"));

  form->LoadToolboxData(dir.Path() / "channels-only.dpx");
  EXPECT_EQ(fPrompter.Errors(), QStringList{"This does not appear to be a valid logic export file."});
  EXPECT_EQ(Cell(form->vtLogics, 2, 1), "Mic on");  // nothing taken

  QStringList devices;
  fPrompter.ExpectDialog(PickItem("Core2", &devices));
  form->LoadToolboxData(dir.Path() / "project.dpx");
  // The device picker lists the devices named in the file's sections.
  EXPECT_EQ(devices, (QStringList{"Core1", "Core2"}));
  // Five items come from Core2: one logic, one channel and three audio entries. Core1's logic is
  // not taken.
  EXPECT_EQ(fPrompter.Messages(), QStringList{"Loaded 5 captions and AudioIDs."});
  EXPECT_EQ(Cell(form->vtLogics, 2, 1), "Mic FS (Ch) Ch 2: start");
  // Row 0 stays empty because Core1's caption was not taken.
  EXPECT_EQ(Cell(form->vtLogics, 0, 1), "");
  EXPECT_EQ(Cell(form->vtChannels, 1, 1), "Mic 2");
  // After the import, channel 2's logic base changes from 40 to 3.
  EXPECT_EQ(Cell(form->vtChannels, 1, 3), "3");
  // The import replaces the routing with the three Audio entries, so "Line" is gone.
  EXPECT_EQ(form->vtRouting->model()->rowCount(), 3);
  // The import keeps the current routing tab, so the inputs tab stays selected.
  EXPECT_EQ(VisibleRows(form->vtRouting), (std::vector<int>{1, 2}));  // still on "Inputs"
  EXPECT_EQ(Cell(form->vtRouting, 1, TDHDECPConnectionConfigForm::rcRightChannel), "");

  form->SettingControlAs<QLineEdit>("KeepaliveLogic")->setText("17");
  EXPECT_TRUE(form->TryOk());
  const auto& saved = dynamic_cast<TDHDECPConnectionConfigData&>(*data);
  ASSERT_EQ(saved.RoutingConfig.size(), 3u);
  // Row 0 is PGM out, whose Request from the config survives the re-import.
  EXPECT_TRUE(saved.RoutingConfig[0].Request);
  EXPECT_EQ(saved.RoutingConfig[1].RightChannel, 0u);
  EXPECT_EQ(saved.ChannelConfig[1].LogicBase, 3);
  EXPECT_EQ(saved.KeepaliveLogic, 17);

  // A cancelled device choice takes nothing.
  auto again = OpenAs<TDHDECPConnectionConfigForm>(*data);
  // Rejecting the device picker makes LoadToolboxData take nothing.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  again->LoadToolboxData(dir.Path() / "project.dpx");
  // The prompter is not cleared, so a count of one means no new "Loaded" message was added.
  EXPECT_EQ(fPrompter.Messages().size(), 1);
}
