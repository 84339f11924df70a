// The connection status window: the row order, values arriving from running
// connections in batches, list and tree modes, the warning panel, and
// "Set Value..." reaching the connection.

#include "MainWindowFixture.h"

#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Parameters/ParameterCache.h"
#include "GUI/Foundation/ViewProbes.h"
#include "GUI/LogView.h"
#include "GUI/ValueEntry.h"

#include <QAction>
#include <QDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <algorithm>

namespace {

// Builds a leaf row for the ordering test: a read-write string parameter whose ID doubles as its
// short name, with its value marked known and iSeq as the sequence the "Updated" column sorts by.
TParameterNodeData Parameter(std::string iID, std::string iCaption, std::string iValue, int64_t iSeq)
{
  TParameterNodeData data;
  data.ParameterInfo = TParameterInfo::Create(iID, std::move(iCaption), "", TParameterValueDefinition::NewString(), paReadWrite);
  data.ParameterShortName = iID;
  data.State.CurrentValue = TParameterValue::FromString(std::move(iValue));
  data.State.ValueKnown = true;
  data.State.UpdateSeq = iSeq;
  return data;
}

// Builds a prefix row: only the node type and prefix text are set, every other field keeps its
// default.
TParameterNodeData Prefix(std::string iPrefix)
{
  TParameterNodeData data;
  data.NodeType = ntPrefix;
  data.Prefix = std::move(iPrefix);
  return data;
}

TEST(ParameterOrder, StrictAndTotalInEveryColumn)
{
  // Equal captions, values and sequence numbers, natural-equal IDs ("a01" and
  // "a1"), prefix rows mixed in: every pair must still have one order.
  const std::vector<TParameterNodeData> rows = {
      Parameter("a1", "Same", "5", 1), Parameter("a01", "Same", "5", 1), Parameter("a2", "Same", "10", 1),
      Parameter("b", "Other", "", 2),  Prefix("mixer"),                  Prefix("fader"),
      Prefix("fader 2"),               Parameter("a10", "Same", "5", 3),
  };
  // The column loop runs up to and including pcColumnCount, so that index is checked as a column
  // too, and the comparator must still give a strict total order there.
  for (int column = 0; column < pcColumnCount + 1; ++column) {
    for (size_t i = 0; i < rows.size(); ++i) {
      // Reflexive: each row compares equal to itself in every column.
      EXPECT_EQ(CompareParameterNodes(rows[i], rows[i], column), 0);
      for (size_t j = 0; j < rows.size(); ++j) {
        if (i == j) continue;
        const int ij = CompareParameterNodes(rows[i], rows[j], column);
        // Strict: two distinct rows never compare equal, even "a1" and "a01", which match on
        // caption, value and sequence and are equal in natural order, so the comparator has to
        // break such ties itself.
        EXPECT_NE(ij, 0) << column << " " << i << " " << j;
        // Antisymmetric: if i sorts before j, then j sorts after i.
        EXPECT_EQ(ij < 0, CompareParameterNodes(rows[j], rows[i], column) > 0) << column << " " << i << " " << j;
        // Transitive: for every chain i < j < k the test checks i < k; with eight rows that is up
        // to 8 × 7 × 8 checks per column.
        for (size_t k = 0; k < rows.size(); ++k)
          if (ij < 0 && CompareParameterNodes(rows[j], rows[k], column) < 0) {
            EXPECT_LT(CompareParameterNodes(rows[i], rows[k], column), 0) << column << " " << i << j << k;
          }
      }
    }
  }
  // Prefix rows first; keys as the column says, natural order.
  EXPECT_LT(CompareParameterNodes(Prefix("z"), Parameter("a", "", "", 0), pcParameter), 0);
  // Natural order compares digit runs by value, so "p2" comes before "p10", although a plain
  // string compare would put "p10" first because "1" < "2".
  EXPECT_LT(CompareParameterNodes(Parameter("p2", "", "", 0), Parameter("p10", "", "", 0), pcParameter), 0);
  // The "Value" column also compares naturally on the value text, so "2" sorts before "10"
  // whatever the IDs are.
  EXPECT_LT(CompareParameterNodes(Parameter("x", "", "2", 0), Parameter("a", "", "10", 0), pcValue), 0);
  // The "Updated" column orders by UpdateSeq, the lower sequence first.
  EXPECT_LT(CompareParameterNodes(Parameter("x", "", "", 1), Parameter("a", "", "", 2), pcUpdated), 0);
}

// Each test writes its own configuration, opens the main window through the fixture and then works
// on one connection's status window.
class StatusForm : public MainWindowFixture {
protected:
  // A status window that is never shown does not fill its list, so each lookup fills it first; the
  // tests below rely on this before they look for rows.
  TBaseConnectionStatusForm& Form(const std::string& iID)
  {
    // Every configured connection has its window as soon as the main window exists, even before it
    // is shown.
    TBaseConnectionStatusForm* form = fWindow->StatusFormOf(iID);
    EXPECT_NE(form, nullptr);
    // As at its first showing (the window itself stays off screen).
    form->FillParameters();
    return *form;
  }
  // The "Value" text of a parameter's row; "<none>" without a row.
  static std::string ValueText(TBaseConnectionStatusForm& iForm, const std::string& iParameter)
  {
    QTreeWidgetItem* item = iForm.FindParameterNode(iParameter);
    return item ? item->text(pcValue).toStdString() : "<none>";
  }
  // The status window of one disabled "Test" connection, on screen.
  TBaseConnectionStatusForm& ShownForm()
  {
    // The connection is disabled, so every row comes from messages the test sends in; the empty
    // form otherwise shows its "no parameters" label.
    WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "A", "Enabled": false}]})");
    Open();
    fWindow->show();
    fWindow->SelectConnections({"a"});
    return Form("a");
  }
  // Sends a declaration of an integer, read-write parameter of connection "a" straight to the
  // form's receiver, as the router would.
  static void Declare(TBaseConnectionStatusForm& ioForm, const std::string& iID, const std::string& iCaption,
                      const std::string& iDescription)
  {
    ioForm.ReceiverDeclareParameter(TDeclareParameterMessage::Create(
        "a", TParameterInfo::Create(iID, iCaption, iDescription, TParameterValueDefinition::NewInteger(), paReadWrite)));
  }
  // Walks from the row up to the root, putting each level's row number in front, and then goes
  // down the model from the root. Only the last level uses iColumn; the parents use column 0. In
  // tree mode "mixer/fader/2/level" gives four steps: mixer, fader, 2, level.
  static QModelIndex IndexOf(TBaseConnectionStatusForm& iForm, const std::string& iParameter, int iColumn)
  {
    QTreeWidgetItem* item = iForm.FindParameterNode(iParameter);
    std::vector<int> rows;
    for (QTreeWidgetItem* at = item; at; at = at->parent())
      rows.insert(rows.begin(), at->parent() ? at->parent()->indexOfChild(at) : iForm.vstParameters->indexOfTopLevelItem(at));
    QModelIndex index;
    for (size_t i = 0; i < rows.size(); ++i)
      index = iForm.vstParameters->model()->index(rows[i], i + 1 == rows.size() ? iColumn : 0, index);
    return index;
  }
  // Builds an integer state change stamped with the current local time; iSeq is the order the
  // "Updated" column sorts by.
  static TParameterStateChangeMessage Change(const std::string& iConnection, const std::string& iParameter,
                                             int iValue, int64_t iSeq)
  {
    TParameterState state;
    state.CurrentValue = TParameterValue::FromInteger(iValue);
    state.ValueKnown = true;
    state.StateUpdated = NowLocal();
    state.UpdateSeq = iSeq;
    return TParameterStateChangeMessage::Create(iConnection, iParameter, state);
  }
};

