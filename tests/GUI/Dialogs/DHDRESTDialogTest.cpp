// The DHDREST dialog: the rows of the settings table in their groups, the
// token masked, and the "..." button in the picture folder's row.

#include "DialogTestSupport.h"

#include "Protocols/DHD/DHDRESTConnectionConfig.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

// Checks where the settings rows sit, that the token is masked, and that edits are saved back
// after OK.
TEST_F(DialogTest, DHDRESTRowsSaveBackAndThePictureFolderHasItsPicker)
{
  auto data = Config("DHDREST", R"({"ID": "dhd", "Host": "console", "Port": 8080, "Token": "tok",
                                    "PictureFolder": "/srv/pics"})");
  auto form = OpenAs<TDHDRESTConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // Looks up the editor of a settings-table row by its setting key.
  auto* host = form->SettingControlAs<QLineEdit>("Host");
  auto* port = form->SettingControlAs<QLineEdit>("Port");
  auto* token = form->SettingControlAs<QLineEdit>("Token");
  ASSERT_TRUE(host && port && token);
  EXPECT_EQ(host->text(), "console");
  EXPECT_EQ(port->text(), "8080");
  EXPECT_EQ(token->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->edPictureFolder->text(), "/srv/pics");
  ASSERT_TRUE(form->SettingGroup("Network Connection"));
  QGroupBox* settings = form->SettingGroup("Settings");
  ASSERT_TRUE(settings);
  // The picture-folder edit and its "..." button both sit inside the "Settings" group.
  EXPECT_TRUE(settings->isAncestorOf(form->edPictureFolder));
  EXPECT_TRUE(settings->isAncestorOf(form->btnPictureFolder));
  EXPECT_EQ(form->btnPictureFolder->text(), "...");

  form->edPictureFolder->setText("/var/pics");
  token->setText("new");
  // Clicking OK writes the edited rows back into the same data object.
  form->btnOk->click();
  const auto& saved = dynamic_cast<TDHDRESTConnectionConfigData&>(*data);
  EXPECT_EQ(saved.PictureFolder, "/var/pics");
  EXPECT_EQ(saved.Token, "new");
  // The untouched port keeps its value through the save.
  EXPECT_EQ(saved.Port, 8080);
}
