// The webhooks dialog: the target list, the target editor with the groups
// each method shows, and Copy/Paste of a target between rows.

#include "DialogTestSupport.h"

#include "GUI/TargetList.h"
#include "Protocols/Webhooks/EditWebhookTarget.h"
#include "Protocols/Webhooks/WebhooksConnectionConfig.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Returns the compact JSON of the saved "Targets" array, or "" when the configuration has no such
// array, so a missing array fails any comparison with an expected list.
std::string TargetsJson(const TBaseConnectionConfigData& iData)
{
  IPersistentArrayPtr targets;
  if (!iData.GetConfig()->FindArray("Targets", targets)) return "";
  return targets->AsJSon(false, false);
}

// Reads a cell's text and gives an empty string for a cell that has no item, so untouched rows
// compare as empty.
QString Cell(const TTargetList& iList, int iRow, int iColumn)
{
  const QTableWidgetItem* item = iList.item(iRow, iColumn);
  return item ? item->text() : QString();
}

// sendEvent delivers the key press at once and straight to the widget, so the effect can be
// checked on the next line without focus or an event loop.
void PressDown(QWidget& ioWidget)
{
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(&ioWidget, &press);
}

}  // namespace

// The list always has cWebhookTargetCount rows, however many targets the configuration holds.
// Column 0 is the one-based row number. A method is shown only next to a URL: row 2 has "PUT" but
// no URL and stays blank. Row 3 has no "Method" and shows "HTTP GET".
TEST_F(DialogTest, WebhooksTargetListShowsMethodOnlyForTargetsWithURL)
{
  auto data = Config("Webhooks", R"({"ID": "hooks", "Targets": [
      {"URL": "http://127.0.0.1/a", "Method": "Mattermost"}, {"Method": "PUT"}, {"URL": "http://127.0.0.1/c"}]})");
  auto form = OpenAs<TWebhooksConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  TTargetList& list = *form->vstTargets;
  ASSERT_EQ(list.rowCount(), cWebhookTargetCount);
  // The column constants count from the first data column, so the row-number column shifts each
  // header by one.
  EXPECT_EQ(list.horizontalHeaderItem(1 + TWebhooksConnectionConfigForm::colMethod)->text(), "Method");
  EXPECT_EQ(list.horizontalHeaderItem(1 + TWebhooksConnectionConfigForm::colURL)->text(), "URL");
  const QStringList rows{Cell(list, 0, 0) + "|" + Cell(list, 0, 1) + "|" + Cell(list, 0, 2),
                         Cell(list, 1, 0) + "|" + Cell(list, 1, 1) + "|" + Cell(list, 1, 2),
                         Cell(list, 2, 0) + "|" + Cell(list, 2, 1) + "|" + Cell(list, 2, 2),
                         Cell(list, 63, 0) + "|" + Cell(list, 63, 1) + "|" + Cell(list, 63, 2)};
  EXPECT_EQ(rows, (QStringList{"1|Mattermost|http://127.0.0.1/a", "2||", "3|HTTP GET|http://127.0.0.1/c", "64||"}));
}

// Each row lists which of the four editor groups must be visible for one method.
TEST_F(DialogTest, WebhookEditorShowsTheGroupsOfEachMethod)
{
  struct TCase {
    TWebhookMethod Method;
    bool Parameters, Payload, ContentType, Destination;
  };
  const TCase cases[] = {
      {wmGET, true, false, false, false},     {wmPOST, true, false, false, false},
      {wmPOSTFormData, true, false, false, false}, {wmPOSTRaw, false, true, true, false},
      {wmPUT, false, true, true, false},      {wmDELETE, false, false, false, false},
      {wmSlack, false, true, false, false},   {wmTeams, false, true, false, false},
      {wmMattermost, false, true, false, true},
  };
  // One editor, never shown, is reused for all cases, so each case also checks that leaving the
  // previous method hides what the new one does not show.
  TEditWebhookTargetForm editor(nullptr, TWebhookTarget{});
  for (const TCase& c : cases) {
    SCOPED_TRACE(TEnum<TWebhookMethod>::ToKey(c.Method));
    // The cast relies on the combo box items being in TWebhookMethod order.
    editor.cbMethod->setCurrentIndex(static_cast<int>(c.Method));  // the visibility follows at once
    // isHidden is used because the editor is never shown; isVisible would be false for every child
    // of a hidden window.
    EXPECT_EQ(!editor.gbParameters->isHidden(), c.Parameters);
    EXPECT_EQ(!editor.gbPayload->isHidden(), c.Payload);
    EXPECT_EQ(!editor.pnlContentType->isHidden(), c.ContentType);
    EXPECT_EQ(!editor.pnlDestination->isHidden(), c.Destination);
  }
  // The manual content type's box only with "(specify manually)".
  editor.cbMethod->setCurrentIndex(wmPUT);
  // PUT shows the content type panel, so only the content type choice decides the manual box here.
  editor.cbContentType->setCurrentIndex(wctJSON);
  EXPECT_TRUE(editor.edManualContentType->isHidden());
  editor.cbContentType->setCurrentIndex(wctManual);
  EXPECT_FALSE(editor.edManualContentType->isHidden());
}