TEST_F(StatusForm, ShowsValuesArrivingFromRunningConnections)
{
  WriteConfig(R"({"Connections": [
    {"Type": "Dummy", "ID": "d", "Description": "Dummy", "Parameters": ["level,I,5", "flag,B,1", "note,S"]},
    {"Type": "Timer", "ID": "t", "Description": "Timer"}]})");
  Open();
  TBaseConnectionStatusForm& dummy = Form("d");
  // Values come in batches from the running connection, so the test waits until the configured
  // start value 5 shows.
  EXPECT_TRUE(Until([&] { return ValueText(dummy, "level") == "5"; })) << ValueText(dummy, "level");
  EXPECT_FALSE(dummy.pnlParametersInner->isHidden());
  EXPECT_FALSE(dummy.FindParameterNode("flag")->icon(pcValue).isNull());  // a known Boolean shows its square
  EXPECT_TRUE(dummy.FindParameterNode("note")->icon(pcValue).isNull());  // unknown: none
  EXPECT_EQ(ValueText(dummy, "note"), "");
  EXPECT_FALSE(dummy.FindParameterNode("level")->text(pcUpdated).isEmpty());

  // The timer's parameters are declared and shown under its own window only.
  TBaseConnectionStatusForm& timer = Form("t");
  // The timer declares its own parameters, so its list is not empty.
  EXPECT_GT(timer.vstParameters->topLevelItemCount(), 0);
  EXPECT_EQ(timer.FindParameterNode("level"), nullptr);
}

