#pragma once
// Controls that the connection types' configuration dialogs share.

#include <cstdint>
#include <string>
#include <vector>

class QLineEdit;
class QPlainTextEdit;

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
