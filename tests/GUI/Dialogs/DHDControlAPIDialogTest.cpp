// The DHD Control API dialog: its rows and pages, "Select..." fetching the
// core's node tree off the GUI thread, the node picker's ticks, and failures
// that leave the subscription lines alone.

#include "DialogTestSupport.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDControlAPIConnectionConfig.h"
#include "support/HttpTestServer.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

namespace {

// The canned core reply holds objects under "Audio" and "general", one array "a" and a scalar
// "zeta". Its keys are out of order ("b" before "a", and lower-case "general" and "zeta" beside
// "Audio"), so the expected picker lines show the sorting.
constexpr const char* cTree = R"({"general": {"name": "core"}, "Audio": {"mixers": {"b": 1, "a": [1, 2]}, "faders": {}},
                                  "zeta": 5})";

// Lets the dialog's fetch end (the GUI thread keeps running meanwhile).
bool WaitForFetch(TDHDControlAPIConnectionConfigForm& iForm)
{
  // qWaitFor keeps processing GUI events while it polls. It returns false if Fetching() is still
  // true after 15 s, so callers can ASSERT on it instead of hanging.
  return QTest::qWaitFor([&] { return !iForm.Fetching(); }, 15000);
}

// Flattens the picker tree depth-first into lines of the form "indent name state". The indent
// grows by two spaces per level, and the state is the Qt::CheckState number: 0 unticked, 1 partly
// ticked, 2 ticked.
QStringList TreeLines(const QTreeWidget& iTree)
{
  QStringList lines;
  // A std::function is needed because the lambda calls itself, which a plain auto lambda cannot do
  // by name.
  std::function<void(QTreeWidgetItem*, QString)> add = [&](QTreeWidgetItem* iItem, QString iIndent) {
    lines << iIndent + iItem->text(0) + " " + QString::number(iItem->checkState(0));
    for (int i = 0; i < iItem->childCount(); ++i) add(iItem->child(i), iIndent + "  ");
  };
  for (int i = 0; i < iTree.topLevelItemCount(); ++i) add(iTree.topLevelItem(i), "");
  return lines;
}

}  // namespace

TEST_F(DialogTest, DHDControlAPIPagesAndRows)
{
  auto data = Config("DHDControlAPI", R"({"ID": "core", "URL": "http://core", "Token": "tok",
                                          "Subscriptions": ["/a", "/b"], "ExternalLists": [4]})");
  auto form = OpenAs<TDHDControlAPIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QGroupBox* group = form->SettingGroup("Core Connection");
  ASSERT_TRUE(group);
  EXPECT_TRUE(group->isAncestorOf(form->edURL));
  EXPECT_TRUE(group->isAncestorOf(form->edToken));
  EXPECT_EQ(form->edToken->echoMode(), QLineEdit::Password);
  // The memo's parent widget is the tab page itself, so the tab text of that page names the memo's
  // tab.
  EXPECT_EQ(form->pcMain->tabText(form->pcMain->indexOf(form->memSubscriptions->parentWidget())), "Subscriptions");
  EXPECT_EQ(form->memSubscriptions->parentWidget(), form->btnSelect->parentWidget());
  EXPECT_EQ(form->btnSelect->text(), "Select...");
  // The JSON array of subscriptions is shown one path per line.
  EXPECT_EQ(form->memSubscriptions->toPlainText(), "/a\n/b");

  form->edURL->setText("https://core2");
  // The blank middle line is kept: the saved JSON below holds it as an empty string rather than
  // dropping it.
  form->memSubscriptions->setPlainText("/x\n\n/y");
  form->btnOk->click();
  // This is a substring match on the compact JSON. Only these keys and their order are checked,
  // whatever comes before them, and the token is unchanged.
  EXPECT_EQ(Json(*data).find(R"("URL":"https://core2","Token":"tok","Subscriptions":["/x","","/y"],"ExternalLists":[4])") !=
                std::string::npos,
            true)
      << Json(*data);
}