TEST_F(StatusForm, LatestStateWinsWithinOneBatch)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "A", "Enabled": false}]})");
  Open();
  TBaseConnectionStatusForm& form = Form("a");
  EXPECT_TRUE(form.pnlParametersInner->isHidden());
  EXPECT_FALSE(form.lblNoParameters->isHidden());

  // Undeclared: a provisional read-write string row, replaced by the declaration.
  form.ReceiverParameterStateChange(Change("a", "p", 1, 10));
  form.ReceiverParameterStateChange(Change("a", "p", 2, 11));
  // A change of another connection is dropped, and the two changes of "p" merge into one pending
  // update.
  form.ReceiverParameterStateChange(Change("other", "p", 3, 12));
  EXPECT_EQ(form.PendingUpdateCount(), 1u);
  // Nothing reaches the list until the batch is applied.
  EXPECT_EQ(form.FindParameterNode("p"), nullptr);
  form.ApplyParameterUpdates();
  // Within one batch the later state, 2 with sequence 11, wins over 1 with sequence 10.
  EXPECT_EQ(ValueText(form, "p"), "2");
  EXPECT_FALSE(form.pnlParametersInner->isHidden());
  EXPECT_EQ(TBaseConnectionStatusForm::NodeData(form.FindParameterNode("p"))->ParameterInfo.Access, paReadWrite);

  // A later declaration replaces the provisional info, here the access, and keeps the value
  // already shown.
  form.ReceiverDeclareParameter(TDeclareParameterMessage::Create(
      "a", TParameterInfo::Create("p", "P", "", TParameterValueDefinition::NewInteger(), paRead)));
  EXPECT_EQ(TBaseConnectionStatusForm::NodeData(form.FindParameterNode("p"))->ParameterInfo.Access, paRead);
  EXPECT_EQ(ValueText(form, "p"), "2");
}

