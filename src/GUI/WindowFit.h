#pragma once
// The size a dialog opens at when it has no remembered bounds: as large as
// its content asks for, so that grids show all their columns and a useful
// number of rows and tab rows show every tab, within the screen.

#include <string>

class QAbstractItemView;
class QLineEdit;
class QString;
class QWidget;

// Sizes the columns of every item view inside ioWindow to their content
// (header captions included); a stretching section keeps stretching.
void FitColumnsToContents(QWidget& ioWindow);
void FitColumnsToContents(QAbstractItemView& ioView);

// Resizes ioWindow (not yet shown) to its size hint grown by what its item
// views need for all their columns and up to iRows rows, by what its tab
// rows need to show every tab without scroll arrows and by what its
// read-only boxes (summaries) and boxes with a width sample need to show
// their whole text; at least its minimum size, at most the available area of
// its screen.
void FitWindowToContent(QWidget& ioWindow, int iRows = 14);

// A box that holds paths or other long texts: FitWindowToContent makes room
// for iSample whole (or the box's own text, when that is wider).
void SetTextWidthSample(QLineEdit& ioBox, const QString& iSample);

// The width iBox needs to show its whole text (or its sample).
int TextWidthNeeded(const QLineEdit& iBox);

// Widens iBox's window, when it is shown, until the box shows its whole text:
// never narrower, within the screen. (A hidden window makes room for it when
// FitWindowToContent sizes it.)
void WidenToShowText(QLineEdit& iBox);

// Widens ioWindow (within the screen) until its title bar shows the whole
// title; never narrower.
void WidenToShowTitle(QWidget& ioWindow);

// ioWindow takes the bounds last stored in iSection of the window-state file
// when it is first shown, and stores its bounds there whenever it is hidden.
// Without stored bounds the window opens at least as wide as its title.
void RememberWindowBounds(QWidget& ioWindow, std::string iSection);
