/*
 * Factories and helpers for the controls of the connection configuration dialogs: line-per-entry
 * text boxes, line edits limited by regular-expression validators, masked and read-only summary
 * boxes, a narrow "..." button, and the reading of integer boxes. FieldCaption finds the label
 * that names a control, either its buddy or the label of the form row whose nested layout holds
 * it. FieldMessage and the integer readers put that caption in front of their messages, and the
 * readers raise them as EMessage.
 */
#include "GUI/ConfigControls.h"

#include "GUI/WindowFit.h"

#include "Classes/Values/GlobalTypes.h"

#include "GUI/GuiShared.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <string>

QPlainTextEdit* NewMemo()
{
  auto* memo = new QPlainTextEdit;
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  return memo;
}

void SetMemoLines(QPlainTextEdit& ioMemo, const std::vector<std::string>& iLines)
{
  QStringList lines;
  for (const std::string& line : iLines) lines << ToQString(line);
  ioMemo.setPlainText(lines.join(QLatin1Char('\n')));
}

std::vector<std::string> GetMemoLines(const QPlainTextEdit& iMemo)
{
  std::vector<std::string> result;
  const QString text = iMemo.toPlainText();
  // An empty box gives no lines rather than one empty line, while "a\n\nb" gives three, the middle
  // one empty.
  if (text.isEmpty()) return result;
  for (const QString& line : text.split(QLatin1Char('\n'))) result.push_back(FromQString(line));
  return result;
}

QLineEdit* NewDigitsOnlyEdit()
{
  auto* edit = new QLineEdit;
  // The validator is a child of the box and is deleted with it.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

QLineEdit* NewIntegerEdit(int64_t iMin, int64_t iMax)
{
  const auto digits = [](int64_t iValue) {
    // Negating v + 1 rather than v stays in range even for the lowest int64 value.
    return static_cast<int>(std::to_string(iValue < 0 ? -(iValue + 1) : iValue).size());
  };
  const int count = std::max(digits(iMin), digits(iMax));
  // For 0..65535 the pattern is "[0-9]{0,5}", and a negative minimum adds an optional leading
  // minus. The validator limits only the characters and their count, so 99999 still passes and the
  // value must be checked when it is read.
  const QString pattern = QStringLiteral("%1[0-9]{0,%2}").arg(iMin < 0 ? QStringLiteral("-?") : QString()).arg(count);
  auto* edit = new QLineEdit;
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
  return edit;
}

QLineEdit* NewPasswordEdit()
{
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  // Asks input methods, such as on-screen keyboards, not to show, predict or learn the typed text.
  edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return edit;
}

QLineEdit* NewSummaryEdit()
{
  auto* edit = new QLineEdit;
  edit->setReadOnly(true);
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& iText) {
    edit->setCursorPosition(0);
    edit->setToolTip(iText);
    // A summary that grows while the dialog is open stays whole.
    WidenToShowText(*edit);
  });
  return edit;
}

QPushButton* NewEllipsisButton()
{
  auto* button = new QPushButton(QStringLiteral("..."));
  button->setAutoDefault(false);
  // The style's button padding around three dots, not a quarter of the row.
  const int text = button->fontMetrics().horizontalAdvance(button->text());
  // The width of the dots plus two average characters and a small margin, but never less than the
  // button's minimum height, so the button is at least square.
  button->setFixedWidth(std::max(text + 2 * button->fontMetrics().averageCharWidth() + 8, button->minimumSizeHint().height()));
  return button;
}

QString FieldCaption(const QWidget& iControl)
{
  auto* control = const_cast<QWidget*>(&iControl);
  const QLabel* label = nullptr;
  if (QWidget* parent = control->parentWidget()) {
    // The label that names the control (a form row's label is its buddy).
    for (QLabel* candidate : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
      if (candidate->buddy() == control) {
        label = candidate;
        break;
      }
    // A control in a nested layout of a form row (a box with its "..."): that row's label.
    for (QFormLayout* form : parent->findChildren<QFormLayout*>()) {
      for (int row = 0; row < form->rowCount() && !label; ++row) {
        QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
        if (field && field->layout() && field->layout()->indexOf(control) >= 0)
          if (QLayoutItem* item = form->itemAt(row, QFormLayout::LabelRole))
            label = qobject_cast<QLabel*>(item->widget());
      }
      if (label) break;
    }
  }
  if (!label) return {};
  QString text = label->text().trimmed();
  // Mnemonic ampersands and the trailing colon are dropped, so "&Port:" becomes "Port".
  text.remove(QLatin1Char('&'));
  if (text.endsWith(QLatin1Char(':'))) text.chop(1);
  return text.trimmed();
}

std::string FieldMessage(const QWidget& iControl, const std::string& iMessage)
{
  const QString caption = FieldCaption(iControl);
  return caption.isEmpty() ? iMessage : FromQString(caption) + ": " + iMessage;
}

int IntegerFromText(const QString& iText, const QString& iField)
{
  const std::string text = FromQString(iText);
  int value = 0;
  // from_chars takes no leading plus sign or whitespace and stops at the first non-digit. The end
  // check then rejects "12a", and a value beyond int sets ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    const std::string message = fmt::sprintf("'%s' is not a valid integer value", text);
    throw EMessage(iField.isEmpty() ? message : FromQString(iField) + ": " + message);
  }
  return value;
}

int IntegerFromBox(const QLineEdit& iBox)
{
  return IntegerFromText(iBox.text(), FieldCaption(iBox));
}
