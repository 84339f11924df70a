#include "GUI/ConfigControls.h"

#include "GUI/GuiShared.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

#include <algorithm>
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
  if (text.isEmpty()) return result;
  for (const QString& line : text.split(QLatin1Char('\n'))) result.push_back(FromQString(line));
  return result;
}

QLineEdit* NewDigitsOnlyEdit()
{
  auto* edit = new QLineEdit;
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  return edit;
}

QLineEdit* NewIntegerEdit(int64_t iMin, int64_t iMax)
{
  const auto digits = [](int64_t iValue) {
    return static_cast<int>(std::to_string(iValue < 0 ? -(iValue + 1) : iValue).size());
  };
  const int count = std::max(digits(iMin), digits(iMax));
  const QString pattern = QStringLiteral("%1[0-9]{0,%2}").arg(iMin < 0 ? QStringLiteral("-?") : QString()).arg(count);
  auto* edit = new QLineEdit;
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
  return edit;
}

QLineEdit* NewPasswordEdit()
{
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return edit;
}