TEST_F(StatusForm, TreeModeGroupsByPrefixAndListModeKeepsValuesAndFocus)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "A", "Enabled": false}]})");
  Open();
  TBaseConnectionStatusForm& form = Form("a");
  form.ReceiverParameterStateChange(Change("a", "mixer/fader/1/level", 7, 1));
  form.ReceiverParameterStateChange(Change("a", "mixer/fader/2/level", 8, 2));
  form.ReceiverParameterStateChange(Change("a", "top", 9, 3));
  form.ApplyParameterUpdates();
  // The current row is set in list mode so that the test can check it survives both mode changes.
  form.vstParameters->setCurrentItem(form.FindParameterNode("mixer/fader/2/level"));

  // Tree mode splits each ID at "/" into nested prefix rows; "top" has no slash and stays a leaf
  // at the top level.
  form.ChangeDisplayMode(pdmTree);
  QTreeWidgetItem* level = form.FindParameterNode("mixer/fader/2/level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->text(pcParameter), "level");
  ASSERT_NE(level->parent(), nullptr);
  EXPECT_EQ(level->parent()->text(pcParameter), "2");
  EXPECT_EQ(level->parent()->parent()->text(pcParameter), "fader");
  EXPECT_EQ(level->parent()->parent()->parent()->text(pcParameter), "mixer");
  EXPECT_EQ(form.vstParameters->currentItem(), level);

  // Sorted by the parameter column: prefix rows first, in both directions.
  for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
    // In both directions the "mixer" prefix row comes first and the leaf "top" comes second, so
    // prefix rows do not follow the sort direction.
    form.vstParameters->sortItems(pcParameter, order);
    EXPECT_EQ(TBaseConnectionStatusForm::NodeData(form.vstParameters->topLevelItem(0))->NodeType, ntPrefix) << order;
    EXPECT_EQ(form.vstParameters->topLevelItem(1)->text(pcParameter), "top") << order;
  }

  // Back in list mode there is one flat row per parameter, three here, each named by its full ID,
  // and their values and the current row are kept.
  form.ChangeDisplayMode(pdmList);
  EXPECT_EQ(form.vstParameters->topLevelItemCount(), 3);
  EXPECT_EQ(ValueText(form, "mixer/fader/1/level"), "7");
  EXPECT_EQ(form.FindParameterNode("mixer/fader/1/level")->text(pcParameter), "mixer/fader/1/level");
  EXPECT_EQ(TBaseConnectionStatusForm::NodeData(form.vstParameters->currentItem())->ParameterInfo.ID,
            "mixer/fader/2/level");
}

TEST_F(StatusForm, DescriptionIsTheCaptionWithTheDescriptionInGrey)
{
  TBaseConnectionStatusForm& form = ShownForm();
  Declare(form, "in/1", "Fader 1", "Main desk");
  Declare(form, "in/2", "Fader 2", "");
  // The column is widened so that both caption and description fit, and the grey part can be
  // painted in full.
  form.vstParameters->setColumnWidth(pcDescription, 300);
  // "in/1" has a description, painted in grey after the caption; "in/2" has an empty one, so
  // nothing grey is painted after its text.
  EXPECT_TRUE(viewprobes::PaintsGreyAfterText(*form.vstParameters, IndexOf(form, "in/1", pcDescription)));
  EXPECT_FALSE(viewprobes::PaintsGreyAfterText(*form.vstParameters, IndexOf(form, "in/2", pcDescription)));
}

