// The Telos VX dialog: the authentication rows with a masked password, the
// studio ID shown only above 0 and stored as 0 from an empty box, and a line
// count that keeps its old value when the box holds no number.

#include "DialogTestSupport.h"

#include "Protocols/TelosVX/VXLWCPConnectionConfig.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

TEST_F(DialogTest, VXLWCPAuthenticationAndStudioSettings)
{
  auto data = Config("VXLWCP", R"({"ID": "vx", "Host": "vx.local", "User": "op", "Password": "pw", "StudioID": 0,
                                  "LineCount": 4})");
  auto form = OpenAs<TVXLWCPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->pcMain->tabText(0), "General");
  ASSERT_TRUE(form->SettingGroup("Authentication"));
  EXPECT_EQ(form->gbSettings->title(), "Settings");
  EXPECT_EQ(form->edUser->text(), "op");
  EXPECT_EQ(form->edPassword->text(), "pw");
  EXPECT_EQ(form->edPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->edStudioID->text(), "");  // 0: no studio
  EXPECT_EQ(form->edLineCount->text(), "4");
  EXPECT_FALSE(form->edStudioID->validator() == nullptr);

  const struct {
    QString StudioID, LineCount;
    int32_t SavedStudioID, SavedLineCount;
  } cases[] = {
      {"3", "6", 3, 6},
      {"", "", 0, 6},   // an empty line count keeps the old one
      {"7", "x", 7, 6}, // so does one that is no number
      {"99999999999", "2", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.StudioID.toStdString() + "/" + c.LineCount.toStdString());
    form = OpenAs<TVXLWCPConnectionConfigForm>(*data);
    form->edStudioID->setText(c.StudioID);
    form->edLineCount->setText(c.LineCount);
    form->edUser->setText("producer");
    form->btnOk->click();
    ASSERT_EQ(form->result(), QDialog::Accepted);
    const auto& saved = dynamic_cast<TVXLWCPConnectionConfigData&>(*data);
    EXPECT_EQ(saved.StudioID, c.SavedStudioID);
    EXPECT_EQ(saved.LineCount, c.SavedLineCount);
    EXPECT_EQ(saved.User, "producer");
    EXPECT_EQ(saved.Password, "pw");
  }

  // Above 0 the studio shows.
  form = OpenAs<TVXLWCPConnectionConfigForm>(*data);
  form->edStudioID->setText("5");
  form->btnOk->click();
  form = OpenAs<TVXLWCPConnectionConfigForm>(*data);
  EXPECT_EQ(form->edStudioID->text(), "5");
}

TEST_F(DialogTest, VXLWCPOkWritesBackWhatWasLoaded)
{
  auto data = Config("VXLWCP", R"({"ID": "vx", "Host": "vx.local", "Port": 20519, "User": "op", "Password": "p w",
                                  "StudioID": 3, "LineCount": 2})");
  const std::string before = Json(*data);
  auto form = OpenAs<TVXLWCPConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QStringList pages;
  for (int i = 0; i < form->pcMain->count(); ++i) pages << form->pcMain->tabText(i);
  EXPECT_EQ(pages, (QStringList{"General", "MQTT Bridge"}));
  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(Json(*data), before);
}