TEST_F(DialogTest, WebhookTargetEditedThroughTheEditorIsSaved)
{
  // Target 1 has no method, so it is GET, and has one parameter. Target 2 is empty and target 3 is
  // a DELETE that must survive untouched.
  auto data = Config("Webhooks", R"({"ID": "hooks", "Targets": [{"URL": "http://127.0.0.1/q",
      "Parameters": [{"Parameter": "a", "Value": "1"}]}, {}, {"URL": "http://127.0.0.1/keep", "Method": "DELETE"}]})");
  auto form = OpenAs<TWebhooksConnectionConfigForm>(*data);
  ASSERT_TRUE(form);

  // Target 1: the editor starts on the target; a parameter row is added with
  // the cursor-down key below the last row.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditWebhookTargetForm&>(iDialog);
    EXPECT_EQ(editor.windowTitle(), "Edit Webhook Target");
    EXPECT_EQ(editor.cbMethod->currentText(), "HTTP GET");
    EXPECT_EQ(editor.edURL->text(), "http://127.0.0.1/q");
    TWebhookParameterTable& table = *editor.tblParameters;
    EXPECT_EQ(table.rowCount(), 1);
    // The cursor is put on the last parameter row so that Down appends a row rather than just
    // moving.
    table.setCurrentCell(0, 1);
    PressDown(table);
    EXPECT_EQ(table.rowCount(), 2);
    EXPECT_EQ(table.currentRow(), 1);
    table.setItem(1, 0, new QTableWidgetItem("b"));
    table.setItem(1, 1, new QTableWidgetItem("$VALUE"));
    // Switching to POST after the parameters were edited keeps them, as the saved JSON below shows
    // with both parameters.
    editor.cbMethod->setCurrentIndex(wmPOST);
    editor.edAuthUser->setText("user");
    editor.edAuthPassword->setText("secret");
    editor.btnOk->click();
    return editor.result();
  });
  // Double-clicking any cell of a row opens the editor for that row's target; column 2 here and
  // column 0 below.
  emit form->vstTargets->cellDoubleClicked(0, 2);
  // The list shows the method's display name, not the stored key "POST".
  EXPECT_EQ(Cell(*form->vstTargets, 0, 1), "HTTP POST (application/x-www-form-urlencoded)");

  // Target 2, empty so far: a raw POST with a manual content type.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditWebhookTargetForm&>(iDialog);
    EXPECT_EQ(editor.edURL->text(), "");
    editor.cbMethod->setCurrentIndex(wmPOSTRaw);
    editor.edURL->setText("http://127.0.0.1/raw/$VALUE");
    editor.cbContentType->setCurrentIndex(wctManual);
    editor.edManualContentType->setText("text/csv");
    editor.mmPayload->setPlainText("a;$VALUE");
    editor.btnOk->click();
    return editor.result();
  });
  emit form->vstTargets->cellDoubleClicked(1, 0);

  // Target 3: changes that are cancelled are not kept.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditWebhookTargetForm&>(iDialog);
    editor.edURL->setText("http://127.0.0.1/changed");
    // Returning Rejected without pressing a button drops the URL typed in the handler.
    return int(QDialog::Rejected);
  });
  emit form->vstTargets->cellDoubleClicked(2, 2);
  EXPECT_EQ(Cell(*form->vstTargets, 2, 2), "http://127.0.0.1/keep");

  // The targets are written back into the caller's data only on the dialog's OK.
  form->btnOk->click();
  // Only values that are set become keys, and the manual content type is saved as its own text,
  // "text/csv". The empty rows after target 3 are not written, so the array has three entries.
  EXPECT_EQ(TargetsJson(*data),
            R"([{"URL":"http://127.0.0.1/q","AuthUser":"user","AuthPassword":"secret","Method":"POST",)"
            R"("Parameters":[{"Parameter":"a","Value":"1"},{"Parameter":"b","Value":"$VALUE"}]},)"
            R"({"URL":"http://127.0.0.1/raw/$VALUE","Method":"POSTRaw","ContentType":"text/csv","Payload":"a;$VALUE"},)"
            R"({"URL":"http://127.0.0.1/keep","Method":"DELETE"}])");
}

TEST_F(DialogTest, WebhookTargetIsCopiedAndPastedBetweenRows)
{
  auto data = Config("Webhooks", R"({"ID": "hooks", "Targets": [{"URL": "http://127.0.0.1/chat",
      "Method": "Mattermost", "Destination": "town", "Payload": "$VALUE"}]})");
  auto form = OpenAs<TWebhooksConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  TTargetList& list = *form->vstTargets;
  // Copy is only enabled while a row is selected.
  list.selectRow(0);
  ASSERT_TRUE(list.actCopy->isEnabled());
  list.actCopy->trigger();
  // The selection is cleared so the paste goes into row 3 alone.
  list.clearSelection();
  list.selectRow(3);
  ASSERT_TRUE(list.actPaste->isEnabled());
  list.actPaste->trigger();
  EXPECT_EQ(Cell(list, 3, 2), "http://127.0.0.1/chat");

  form->btnOk->click();
  const std::string target =
      R"({"URL":"http://127.0.0.1/chat","Method":"Mattermost","Destination":"town","Payload":"$VALUE"})";
  // Rows 2 and 3 stay empty but are written as {} because a later row holds a target, which gives
  // four entries.
  EXPECT_EQ(TargetsJson(*data), "[" + target + ",{},{}," + target + "]");
}
