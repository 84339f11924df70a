/*
 * Keeps log messages in a table model of entries, each holding its lower-cased line form and a
 * match flag, and shows them in a tree view through a filter proxy. AddLog, AddLogArray,
 * AddEntries and the QueueLog/FlushQueuedLogs pair all end in TLogMessageModel::Append, which sets
 * each new entry's match flag for the current terms. New search terms go to the model first, which
 * announces the rows whose flag changed; the proxy is then refiltered if hiding is on. Truncation
 * removes the oldest entries, then scrolls either back to the end or to the entry that was at the
 * top.
 */
#include "GUI/LogView.h"

#include "Classes/Values/EnumHelpers.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/StaticTextDelegate.h"

#include <QAction>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>

// The line form is lower-cased before the message is moved into the entry, because ToString cannot
// be called on iMessage after the move.
TLogEntry MakeLogEntry(TLogMessage iMessage)
{
  TLogEntry entry;
  entry.LowerLine = ToQString(iMessage.ToString()).toLower();
  entry.Message = std::move(iMessage);
  return entry;
}

std::string LogTimeText(const TLogMessage& iMessage)
{
  // The line form starts with exactly this column, up to the first tab.
  std::string line = iMessage.ToString();
  // Without a tab, find returns npos and min keeps the whole line; with a tab at position 19, the
  // text is cut to its first 19 characters.
  line.resize(std::min(line.size(), line.find('\t')));
  return line;
}

std::vector<QString> SplitSearchTerms(const QString& iText)
{
  std::vector<QString> terms;
  // Only the space character splits, and SkipEmptyParts drops the gaps between repeated blanks: "
  // Foo  bar" gives "foo" and "bar".
  for (const QString& piece : iText.toLower().split(QLatin1Char(' '), Qt::SkipEmptyParts))
    terms.push_back(piece);
  return terms;
}

bool MatchesSearchTerms(const QString& iLowerLine, const std::vector<QString>& iTerms)
{
  // No terms marks nothing, where all_of on an empty range would mark every line.
  if (iTerms.empty()) return false;
  return std::all_of(iTerms.begin(), iTerms.end(),
                     [&](const QString& iTerm) { return iLowerLine.contains(iTerm); });
}

// ---------------------------------------------------------------------------
// TLogMessageModel

TLogMessageModel::TLogMessageModel(QObject* iParent) : QAbstractTableModel(iParent)
{
  // data() indexes this list by the message's level value; a level at or past its size gets no
  // icon.
  for (std::string_view name : {"info", "warning", "error", "debug"}) fLevelIcons.push_back(GetSvgIcon(name));
}

void TLogMessageModel::Append(std::vector<TLogEntry> iEntries)
{
  // An empty batch returns before beginInsertRows, which would otherwise get a last row of first -
  // 1.
  if (iEntries.empty()) return;
  // Flags are set before the rows are announced, so views never see a new entry with a flag from
  // older terms.
  for (TLogEntry& entry : iEntries) entry.Match = MatchesSearchTerms(entry.LowerLine, fTerms);
  const int first = static_cast<int>(fEntries.size());
  // New rows follow the existing ones: with 5 entries and 3 new ones, rows 5 to 7 are inserted.
  beginInsertRows({}, first, first + static_cast<int>(iEntries.size()) - 1);
  std::move(iEntries.begin(), iEntries.end(), std::back_inserter(fEntries));
  endInsertRows();
}

void TLogMessageModel::TruncateTo(size_t iMaxEntries)
{
  // At or under the bound nothing is removed and no signal is sent.
  if (fEntries.size() <= iMaxEntries) return;
  // The oldest entries are at the front: 1200 entries and a bound of 1000 remove rows 0 to 199.
  const size_t drop = fEntries.size() - iMaxEntries;
  beginRemoveRows({}, 0, static_cast<int>(drop) - 1);
  fEntries.erase(fEntries.begin(), fEntries.begin() + static_cast<std::ptrdiff_t>(drop));
  endRemoveRows();
}

void TLogMessageModel::Clear()
{
  // Skips the reset signals when there is nothing to clear.
  if (fEntries.empty()) return;
  beginResetModel();
  fEntries.clear();
  endResetModel();
}

void TLogMessageModel::SetSearchTerms(std::vector<QString> iTerms)
{
  fTerms = std::move(iTerms);
  // A single dataChanged covers everything from the first changed row to the last, including
  // unchanged rows between them.
  int firstChanged = -1, lastChanged = -1;
  for (size_t i = 0; i < fEntries.size(); ++i) {
    const bool match = MatchesSearchTerms(fEntries[i].LowerLine, fTerms);
    if (match == fEntries[i].Match) continue;
    fEntries[i].Match = match;
    if (firstChanged < 0) firstChanged = static_cast<int>(i);
    lastChanged = static_cast<int>(i);
  }
  // Only BackgroundRole is named, since the match flag drives nothing but the highlight colour.
  if (firstChanged >= 0)
    emit dataChanged(index(firstChanged, 0), index(lastChanged, colCount - 1), {Qt::BackgroundRole});
}

