#pragma once
// How every list and tree of the user interface paints a cell: its display
// text and, after it, a second "static" text (cStaticTextRole: a caption, a
// description, an ID, a summary) in the grey-text colour. A text that does not
// fit is elided as the view says (Qt::ElideMiddle for names and paths, cut
// so that "mixer/fader/1/level" and "mixer/fader/2/level" stay apart), and a cell that
// cannot show its whole text offers it as its tool tip.
//
//   TStaticTextDelegate::Install(*view);
//   item->setData(0, cStaticTextRole, caption);

#include <QFontMetrics>
#include <QStyledItemDelegate>

#include <map>

class QAbstractItemView;

// Item data role of the static text.
inline constexpr int cStaticTextRole = Qt::UserRole + 100;
// Item data role of the parts a cell's display text lists, joined by ", "
// (a rule's destinations): a cell too narrow cuts each part on its own.
inline constexpr int cTextPartsRole = Qt::UserRole + 101;

class TStaticTextDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Makes a delegate the view's item delegate (owned by the view).
  static TStaticTextDelegate* Install(QAbstractItemView& ioView);
  // The colour static text is painted in (the grey of disabled text).
  static QColor StaticTextColor(const QPalette& iPalette);
  // The whole text of a cell: the display text, then the static text.
  static QString FullText(const QModelIndex& iIndex);

  // The width a column needs for texts like iSample (any digit may be the
  // widest one) in the view's font, with an icon before them when asked.
  static int ColumnWidthFor(const QAbstractItemView& iView, const QString& iSample, bool iWithIcon);
  // Widens the column to at least that width (a narrower saved layout or a
  // default meant for another font would cut the text).
  static void EnsureColumnWidth(QAbstractItemView& ioView, int iColumn, const QString& iSample, bool iWithIcon);

  // How a view with Qt::ElideMiddle cuts a name too wide for iWidth: its
  // first "/" element, "…", and as much of its end as fits.
  static QString ElideName(const QFontMetrics& iMetrics, const QString& iText, int iWidth);
  // iParts joined by ", " in iWidth: parts that fit their share of the width
  // stay whole, the others are each cut as ElideName does, never into one
  // another.
  static QString ElideParts(const QFontMetrics& iMetrics, const QStringList& iParts, int iWidth);
  // A column that elides otherwise than the view says (descriptions, at their end).
  void SetColumnElideMode(int iColumn, Qt::TextElideMode iMode);
  // How a column cuts its static text (at its end unless set: captions and
  // descriptions); Qt::ElideMiddle where it is a name (an ID).
  void SetStaticTextElideMode(int iColumn, Qt::TextElideMode iMode);

  // Whether the cell (iOption as the view gives it) cuts its text.
  bool IsClipped(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const;

  void paint(QPainter* iPainter, const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const override;
  QSize sizeHint(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const override;
  bool helpEvent(QHelpEvent* iEvent, QAbstractItemView* iView, const QStyleOptionViewItem& iOption,
                 const QModelIndex& iIndex) override;

private:
  std::map<int, Qt::TextElideMode> fColumnElideModes;
  std::map<int, Qt::TextElideMode> fStaticTextElideModes;
  // The rectangle the texts are drawn into (the style's text rectangle less
  // its margins), with the option completed for the index.
  QRect TextRect(QStyleOptionViewItem& ioOption, const QModelIndex& iIndex) const;
};