TEST_F(StatusForm, ColumnsShowTheirWholeContentOrOfferItAsToolTip)
{
  TBaseConnectionStatusForm& form = ShownForm();
  for (const char* id : {"mixer/fader/1/level", "mixer/fader/2/level"}) Declare(form, id, "", "");
  form.ReceiverParameterStateChange(Change("a", "mixer/fader/1/level", 7, 1));
  form.ApplyParameterUpdates();
  form.SortIfNeeded();
  QTreeWidget& list = *form.vstParameters;

  // Seconds of "Updated", the whole names, the log's milliseconds: nothing cut.
  EXPECT_EQ(viewprobes::ToolTipOf(list, IndexOf(form, "mixer/fader/1/level", pcUpdated)), "");
  EXPECT_EQ(viewprobes::ToolTipOf(list, IndexOf(form, "mixer/fader/1/level", pcParameter)), "");
  // The log page is brought up so that its view is laid out before its cell is probed, and the
  // parameter page is brought back afterwards.
  form.pcMain->setCurrentWidget(form.tsLog);
  form.fLogTreeView->AddLog(TLogMessage::Create(llInfo, "a", "hello"), true);
  TLogMessageTreeView& log = *form.fLogTreeView;
  EXPECT_EQ(viewprobes::ToolTipOf(log, log.model()->index(0, TLogMessageModel::colTime)), "");
  form.pcMain->setCurrentWidget(form.tsParameters);

  // A little too narrow, a name keeps both ends (they tell the rows apart)
  // and the cell offers the whole name.
  list.setColumnWidth(pcParameter, list.columnWidth(pcParameter) - QFontMetrics(list.font()).horizontalAdvance("fader/") / 2);
  // Narrowed by half the width of "fader/", the name no longer fits, so the cell offers the whole
  // ID as its tooltip.
  EXPECT_EQ(viewprobes::ToolTipOf(list, IndexOf(form, "mixer/fader/2/level", pcParameter)), "mixer/fader/2/level");
  const QImage shot = list.viewport()->grab().toImage();
  const QRect one = list.visualRect(IndexOf(form, "mixer/fader/1/level", pcParameter));
  const QRect two = list.visualRect(IndexOf(form, "mixer/fader/2/level", pcParameter));
  ASSERT_EQ(one.size(), two.size());
  const qreal ratio = shot.devicePixelRatio();
  // The grab is in device pixels, so each logical rectangle is scaled by the pixel ratio before
  // cropping.
  auto cut = [&](const QRect& iRect) {
    return shot.copy(QRect((iRect.topLeft() * ratio), iRect.size() * ratio));
  };
  // The names differ only in the middle ("1" and "2"), so two equal crops would mean the cut
  // dropped the part that tells them apart.
  EXPECT_NE(cut(one), cut(two)) << "both rows paint the same cut name";

  // Tree mode: the leaf names are readable under their prefixes.
  form.ChangeDisplayMode(pdmTree);
  EXPECT_EQ(viewprobes::ToolTipOf(list, IndexOf(form, "mixer/fader/1/level", pcParameter)), "");
  EXPECT_EQ(form.FindParameterNode("mixer/fader/1/level")->text(pcParameter), "level");
}

TEST_F(StatusForm, SetValueActsOnTheRowDoubleClickedWhileRowsResort)
{
  TBaseConnectionStatusForm& form = ShownForm();
  for (const char* id : {"p1", "p2", "p3", "p4"}) Declare(form, id, "", "");
  form.vstParameters->header()->setSortIndicator(pcUpdated, Qt::DescendingOrder);  // as a new window has it
  int64_t seq = 0;
  // The sequences are 1 to 4, so p4 is the newest.
  for (const char* id : {"p1", "p2", "p3", "p4"}) form.ReceiverParameterStateChange(Change("a", id, 0, ++seq));
  form.ApplyParameterUpdates();
  form.SortIfNeeded();  // "Updated", newest first: p4 p3 p2 p1
  QTreeWidget& list = *form.vstParameters;
  // The order is p4 p3 p2 p1, so p2 is the third row.
  ASSERT_EQ(list.topLevelItem(2), form.FindParameterNode("p2"));

  // The user clicks p2; a change of p1 arrives and the 100 ms sort comes
  // before the second click.
  const QPoint p2 = list.visualItemRect(form.FindParameterNode("p2")).center();
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, p2);
  // p1 gets sequence 5 and becomes the newest; a sort now would move it to the top and shift p2
  // down under the pointer.
  form.ReceiverParameterStateChange(Change("a", "p1", 1, ++seq));
  form.ApplyParameterUpdates();
  form.SortIfNeeded();
  // The sort is held while a second click may still follow, so the row under the pointer stays p2.
  EXPECT_EQ(list.itemAt(p2), form.FindParameterNode("p2")) << "the row under the pointer moved";
  ASSERT_EQ(list.selectedItems().size(), 1);
  EXPECT_EQ(list.selectedItems().front(), form.FindParameterNode("p2"));

  QString title, label;
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    auto& dialog = dynamic_cast<TEditParameterValueForm&>(iDialog);
    title = dialog.windowTitle();
    label = dialog.lblParameter->text();
    // The dialog is rejected, so no value is sent; the test only reads what the dialog names.
    return int(QDialog::Rejected);
  });
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, p2);
  QTest::mouseRelease(list.viewport(), Qt::LeftButton, {}, p2);  // the second click's release
  // The dialog was opened, so the scripted answer was used up.
  EXPECT_EQ(fPrompter.UnusedAnswerCount(), 0u) << "no dialog opened";
  // The title and label name p2, the row the double-click hit, and not the row sorted into its
  // place.
  EXPECT_EQ(title, "a/p2");
  EXPECT_EQ(label, "Connection: a\nParameter: p2");

  // Once the user is done, the held sort runs.
  QTest::qWait(QApplication::doubleClickInterval() + 50);
  form.SortIfNeeded();
  // After the double-click interval has passed, the held sort runs and p1, the newest, goes to the
  // top.
  EXPECT_EQ(list.topLevelItem(0), form.FindParameterNode("p1"));
}

