#pragma once
// Looking at a window the way a person does at its default size: every
// caption whole, every column of a grid in sight with its whole title, every
// tab of a tab row without scroll arrows, every page with something on it,
// the whole title in the title bar;
// and a picture of it for people to look at.

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTreeView>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace legibility {

inline std::string Name(const QWidget& iWidget)
{
  std::string name = iWidget.metaObject()->className();
  if (!iWidget.objectName().isEmpty()) name += " " + iWidget.objectName().toStdString();
  return name;
}

// What is cut on the page now in sight (iWindow shown, events processed).
inline void CollectClipped(QWidget& iWindow, const std::string& iPage, std::vector<std::string>& ioProblems)
{
  const QRect window = iWindow.rect();
  auto outside = [&](const QWidget& iWidget) {
    const QRect rect(iWidget.mapTo(&iWindow, QPoint(0, 0)), iWidget.size());
    return !window.contains(rect);
  };
  for (QLabel* label : iWindow.findChildren<QLabel*>()) {
    if (!label->isVisible() || label->text().isEmpty() || label->window() != &iWindow) continue;
    if (!label->pixmap().isNull()) continue;
    const int needed = label->wordWrap() ? label->minimumSizeHint().width() : label->sizeHint().width();
    if (label->width() < needed || outside(*label))
      ioProblems.push_back(iPage + ": label \"" + label->text().toStdString() + "\" is cut");
  }
  for (QAbstractButton* button : iWindow.findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || button->text().isEmpty() || button->window() != &iWindow) continue;
    if (qobject_cast<QTabBar*>(button->parentWidget())) continue;  // a tab row's scroll buttons
    // The caption (and icon) with a little room on both sides.
    const int caption = button->fontMetrics().horizontalAdvance(button->text()) +
                        (button->icon().isNull() ? 0 : button->iconSize().width() + 4) + 6;
    if (button->width() < caption || (qobject_cast<QCheckBox*>(button) && button->width() < button->sizeHint().width()) ||
        outside(*button))
      ioProblems.push_back(iPage + ": button \"" + button->text().toStdString() + "\" is cut");
  }
  for (QAbstractItemView* view : iWindow.findChildren<QAbstractItemView*>()) {
    if (!view->isVisible() || view->window() != &iWindow) continue;
    QHeaderView* header = nullptr;
    if (auto* table = qobject_cast<QTableView*>(view)) header = table->horizontalHeader();
    if (auto* tree = qobject_cast<QTreeView*>(view)) header = tree->header();
    if (!header || header->isHidden()) continue;
    for (int i = 0; i < header->count(); ++i) {
      if (header->isSectionHidden(i)) continue;
      const std::string title = header->model()->headerData(i, Qt::Horizontal).toString().toStdString();
      if (header->sectionSize(i) < header->sectionSizeHint(i))
        ioProblems.push_back(iPage + ": column \"" + title + "\" of " + Name(*view) + " is narrower than its title");
      if (header->sectionViewportPosition(i) + header->sectionSize(i) > header->viewport()->width() + 1)
        ioProblems.push_back(iPage + ": column \"" + title + "\" of " + Name(*view) + " is off the edge");
    }
    if (outside(*view)) ioProblems.push_back(iPage + ": " + Name(*view) + " is cut");
  }
  std::vector<QString> groups;
  for (QGroupBox* group : iWindow.findChildren<QGroupBox*>()) {
    if (!group->isVisible() || group->title().isEmpty() || group->window() != &iWindow) continue;
    if (std::find(groups.begin(), groups.end(), group->title()) != groups.end())
      ioProblems.push_back(iPage + ": two groups are named \"" + group->title().toStdString() + "\"");
    groups.push_back(group->title());
    if (group->width() < group->fontMetrics().horizontalAdvance(group->title()))
      ioProblems.push_back(iPage + ": group title \"" + group->title().toStdString() + "\" is cut");
  }
  for (QTabBar* bar : iWindow.findChildren<QTabBar*>()) {
    if (!bar->isVisible() || bar->count() == 0 || bar->window() != &iWindow) continue;
    const QRect last = bar->tabRect(bar->count() - 1);
    if (bar->tabRect(0).left() < 0 || last.right() > bar->width())
      ioProblems.push_back(iPage + ": tab \"" + bar->tabText(bar->count() - 1).toStdString() + "\" is out of sight");
  }
}

// A page has content when something other than a label shows on it.
inline bool HasContent(const QWidget& iPage)
{
  for (const QWidget* child : iPage.findChildren<QWidget*>())
    if (child->isVisibleTo(&iPage) && !qobject_cast<const QLabel*>(child)) return true;
  return false;
}

inline void ProcessEvents()
{
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Calls iVisit once for every combination of pages of the tab widgets in
// iWindow (nested ones included), with the page path ("General", "Elements/Logics").
inline void VisitPages(QWidget& iWindow, QWidget& iScope, const std::string& iPath,
                       const std::function<void(const std::string&)>& iVisit)
{
  // The outermost tab widget inside iScope.
  QTabWidget* tabs = nullptr;
  for (QTabWidget* candidate : iScope.findChildren<QTabWidget*>()) {
    if (candidate->window() != &iWindow) continue;
    bool inner = false;
    for (QWidget* w = candidate->parentWidget(); w && w != &iScope; w = w->parentWidget())
      if (qobject_cast<QTabWidget*>(w)) inner = true;
    if (!inner) {
      tabs = candidate;
      break;
    }
  }
  if (!tabs) {
    iVisit(iPath);
    return;
  }
  for (int i = 0; i < tabs->count(); ++i) {
    tabs->setCurrentIndex(i);
    ProcessEvents();
    const std::string path = (iPath.empty() ? "" : iPath + "/") + tabs->tabText(i).toStdString();
    VisitPages(iWindow, *tabs->widget(i), path, iVisit);
  }
  tabs->setCurrentIndex(0);
}

// Everything cut on any page of iWindow (shown at its current size), and
// every page without content.
inline std::vector<std::string> Problems(QWidget& iWindow)
{
  std::vector<std::string> problems;
  ProcessEvents();
  VisitPages(iWindow, iWindow, "", [&](const std::string& iPath) {
    CollectClipped(iWindow, iPath.empty() ? "window" : iPath, problems);
  });
  for (QTabWidget* tabs : iWindow.findChildren<QTabWidget*>())
    for (int i = 0; i < tabs->count(); ++i)
      if (!HasContent(*tabs->widget(i))) problems.push_back("page \"" + tabs->tabText(i).toStdString() + "\" is empty");
  // The title bar: the title, the window's icon and its buttons.
  if (iWindow.isWindow() && !iWindow.windowTitle().isEmpty()) {
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    if (iWindow.width() < metrics.horizontalAdvance(iWindow.windowTitle()) + 3 * metrics.height())
      problems.push_back("title \"" + iWindow.windowTitle().toStdString() + "\" is cut");
  }
  return problems;
}

// Saves a picture of iWindow as artifacts/<iName>.png in the build folder.
inline bool SaveScreenshot(QWidget& iWindow, const std::string& iName)
{
  const std::filesystem::path folder = std::filesystem::path(ORDALINK_BINARY_DIR) / "artifacts";
  std::filesystem::create_directories(folder);
  ProcessEvents();
  return iWindow.grab().save(QString::fromStdString((folder / (iName + ".png")).string()));
}

} // namespace legibility
