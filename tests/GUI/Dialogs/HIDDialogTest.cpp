// The USB dialogs: hexadecimal IDs, "Select Device..." against fake devices
// (the IOWarrior dialog lists IOWarrior boards only), and the K8055 rows.

#include "DialogTestSupport.h"

#include "GUI/ItemPicker.h"
#include "Protocols/HID/IOWarriorConnectionConfig.h"
#include "Protocols/HID/K8055Connection.h"
#include "support/FakeHID.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

TEST_F(DialogTest, HIDIdsAreHexadecimalAndTextThatIsNotGivesZero)
{
  auto data = Config("IOWarrior", R"({"ID": "io", "VendorID": 4057, "Serial": "S1", "Path": "1-1:1.0"})");
  auto form = OpenAs<TIOWarriorConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->gbDevice->title(), "Device");
  // The stored 4057 is shown as four lowercase hex digits: 0x0fd9 = 15·256 + 13·16 + 9 = 4057.
  EXPECT_EQ(form->edVendorID->text(), "0fd9");
  // ProductID is absent from the JSON, so it is 0, and 0 is shown as an empty box.
  EXPECT_EQ(form->edProductID->text(), "") << "0 is shown empty";
  EXPECT_EQ(form->edSerial->text(), "S1");
  EXPECT_EQ(form->edPath->text(), "1-1:1.0");

  form->edVendorID->setText("07c0");
  form->edProductID->setText("1501");
  form->btnOk->click();
  auto& saved = dynamic_cast<TIOWarriorConnectionConfigData&>(*data);
  // "07c0" reads as 7·256 + 12·16 = 1984 and "1501" as 4096 + 5·256 + 1 = 5377.
  EXPECT_EQ(saved.VendorID, 1984);
  EXPECT_EQ(saved.ProductID, 5377);

  // The form is reopened on the same data; assigning to form destroys the previous dialog.
  form = OpenAs<TIOWarriorConnectionConfigForm>(*data);
  form->edVendorID->setText("xyz");
  form->btnOk->click();
  // "xyz" is not hexadecimal, so OK saves 0, and the next dialog shows that 0 as an empty box.
  EXPECT_EQ(saved.VendorID, 0);
  form = OpenAs<TIOWarriorConnectionConfigForm>(*data);
  EXPECT_EQ(form->edVendorID->text(), "");
}

TEST_F(DialogTest, SelectDeviceListsTheTypesBoardsAndFillsTheFieldsFromTheChoice)
{
  // The override routes USB enumeration to the fake backend while useFakes lives. Three fake
  // devices are added; the 0x0FD9 one does not appear in the picker's list.
  auto usb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride useFakes(usb);
  auto deck = FakeDeviceInfo("2-1:1.0", 0x0FD9, 0x0063, "CL1");
  deck.ManufacturerString = "Elgato";
  usb->AddDevice(deck);
  auto board = FakeDeviceInfo("1-3:1.0", 0x07C0, 0x1500, "00001A2B");
  board.ManufacturerString = "Code Mercenaries";
  board.ProductString = "IOWarrior40";
  // This device has no manufacturer or product strings, and it is added before the board.
  usb->AddDevice(FakeDeviceInfo("1-2:1.0", 0x07C0, 0x1501, "00000001"));
  usb->AddDevice(board);

  auto data = Config("IOWarrior", R"({"ID": "io"})");
  auto form = OpenAs<TIOWarriorConnectionConfigForm>(*data);
  QStringList listed;
  // The callback stands in for the user in the picker that the Select Device click opens, and its
  // return value becomes that dialog's result.
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectSingleItemForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Select Device");
    for (int i = 0; i < picker.lbItems->count(); ++i) listed << picker.lbItems->item(i)->text();
    // Index 1 is the second listed line, the IOWarrior40 board at 1-3:1.0.
    picker.SetItemIndex(1);
    picker.btnOk->click();
    return picker.result();
  });
  form->btnSelectDevice->click();
  // The columns are separated by single spaces, so the empty manufacturer and product strings
  // leave three spaces between "1501" and the serial.
  EXPECT_EQ(listed, (QStringList{"07c0 1501   00000001", "07c0 1500 Code Mercenaries IOWarrior40 00001A2B"}));
  EXPECT_EQ(form->edVendorID->text(), "07c0");
  EXPECT_EQ(form->edProductID->text(), "1500");
  EXPECT_EQ(form->edSerial->text(), "00001A2B");
  EXPECT_EQ(form->edPath->text(), "1-3:1.0");
  form->btnOk->click();
  // ProductID 5376 is 0x1500, the product ID of the board that was picked.
  EXPECT_EQ(Json(*data).find(R"("VendorID":1984,"ProductID":5376,"Serial":"00001A2B","Path":"1-3:1.0")") !=
                std::string::npos,
            true)
      << Json(*data);
}

TEST_F(DialogTest, K8055SettingsAreTwoNumberRowsAndAnEmptyOneIsRefused)
{
  auto data = Config("K8055", R"({"ID": "k", "CardAddress": 2, "PollInterval": 20})");
  auto form = Open(*data);
  ASSERT_NE(form->SettingGroup("K8055 Settings"), nullptr);
  auto* address = form->SettingControlAs<QLineEdit>("CardAddress");
  auto* poll = form->SettingControlAs<QLineEdit>("PollInterval");
  ASSERT_TRUE(address && poll);
  EXPECT_EQ(address->text(), "2");
  EXPECT_EQ(poll->text(), "20");
  poll->setText("");
  form->btnOk->click();
  EXPECT_NE(form->result(), QDialog::Accepted);
  // Exactly one prompt is expected for the empty poll interval, whether the prompter records it as
  // an error or as a message.
  EXPECT_EQ(fPrompter.Errors().size() + fPrompter.Messages().size(), 1);
  // The prompter is cleared before the second OK, which should succeed.
  fPrompter.Clear();
  poll->setText("100");
  form->btnOk->click();
  EXPECT_EQ(dynamic_cast<TK8055ConnectionConfigData&>(*data).PollInterval, 100);
}