int TLogMessageModel::rowCount(const QModelIndex& iParent) const
{
  // A flat table: only the invisible root has rows.
  return iParent.isValid() ? 0 : static_cast<int>(fEntries.size());
}

int TLogMessageModel::columnCount(const QModelIndex& iParent) const
{
  return iParent.isValid() ? 0 : colCount;
}

QVariant TLogMessageModel::data(const QModelIndex& iIndex, int iRole) const
{
  // An index outside the table yields an empty QVariant instead of reading past the deque.
  if (!iIndex.isValid() || iIndex.row() >= rowCount() || iIndex.column() >= columnCount()) return {};
  const TLogEntry& entry = fEntries[static_cast<size_t>(iIndex.row())];
  switch (iRole) {
  case Qt::DisplayRole:
    switch (iIndex.column()) {
    // The time column shows the line form up to its first tab.
    case colTime: return ToQString(LogTimeText(entry.Message));
    case colLevel: return ToQString(TEnum<TLogLevel>::ToCaption(entry.Message.Level));
    case colOrigin: return ToQString(entry.Message.Origin);
    case colMessage: return ToQString(entry.Message.Text);
    default: return {};
    }
  case Qt::DecorationRole:
    // The level icon is drawn in the time column.
    if (iIndex.column() == colTime && entry.Message.Level < fLevelIcons.size())
      return fLevelIcons[entry.Message.Level];
    return {};
  // Matching entries get the highlight colour; other entries fall back to the view's default
  // background.
  case Qt::BackgroundRole: return entry.Match ? QVariant(cMatchColor) : QVariant();
  default: return {};
  }
}

QVariant TLogMessageModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const
{
  // Vertical headers and other roles give nothing, so only the column captions show.
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole || iSection < 0 || iSection >= colCount) return {};
  return fCaptions[iSection];
}

void TLogMessageModel::SetColumnCaption(TColumn iColumn, const QString& iCaption)
{
  fCaptions[iColumn] = iCaption;
  // Views repaint just this one header section.
  emit headerDataChanged(Qt::Horizontal, iColumn, iColumn);
}

// ---------------------------------------------------------------------------
// TLogFilterProxy

void TLogFilterProxy::SetFilterResults(bool iValue)
{
  // An unchanged value returns early, so no full refilter is run.
  if (iValue == fFilterResults) return;
  fFilterResults = iValue;
  invalidateFilter();
}

bool TLogFilterProxy::filterAcceptsRow(int iSourceRow, const QModelIndex&) const
{
  if (!fFilterResults) return true;
  // Reads the flag the model already computed, so filtering does no string search; the source
  // model must be a TLogMessageModel for this cast.
  return static_cast<const TLogMessageModel*>(sourceModel())->Entry(static_cast<size_t>(iSourceRow)).Match;
}

// ---------------------------------------------------------------------------
// TLogMessageTreeView

TLogMessageTreeView::TLogMessageTreeView(QWidget* iParent) : QTreeView(iParent)
{
  // Model and proxy are children of the view and are deleted with it.
  fModel = new TLogMessageModel(this);
  fProxy = new TLogFilterProxy(this);
  // Match flags change only through SetSearchTerms, which refilters itself.
  fProxy->setDynamicSortFilter(false);
  fProxy->setSourceModel(fModel);
  setModel(fProxy);

  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  TStaticTextDelegate::Install(*this);  // tool tips for cut cells
  header()->setStretchLastSection(false);
  // Starting widths for Time, Level, Origin and Message, in column order; FitColumns then widens
  // Time and Level where the font needs more room.
  const int widths[] = {140, 100, 150, 800};
  for (int column = 0; column < TLogMessageModel::colCount; ++column) header()->resizeSection(column, widths[column]);
  FitColumns();

  miCopy = new QAction(QStringLiteral("Copy"), this);
  miCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  // WidgetShortcut makes Ctrl+C act only while the view has focus, so other widgets in the window
  // keep their own Ctrl+C.
  miCopy->setShortcutContext(Qt::WidgetShortcut);
  addAction(miCopy);
  // ActionsContextMenu turns the view's actions, including Copy, into its right-click menu.
  setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(miCopy, &QAction::triggered, this, Guarded(this, [this] { CopySelection(); }));
  // Copy's enabled state follows the selection; resets and row removals are watched as well
  // because they can empty it.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { UpdateCopyEnabled(); });
  connect(fProxy, &QAbstractItemModel::modelReset, this, [this] { UpdateCopyEnabled(); });
  connect(fProxy, &QAbstractItemModel::rowsRemoved, this, [this] { UpdateCopyEnabled(); });
  UpdateCopyEnabled();
}

