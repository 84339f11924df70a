// In-place cell editors in a real table view.

#include "GUI/CellEditors.h"
#include "GUI/Foundation/GuiTestEnvironment.h"

#include <QComboBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One row with the cells "old", "ON" and "missing", shown in a real view so editors open as they
// do in the program. processEvents lets the show and the layout finish first.
class CellEditors : public ::testing::Test {
protected:
  CellEditors()
  {
    fModel.appendRow({new QStandardItem("old"), new QStandardItem("ON"), new QStandardItem("missing")});
    fView.setModel(&fModel);
    fView.resize(600, 200);
    fView.show();
    QCoreApplication::processEvents();
  }

  // Opens the editor of a cell (the delegate must be set for its column).
  void Edit(int iColumn)
  {
    const QModelIndex index = fModel.index(0, iColumn);
    fView.setCurrentIndex(index);
    // edit() opens the delegate's editor for the current cell; processEvents lets it be created
    // and laid out before the test reads it.
    fView.edit(index);
    QCoreApplication::processEvents();
  }
  QString Cell(int iColumn) const { return fModel.index(0, iColumn).data().toString(); }

  QStandardItemModel fModel;
  QTableView fView;
};

TEST_F(CellEditors, ComboEnterStoresTheTypedTextEscKeepsTheOld)
{
  // "alpha\r\nbeta\r\n" gives two items; the test expects a count of 2, so the trailing line break
  // adds no empty item.
  TComboBoxEditLink link("alpha\r\nbeta\r\n");
  fView.setItemDelegateForColumn(0, &link);
  struct TCase {
    Qt::Key Key;
    const char* Expected;
  } cases[] = {{Qt::Key_Escape, "old"}, {Qt::Key_Return, "typed"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Expected);
    Edit(0);
    QComboBox* combo = link.ComboBox();
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->isEditable());
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->maxVisibleItems(), 24);
    EXPECT_EQ(combo->currentText(), Cell(0));
    // Selecting all makes the typed text replace the current text rather than add to it.
    combo->lineEdit()->selectAll();
    QTest::keyClicks(combo->lineEdit(), "typed");
    QTest::keyClick(combo->lineEdit(), c.Key);
    QCoreApplication::processEvents();
    EXPECT_EQ(Cell(0), c.Expected);
  }
  // The delegate is a local that dies at the end of the test, while the view lives on in the
  // fixture, so the view must stop using it.
  fView.setItemDelegateForColumn(0, nullptr);
}

TEST_F(CellEditors, ListEditorSelectsTheItemInAnyCaseOrNothing)
{
  TComboListBoxEditLink link("on\noff");
  fView.setItemDelegateForColumn(1, &link);
  fView.setItemDelegateForColumn(2, &link);
  Edit(1);
  ASSERT_NE(link.ComboBox(), nullptr);
  EXPECT_FALSE(link.ComboBox()->isEditable());
  // The cell "ON" selects "on" at index 0 regardless of case, and Enter stores the list's
  // spelling.
  EXPECT_EQ(link.ComboBox()->currentIndex(), 0);
  QTest::keyClick(link.ComboBox(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(Cell(1), "on");  // the listed spelling

  Edit(2);
  ASSERT_NE(link.ComboBox(), nullptr);
  // "missing" matches no item, so nothing is selected (-1) and Enter stores an empty cell.
  EXPECT_EQ(link.ComboBox()->currentIndex(), -1);
  QTest::keyClick(link.ComboBox(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(Cell(2), "");
  fView.setItemDelegateForColumn(1, nullptr);
  fView.setItemDelegateForColumn(2, nullptr);
}

// What a dialog's cells do with "...": put a picked value into the box.
class TPickingEditLink : public TInputAndButtonEditLink {
public:
  using TInputAndButtonEditLink::TInputAndButtonEditLink;
  // Counts PrepareEdit calls; opening one editor must prepare it exactly once.
  int Prepared = 0;

protected:
  void PrepareEdit(const QModelIndex& iIndex) override
  {
    TInputAndButtonEditLink::PrepareEdit(iIndex);
    ++Prepared;
    // Runs after the base call, on the box the base prepared.
    fEdit->setMaxLength(20);
  }
  void ButtonClick() override { fEdit->setText("picked"); }
};

TEST_F(CellEditors, InputAndButtonEditorTakesTheBoxTextAndTheBaseButtonDoesNothing)
{
  TInputAndButtonEditLink base;
  fView.setItemDelegateForColumn(0, &base);
  Edit(0);
  ASSERT_NE(base.Edit(), nullptr);
  EXPECT_EQ(base.Edit()->text(), "old");
  EXPECT_EQ(base.Button()->text(), "...");
  EXPECT_EQ(base.Button()->width(), 21);
  // The base button has no action, so the box keeps "old".
  base.Button()->click();
  EXPECT_EQ(base.Edit()->text(), "old");
  base.Edit()->setText("new");
  // Escape drops the "new" text, and the model keeps "old".
  QTest::keyClick(base.Edit(), Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(Cell(0), "old");

  TPickingEditLink picking;
  fView.setItemDelegateForColumn(0, &picking);
  Edit(0);
  ASSERT_NE(picking.Edit(), nullptr);
  EXPECT_EQ(picking.Prepared, 1);
  EXPECT_EQ(picking.Edit()->maxLength(), 20);
  // The override puts "picked" in the box, and Return commits it to the model.
  picking.Button()->click();
  QTest::keyClick(picking.Edit(), Qt::Key_Return);
  QCoreApplication::processEvents();
  EXPECT_EQ(Cell(0), "picked");
  fView.setItemDelegateForColumn(0, nullptr);
}

} // namespace
