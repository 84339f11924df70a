#include "GUI/ConfigControls.h"

#include "GUI/GuiShared.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpressionValidator>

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

QLineEdit* NewPasswordEdit()
{
  auto* edit = new QLineEdit;
  edit->setEchoMode(QLineEdit::Password);
  edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  return edit;
}
