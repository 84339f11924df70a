#pragma once
// The list that shows log messages wherever the user interface shows a log:
// columns "Time", "Level", "Origin", "Message"; a bounded number of entries
// (Truncate drops the oldest); entries that contain every search term are
// marked yellow and, with FilterResults, the others are hidden; "Copy"
// (Ctrl+C) puts the selected entries' line forms on the clipboard.
//
// Entries live in TLogMessageModel; hiding goes through a filter proxy, so a
// change of terms or filter touches the rows in one pass.

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Values/GlobalTypes.h"
#endif

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QString>
#include <QTreeView>

#include <chrono>
#include <deque>
#include <string_view>
#include <vector>

class QAction;

// One entry: the message, its line form lower-cased (what the search terms
// are matched against; computed once) and whether it matches the terms.
struct TLogEntry {
  TLogMessage Message;
  QString LowerLine;
  bool Match = false;
};
// Safe on any thread (the archive prepares entries on its loader thread).
TLogEntry MakeLogEntry(TLogMessage iMessage);
// "ddddd ttt.zzz": the user's short date, long time and milliseconds.
std::string LogTimeText(const TLogMessage& iMessage);
// The search text lower-cased and split at blanks, empty pieces dropped.
std::vector<QString> SplitSearchTerms(const QString& iText);
// False without terms; else whether every term occurs in iLowerLine.
bool MatchesSearchTerms(const QString& iLowerLine, const std::vector<QString>& iTerms);

class TLogMessageModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum TColumn { colTime, colLevel, colOrigin, colMessage, colCount };
  static inline const QColor cMatchColor{241, 196, 15};

  explicit TLogMessageModel(QObject* iParent = nullptr);

  // Appends; each entry's match flag is computed for the current terms.
  void Append(std::vector<TLogEntry> iEntries);
  // Removes the oldest entries until at most iMaxEntries remain.
  void TruncateTo(size_t iMaxEntries);
  void Clear();
  // Recomputes every match flag (rows whose flag changed are announced).
  void SetSearchTerms(std::vector<QString> iTerms);
  const std::vector<QString>& SearchTerms() const { return fTerms; }

  size_t Count() const { return fEntries.size(); }
  const TLogEntry& Entry(size_t iRow) const { return fEntries[iRow]; }

  int rowCount(const QModelIndex& iParent = {}) const override;
  int columnCount(const QModelIndex& iParent = {}) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;
  // Replaces a column's caption (the main window calls the origin "Connection").
  void SetColumnCaption(TColumn iColumn, const QString& iCaption);

private:
  std::deque<TLogEntry> fEntries;
  std::vector<QString> fTerms;
  QString fCaptions[colCount] = {QStringLiteral("Time"), QStringLiteral("Level"), QStringLiteral("Origin"),
                                 QStringLiteral("Message")};
  std::vector<QIcon> fLevelIcons;  // by TLogLevel
};

// Accepts every row while filtering is off, else the matching ones.
class TLogFilterProxy : public QSortFilterProxyModel {
  Q_OBJECT
public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void SetFilterResults(bool iValue);
  bool FilterResults() const { return fFilterResults; }
  // Re-evaluates every row (after the terms changed).
  void Refilter() { invalidateFilter(); }

protected:
  bool filterAcceptsRow(int iSourceRow, const QModelIndex& iSourceParent) const override;

private:
  bool fFilterResults = false;
};

class TLogMessageTreeView : public QTreeView {
  Q_OBJECT
public:
  explicit TLogMessageTreeView(QWidget* iParent = nullptr);

  // Appends one message. With iAutoScroll, a visible new entry is scrolled
  // into view when the view showed its end before; otherwise the position stays.
  void AddLog(const TLogMessage& iMessage, bool iAutoScroll);
  // The live views' way in: messages are collected and added in one update,
  // at the next turn of the event loop but at most once per cFlushInterval,
  // following the end when the view showed it. Only the newest MaxEntries are
  // kept: during a burst older messages are dropped before they are laid
  // out, and the view never holds more.
  void QueueLog(const TLogMessage& iMessage);
  static constexpr std::chrono::milliseconds cFlushInterval{100};
  // Adds what QueueLog collected now (the posted call does this).
  void FlushQueuedLogs();
  size_t QueuedCount() const { return fQueued.size(); }
  // Appends several messages at once, never scrolling.
  void AddLogArray(const std::vector<TLogMessage>& iMessages);
  // Appends prepared entries at once, never scrolling.
  void AddEntries(std::vector<TLogEntry> iEntries);
  void Clear();
  // Drops the oldest entries beyond MaxEntries (windows call it every 5000 ms).
  // A view that showed its end still does; otherwise the entry at the top
  // stays there while it exists.
  void Truncate();
  // Whether no entry follows the last one on screen (also when empty).
  bool ShowsEnd();

  // Widens "Time" to show the whole timestamp in the font in use (windows
  // call it again after restoring a saved layout).
  void FitColumns();

  size_t MaxEntries() const { return fMaxEntries; }
  void SetMaxEntries(size_t iValue) { fMaxEntries = iValue; }
  bool FilterResults() const { return fProxy->FilterResults(); }
  void SetFilterResults(bool iValue);
  // Lower-cases and splits iText at blanks; empty pieces are dropped.
  void SetSearchTerms(const QString& iText);
  // Focuses and selects the next matching entry after the focused one,
  // wrapping at the end; nothing when no other entry matches.
  void SearchNext();
  // The selected entries' line forms in list order, one per line, as plain text.
  void CopySelection();
  // The line forms that CopySelection puts on the clipboard.
  QString SelectionText() const;

  TLogMessageModel& LogModel() const { return *fModel; }
  TLogFilterProxy& Proxy() const { return *fProxy; }
  // Entry (model row) of the current index; -1 without one.
  int FocusedEntry() const;
  // Focuses and selects (only) the entry, scrolled to the middle.
  void FocusEntry(int iEntry);

  QAction* miCopy;

protected:
  void changeEvent(QEvent* iEvent) override;

private:
  void UpdateCopyEnabled();
  void TruncateKeepingPlace(size_t iMaxEntries, bool iShowedEnd);

  size_t fMaxEntries = 1000;
  std::deque<TLogMessage> fQueued;
  bool fFlushPosted = false;
  std::chrono::steady_clock::time_point fLastFlush;
  TLogMessageModel* fModel;
  TLogFilterProxy* fProxy;
};
