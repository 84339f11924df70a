#pragma once
// Controls that the connection types' configuration dialogs share.

#include <cstdint>
#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QString;
class QWidget;

// A plain-text box for a list of strings, one per line, without line
// wrapping (a wrapped line would look like two).
QPlainTextEdit* NewMemo();
// The lines joined with line feeds.
void SetMemoLines(QPlainTextEdit& ioMemo, const std::vector<std::string>& iLines);
// Every line of the box, blank ones included; an empty box has no lines.
std::vector<std::string> GetMemoLines(const QPlainTextEdit& iMemo);

// A box that takes digits only (port numbers; read with PortFromText).
QLineEdit* NewDigitsOnlyEdit();
// A box for an integer setting with the limits iMin..iMax: digits (and a
// minus sign when iMin is negative), no more of them than iMax or iMin has.
QLineEdit* NewIntegerEdit(int64_t iMin, int64_t iMax);
// A box for a secret: the text is masked and cannot be copied out of it.
QLineEdit* NewPasswordEdit();
// A read-only box for a summary: it shows the beginning of its text (the
// end would hide what the summary is of) and the whole text as its tool tip.
QLineEdit* NewSummaryEdit();
// A "..." button as narrow as its caption, for the end of a box's row.
QPushButton* NewEllipsisButton();

// The name of the field a control belongs to: the text of the label that
// names it (its buddy or its form row's label) without the trailing colon;
// empty when it has no label.
QString FieldCaption(const QWidget& iControl);
// iMessage prefixed with the field's name: "Port: '' is not a valid integer value".
std::string FieldMessage(const QWidget& iControl, const std::string& iMessage);
// The decimal integer in iText; raises EMessage "<field>: '<text>' is not a
// valid integer value" (without "<field>: " when iField is empty) for an
// empty text or one that is no 32-bit integer.
int IntegerFromText(const QString& iText, const QString& iField);
// IntegerFromText of the box's text, named by the box's label.
int IntegerFromBox(const QLineEdit& iBox);