bool TLogMessageTreeView::ShowsEnd()
{
  // Rows added or removed since the last layout are not in the scroll range yet.
  executeDelayedItemsLayout();
  const QScrollBar* bar = verticalScrollBar();
  // At the bottom the value equals the maximum; an empty or short list has a maximum of 0 and
  // counts as showing its end.
  return bar->value() >= bar->maximum();
}

void TLogMessageTreeView::AddLog(const TLogMessage& iMessage, bool iAutoScroll)
{
  // Measured before appending, because the new row raises the maximum and would make the view look
  // scrolled away.
  const bool showedEnd = ShowsEnd();
  std::vector<TLogEntry> entries;
  entries.push_back(MakeLogEntry(iMessage));
  fModel->Append(std::move(entries));
  if (!iAutoScroll || !showedEnd) return;
  // The new entry is the last model row; if the filter hides it, mapFromSource gives an invalid
  // index and nothing scrolls.
  const QModelIndex added = fProxy->mapFromSource(fModel->index(fModel->rowCount() - 1, 0));
  if (added.isValid()) scrollTo(added, QAbstractItemView::PositionAtBottom);
}

void TLogMessageTreeView::QueueLog(const TLogMessage& iMessage)
{
  fQueued.push_back(iMessage);
  // More than the view keeps: the oldest would be dropped right after being laid out.
  while (fQueued.size() > fMaxEntries) fQueued.pop_front();
  // A pending flush will take this message too, so at most one call is posted at a time.
  if (fFlushPosted) return;
  fFlushPosted = true;
  // Under a flood every flush replaces the whole list: at most one per
  // interval, so laying it out never takes the event loop's time from input.
  const auto due = fLastFlush + cFlushInterval;
  const auto now = std::chrono::steady_clock::now();
  // Once the interval has passed, the flush runs at the next turn of the event loop; otherwise a
  // timer waits out the rest (a flush 40 ms ago gives a 60 ms timer, rounded up so it never fires
  // early).
  if (now >= due)
    QMetaObject::invokeMethod(this, [this] { FlushQueuedLogs(); }, Qt::QueuedConnection);
  else
    QTimer::singleShot(std::chrono::ceil<std::chrono::milliseconds>(due - now), this, [this] { FlushQueuedLogs(); });
}

void TLogMessageTreeView::FlushQueuedLogs()
{
  // Cleared and stamped first, so the next QueueLog posts a new flush and measures its interval
  // from this one.
  fFlushPosted = false;
  fLastFlush = std::chrono::steady_clock::now();
  if (fQueued.empty()) return;
  // Taken before appending, for the same reason as in AddLog.
  const bool showedEnd = ShowsEnd();
  std::vector<TLogEntry> entries;
  entries.reserve(fQueued.size());
  // Messages are moved out of the queue; the clear below then drops the moved-from objects.
  for (TLogMessage& message : fQueued) entries.push_back(MakeLogEntry(std::move(message)));
  fQueued.clear();
  fModel->Append(std::move(entries));
  // Bounds the list to fMaxEntries and returns to the end if the view showed it before the append.
  TruncateKeepingPlace(fMaxEntries, showedEnd);
}

void TLogMessageTreeView::FitColumns()
{
  // A throwaway message whose time text and Info caption are measured in the current font.
  const TLogMessage sample = TLogMessage::Create(llInfo, "", "");
  TStaticTextDelegate::EnsureColumnWidth(*this, TLogMessageModel::colTime, ToQString(LogTimeText(sample)), true);
  TStaticTextDelegate::EnsureColumnWidth(
      *this, TLogMessageModel::colLevel, ToQString(TEnum<TLogLevel>::ToCaption(llInfo)), false);
}

void TLogMessageTreeView::changeEvent(QEvent* iEvent)
{
  QTreeView::changeEvent(iEvent);
  // The base class handles the event first, so the new font is in effect when the columns are
  // measured again.
  if (iEvent->type() == QEvent::FontChange) FitColumns();
}

void TLogMessageTreeView::AddLogArray(const std::vector<TLogMessage>& iMessages)
{
  std::vector<TLogEntry> entries;
  entries.reserve(iMessages.size());
  // Each message is copied, since the array is only borrowed; no scroll position is read or
  // changed.
  for (const TLogMessage& message : iMessages) entries.push_back(MakeLogEntry(message));
  fModel->Append(std::move(entries));
}