TEST_F(StatusForm, WarningPanelFollowsTheConnection)
{
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "off", "Description": "Off", "Enabled": false},
    {"Type": "Test", "ID": "bad", "Description": "Bad", "FailStart": true},
    {"Type": "Test", "ID": "run", "Description": "Runs"}]})");
  Open();
  // Gives "<hidden>" for a hidden panel, so that case can be told apart from an empty text.
  auto shown = [](TBaseConnectionStatusForm& iForm) {
    return iForm.pnlWarning->isHidden() ? std::string("<hidden>") : iForm.pnlWarning->text().toStdString();
  };
  EXPECT_EQ(shown(Form("off")), "The connection is currently stopped. Please click Start to enable it.");
  // The windows exist before the connections start; the state messages follow.
  EXPECT_TRUE(Until([&] { return shown(Form("bad")) == "Error starting device: Test connection refused to start"; }))
      << shown(Form("bad"));
  // A failed start paints the panel red.
  EXPECT_EQ(Form("bad").pnlWarning->palette().color(QPalette::Window), QColor(Qt::red));
  EXPECT_TRUE(Until([&] { return shown(Form("run")) == "<hidden>"; })) << shown(Form("run"));

  // A state message reaches the window of its connection through the router.
  Engine().StopConnection("run");
  // Stopping through the engine reaches this window through the router, with no call on the form.
  EXPECT_TRUE(Until([&] { return shown(Form("run")).starts_with("The connection is currently stopped."); }));
}

// Why the device is not connected stands right under the banner, not only on
// the "Log" page; it goes with the banner when the connection stops.
TEST_F(StatusForm, TheBannerOfAConnectionThatIsNotConnectedShowsItsLastError)
{
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "down", "Description": "Down", "LinkError": "Unable to connect: Network is unreachable"}]})");
  Open();
  // Gives an empty string while the banner is hidden.
  auto shown = [&] { return Form("down").pnlWarning->isHidden() ? QString() : Form("down").pnlWarning->text(); };
  const QString expected = "The device is not currently connected! Please check error log for details.\n"
                           "Unable to connect: Network is unreachable";
  EXPECT_TRUE(Until([&] { return shown() == expected; })) << shown().toStdString();
  // A connection that runs but is not connected gets a colour of its own, apart from the red of a
  // failed start.
  EXPECT_EQ(Form("down").pnlWarning->palette().color(QPalette::Window), QColor(255, 165, 0));
  // Both lines in sight.
  fWindow->show();
  fWindow->SelectConnections({"down"});
  QLabel& banner = *Form("down").pnlWarning;
  ASSERT_TRUE(Until([&] { return banner.isVisible(); }));
  // The banner is tall enough for its wrapped text at its current width, so both lines show.
  EXPECT_GE(banner.height(), banner.heightForWidth(banner.width()));

  Engine().StopConnection("down");
  EXPECT_TRUE(Until([&] { return shown().startsWith("The connection is currently stopped."); })) << shown().toStdString();
  // The stop removes the last error along with the old banner text.
  EXPECT_FALSE(shown().contains("unreachable"));
}

