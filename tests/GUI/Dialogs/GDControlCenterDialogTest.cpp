// The ControlCenter-IP dialog: network rows from the settings table, the XML
// folder, and a port that is no number refused.

#include "DialogTestSupport.h"

#include "Protocols/GDControlCenter/GDControlCenterConnectionConfig.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

TEST_F(DialogTest, GDControlCenterFolderAndPort)
{
  auto data = Config("GDControlCenter", R"({"ID": "kvm", "Host": "matrix", "XMLFolder": "/srv/kvm"})");
  auto form = OpenAs<TGDControlCenterConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->gbXMLFolder->title(), "Folder with XML Files");
  EXPECT_EQ(form->edXMLFolder->text(), "/srv/kvm");
  auto* port = form->SettingControlAs<QLineEdit>("Port");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->text(), "2786");
  ASSERT_TRUE(form->SettingGroup("Network Connection"));

  form->edXMLFolder->setText("/srv/other");
  port->setText("");
  form->btnOk->click();
  EXPECT_NE(form->result(), QDialog::Accepted);  // the empty port is reported
  EXPECT_FALSE(fPrompter.Messages().isEmpty() && fPrompter.Errors().isEmpty());

  port->setText("2800");
  form->btnOk->click();
  EXPECT_EQ(form->result(), QDialog::Accepted);
  const auto& saved = dynamic_cast<TGDControlCenterConnectionConfigData&>(*data);
  EXPECT_EQ(saved.XMLFolder, "/srv/other");
  EXPECT_EQ(saved.Port, 2800);
}