void TLogMessageTreeView::AddEntries(std::vector<TLogEntry> iEntries)
{
  fModel->Append(std::move(iEntries));
}

void TLogMessageTreeView::Clear()
{
  // Pending queued messages go too, so a flush already posted finds nothing and returns.
  fQueued.clear();
  fModel->Clear();
}

void TLogMessageTreeView::Truncate()
{
  // Under the bound it returns before ShowsEnd forces a layout.
  if (fModel->Count() <= fMaxEntries) return;
  TruncateKeepingPlace(fMaxEntries, ShowsEnd());
}

void TLogMessageTreeView::TruncateKeepingPlace(size_t iMaxEntries, bool iShowedEnd)
{
  const size_t count = fModel->Count();
  if (count > iMaxEntries) {
    const int dropped = static_cast<int>(count - iMaxEntries);
    // The model row of the entry at the viewport's top-left corner, or -1 when no row is there.
    const QModelIndex top = fProxy->mapToSource(indexAt(QPoint(0, 0)));
    const int topEntry = top.isValid() ? top.row() : -1;
    // Removing the current row moves the current index to the oldest entry
    // left, and the view scrolls there: the position is set again below.
    fModel->TruncateTo(iMaxEntries);
    if (!iShowedEnd) {
      // The top entry moves up by the number dropped: top row 250 with 200 dropped becomes row 50;
      // if it was dropped itself, row 0 is used.
      const QModelIndex keep = fProxy->mapFromSource(fModel->index(std::max(topEntry - dropped, 0), 0));
      if (keep.isValid()) scrollTo(keep, QAbstractItemView::PositionAtTop);
    }
  }
  // A view that showed its end goes back to the bottom, whether or not anything was removed.
  if (iShowedEnd) scrollToBottom();
}

void TLogMessageTreeView::SetFilterResults(bool iValue)
{
  fProxy->SetFilterResults(iValue);
}

void TLogMessageTreeView::SetSearchTerms(const QString& iText)
{
  // Model first, because the proxy filters on the flags it sets.
  fModel->SetSearchTerms(SplitSearchTerms(iText));
  // Refiltered only while hiding is on; otherwise every row is accepted anyway.
  if (fProxy->FilterResults()) fProxy->Refilter();
  viewport()->update();
}

int TLogMessageTreeView::FocusedEntry() const
{
  const QModelIndex current = currentIndex();
  // Returns a model row, which stays the same while the filter hides and shows rows.
  return current.isValid() ? fProxy->mapToSource(current).row() : -1;
}

void TLogMessageTreeView::FocusEntry(int iEntry)
{
  // An entry that is out of range or hidden by the filter gives an invalid proxy index and is
  // ignored.
  const QModelIndex index = fProxy->mapFromSource(fModel->index(iEntry, 0));
  if (!index.isValid()) return;
  selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  scrollTo(index, QAbstractItemView::PositionAtCenter);
}

void TLogMessageTreeView::SearchNext()
{
  const int count = static_cast<int>(fModel->Count());
  if (count == 0) return;
  const int focused = FocusedEntry();
  // Without a focused entry the walk starts at the first one and may end at
  // the last; otherwise it stops when it comes back to the focused one.
  const int start = focused < 0 ? 0 : focused + 1;
  const int steps = focused < 0 ? count : count - 1;
  for (int step = 0; step < steps; ++step) {
    // With 5 entries and entry 3 focused, the walk visits 4, 0, 1 and 2, but not 3 itself.
    const int entry = (start + step) % count;
    if (fModel->Entry(static_cast<size_t>(entry)).Match) {
      FocusEntry(entry);
      return;
    }
  }
}

QString TLogMessageTreeView::SelectionText() const
{
  std::vector<int> rows;
  // selectedRows come in selection order; sorting the model rows puts the text in list order.
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(fProxy->mapToSource(index).row());
  std::sort(rows.begin(), rows.end());
  QString text;
  for (int row : rows) {
    text += ToQString(fModel->Entry(static_cast<size_t>(row)).Message.ToString());
    // Every line form ends with a newline, the last one included.
    text += QLatin1Char('\n');
  }
  return text;
}

void TLogMessageTreeView::CopySelection()
{
  // Without a selection the clipboard is left as it was.
  if (!selectionModel()->hasSelection()) return;
  TClipboardWriter writer;
  writer.SetPlainText(FromQString(SelectionText()));
  writer.Close();
}

void TLogMessageTreeView::UpdateCopyEnabled()
{
  // Also covers a view that has no selection model.
  miCopy->setEnabled(selectionModel() != nullptr && selectionModel()->hasSelection());
}