// The MQTT bridge failing too: its error stands on a line of its own after
// the connection's reason, never in its place.
TEST_F(StatusForm, TheBannerKeepsTheBridgesErrorApartFromTheConnectionsReason)
{
  // Nothing listens on port 1: the bridge is refused.
  WriteConfig(R"({"Settings": {"MQTT": {"Host": "127.0.0.1", "Port": 1}}, "Connections": [
    {"Type": "Test", "ID": "down", "LinkError": "Unable to connect: Connection refused"}]})");
  // With the bridge factory set, the bridge really tries the configured broker and fails.
  fBridges = MakeMQTTBridgeFactory();
  Open();
  auto shown = [&] { return Form("down").pnlWarning->text(); };
  const QString reason = "The device is not currently connected! Please check error log for details.\n"
                         "Unable to connect: Connection refused\n";
  // The reason keeps its own line, ending in a newline, and the bridge's failure follows after it.
  EXPECT_TRUE(Until([&] { return shown().startsWith(reason + "MQTT bridge connection failed: "); })) << shown().toStdString();
}

TEST_F(StatusForm, SetValueReachesTheConnection)
{
  WriteConfig(R"({"Connections": [{"Type": "Dummy", "ID": "d", "Description": "Dummy", "Parameters": ["level,I,5"]}]})");
  Open();
  TBaseConnectionStatusForm& form = Form("d");
  ASSERT_TRUE(Until([&] { return ValueText(form, "level") == "5"; }));
  form.vstParameters->clearSelection();
  // Changing the selection in code does not update the actions here, so UpdateActions is called
  // before the check.
  form.FindParameterNode("level")->setSelected(true);
  form.UpdateActions();
  ASSERT_TRUE(form.acSetValue->isEnabled());

  TParameterInfo info;
  ASSERT_TRUE(Engine().ParameterCache().TryGetParameterInfo("d", "level", info));
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    auto& dialog = dynamic_cast<TEditParameterValueForm&>(iDialog);
    // The dialog names the parameter: its summary (often empty) and its path.
    const QString summary = ToQString(info.GetSummary());
    // With an empty summary the title is the path alone; otherwise it is the summary, a dash, then
    // the path.
    EXPECT_EQ(dialog.windowTitle(), summary.isEmpty() ? QString("d/level") : summary + " - d/level");
    EXPECT_EQ(dialog.lblParameter->text(), "Connection: d\nParameter: level");
    EXPECT_EQ(dialog.edValueInteger->text(), "5");
    dialog.edValueInteger->setText("42");
    dialog.btnOk->click();
    return dialog.result();
  });
  // Triggering the action opens the dialog, which the scripted prompter answers with 42.
  form.acSetValue->trigger();
  // The new value goes to the connection and comes back as a state change, and the cache then
  // holds it too.
  EXPECT_TRUE(Until([&] { return ValueText(form, "level") == "42"; })) << ValueText(form, "level");
  TParameterState state;
  ASSERT_TRUE(Engine().ParameterCache().TryGetParameterState("d", "level", state));
  EXPECT_EQ(state.CurrentValue.ToString(), "42");
}

TEST_F(StatusForm, SetValueOnReadOnlyOrPrefixRowsDoesNothing)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "A", "Enabled": false}]})");
  Open();
  TBaseConnectionStatusForm& form = Form("a");
  form.ReceiverDeclareParameter(TDeclareParameterMessage::Create(
      "a", TParameterInfo::Create("in/1", "In 1", "", TParameterValueDefinition::NewInteger(), paRead)));
  form.FindParameterNode("in/1")->setSelected(true);
  form.UpdateActions();
  // A read-only row cannot be set, but its path can still be copied.
  EXPECT_FALSE(form.acSetValue->isEnabled());
  EXPECT_TRUE(form.acCopyPath->isEnabled());
  // Called directly, SetValue on the read-only row opens no dialog.
  form.SetValue();

  form.ChangeDisplayMode(pdmTree);
  form.vstParameters->clearSelection();
  // The parent is a prefix row; it has no value and no parameter path, so both actions are off.
  form.FindParameterNode("in/1")->parent()->setSelected(true);
  form.UpdateActions();
  EXPECT_FALSE(form.acSetValue->isEnabled());
  EXPECT_FALSE(form.acCopyPath->isEnabled());
  form.SetValue();
  // Neither SetValue call asked the user anything.
  EXPECT_TRUE(fPrompter.Prompts().empty());
}

} // namespace