TEST_F(DialogTest, DHDControlAPISelectFetchesTheNodeTreeAndTicksTheSubscriptions)
{
  // Sets up the HTTP client globally before the form's fetch uses it.
  HttpClientGlobalInit();
  THttpTestServer core;
  core.SetReply(THttpTestReply::Text(200, cTree, "application/json"));
  auto data = Config("DHDControlAPI", R"({"ID": "core", "URL": "ws://127.0.0.1:)" + std::to_string(core.Port()) +
                                          R"(", "Token": "a b&c", "Subscriptions": ["/Audio/mixers", "/zeta"]})");
  auto form = OpenAs<TDHDControlAPIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);

  QStringList shown;
  // Runs when the picker opens modally. It records the tree before any ticks are changed, so
  // "shown" reflects what the current subscriptions ticked.
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectDHDControlAPINodesForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Select Nodes");
    shown = TreeLines(*picker.tvNodes);
    // Ticking "general" ticks its subtree; unticking one mixer leaves the
    // mixers partly ticked, so their ticked member counts instead.
    QTreeWidgetItem* general = picker.tvNodes->topLevelItem(1);
    // After sorting, the top level is Audio (0), general (1) and zeta (2).
    general->setCheckState(0, Qt::Checked);
    // Under Audio, faders is child 0 and mixers is child 1. Child 1 of mixers is "b", so only "a"
    // stays ticked.
    QTreeWidgetItem* mixers = picker.tvNodes->topLevelItem(0)->child(1);
    mixers->child(1)->setCheckState(0, Qt::Unchecked);
    return int(QDialog::Accepted);
  });
  form->btnSelect->click();
  // The click returns before the reply arrives, so the form is still fetching here.
  EXPECT_TRUE(form->Fetching());  // the fetch runs on its own thread; the button cancels it
  EXPECT_EQ(form->btnSelect->text(), "Cancel Select");
  ASSERT_TRUE(WaitForFetch(*form));
  EXPECT_EQ(form->btnSelect->text(), "Select...");
  EXPECT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  ASSERT_EQ(core.Requests().size(), 1u);
  // One request to /api/rest/ with the token in the query: the space becomes '+' and the '&'
  // becomes %26.
  EXPECT_EQ(core.Requests()[0].Target, "/api/rest/?token=a+b%26c");
  EXPECT_EQ(core.Requests()[0].Header("User-Agent"), TIdHTTPEx::ProgramUserAgent());

  // Names sorted without regard to case; objects open, arrays and scalars leaves.
  EXPECT_EQ(shown, (QStringList{"Audio 1", "  faders 0", "  mixers 2", "    a 2", "    b 2", "general 0", "  name 0",
                                "zeta 2"}));
  // Mixers is now partly ticked, so it turns into its one ticked member "/Audio/mixers/a". A fully
  // ticked "general" gives just "/general", not its child. The lines follow tree order.
  EXPECT_EQ(form->memSubscriptions->toPlainText(), "/Audio/mixers/a\n/general\n/zeta");
}

TEST_F(DialogTest, DHDControlAPISelectFailuresLeaveTheLinesAlone)
{
  HttpClientGlobalInit();
  THttpTestServer core;
  auto data = Config("DHDControlAPI", R"({"ID": "core", "URL": "127.0.0.1:)" + std::to_string(core.Port()) +
                                          R"(", "Subscriptions": ["/keep"]})");
  auto form = OpenAs<TDHDControlAPIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // The cases are a non-200 status, a JSON array where an object is needed, and a body that is not
  // JSON. Each must produce exactly one error naming the URL and leave the memo as it was.
  const struct {
    THttpTestReply Reply;
    QString Error;
  } cases[] = {
      {THttpTestReply::Text(500, "broken"), "HTTP/1.1 500 Internal Server Error"},
      {THttpTestReply::Text(200, "[1, 2]", "application/json"), "Interface not supported"},
      {THttpTestReply::Text(200, "<html>", "text/html"), "Unexpected JSON value class"},
  };
  for (const auto& c : cases) {
    // Clearing the prompter first makes each case's error list hold only its own error.
    fPrompter.Clear();
    core.SetReply(c.Reply);
    form->btnSelect->click();
    ASSERT_TRUE(WaitForFetch(*form));
    EXPECT_EQ(fPrompter.Errors(), QStringList{"Cannot read from http://127.0.0.1:" + QString::number(core.Port()) + ": " + c.Error});
    EXPECT_EQ(form->memSubscriptions->toPlainText(), "/keep");
  }

  // Closing the dialog during a fetch ends it without waiting for the reply.
  fPrompter.Clear();
  // The reply is held back for 3 s, so it is still pending when the form is destroyed.
  core.SetHandler([](const THttpTestRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return THttpTestReply::Text(200, "{}");
  });
  form->btnSelect->click();
  // Three requests came from the failure cases, so waiting for a fourth means the slow request has
  // reached the server.
  ASSERT_TRUE(core.WaitForRequests(4));
  form.reset();
  // A fetch ended by destroying the form reports no error.
  EXPECT_TRUE(fPrompter.Errors().isEmpty());
}
