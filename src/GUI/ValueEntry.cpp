/*
 * A dialog that edits one parameter value. Build makes one page per value type in a stacked widget
 * and shows only the page for the definition's type, filled from the current value. For strings,
 * the definition's StringPickList and CaptionMapping are read as lines; they supply the picker's
 * captions and the label beside the edit box. OK runs ApplyAndAccept. It parses the input, reports
 * a bad number through the prompter and keeps the dialog open, or else assigns the new value to
 * fValue and accepts; a trigger accepts without touching fValue. SetParameter, called after
 * construction, names the connection and the parameter in the title and in a label.
 */
#include "GUI/ValueEntry.h"

#include "GUI/ConfigControls.h"
#include "GUI/GuiShared.h"
#include "GUI/WindowFit.h"
#include "GUI/ItemPicker.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#include <fmt/printf.h>

namespace {

std::vector<std::string> SplitLines(std::string_view iText)
{
  // Splits on "\n" and drops one trailing "\r": "a\r\nb\n" gives "a" and "b". A final newline adds
  // no empty line, blank lines in between stay as empty entries, and empty text gives no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < iText.size()) {
    size_t end = iText.find('\n', start);
    if (end == std::string_view::npos) end = iText.size();
    std::string_view line = iText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// "name=value" lines; a line without "=" is all name.
std::string_view NamePart(std::string_view iLine)
{
  return iLine.substr(0, iLine.find('='));
}
std::string_view ValuePart(std::string_view iLine)
{
  const size_t pos = iLine.find('=');
  // Only the first "=" splits the line: "x=1=2" gives the name "x" and the value "1=2"; a line
  // with no "=" has an empty value.
  return pos == std::string_view::npos ? std::string_view{} : iLine.substr(pos + 1);
}

int IndexOfName(const std::vector<std::string>& iLines, std::string_view iName)
{
  for (size_t i = 0; i < iLines.size(); ++i)
    if (NamePart(iLines[i]) == iName) return static_cast<int>(i);
  return -1;
}

QWidget* NewPage(QStackedWidget* iPages, QWidget* iFirst, QWidget* iSecond = nullptr, QWidget* iThird = nullptr)
{
  auto* page = new QWidget(iPages);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* row = new QHBoxLayout;
  for (QWidget* widget : {iFirst, iSecond, iThird})
    if (widget != nullptr) row->addWidget(widget, widget == iFirst ? 1 : 0);
  layout->addLayout(row);
  // The stretch keeps the row at the top of the page however tall the stacked widget grows.
  layout->addStretch();
  iPages->addWidget(page);
  return page;
}

} // namespace

TEditParameterValueForm::TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue)
    : TEditParameterValueForm(iParent, iValue, TParameterValueDefinition::Create(iValue.ValueType))
{
}

TEditParameterValueForm::TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue,
                                                 const TParameterValueDefinition& iDefinition)
    : QDialog(iParent), fValue(iValue), fDefinition(iDefinition)
{
  // An unset value is replaced by a new one of the definition's type, so the reads in Build get a
  // value of the right type to show.
  if (!fValue.IsSet) fValue = TParameterValue::Create(fDefinition.ValueType);
  Build();
}

void TEditParameterValueForm::SetParameter(const std::string& iConnectionID, const TParameterInfo& iInfo)
{
  // The summary alone is empty for many parameters, and two connections may
  // have parameters of one name: the path says which one this is.
  const QString path = ToQString(iConnectionID + "/" + iInfo.ID);
  const std::string summary = iInfo.GetSummary();
  setWindowTitle(summary.empty() ? path : ToQString(summary) + QStringLiteral(" - ") + path);
  lblParameter->setText(QStringLiteral("Connection: %1\nParameter: %2")
                            .arg(ToQString(iConnectionID), ToQString(iInfo.ID)));
  // The label is built hidden and appears only once a parameter has been named here.
  lblParameter->show();
}

void TEditParameterValueForm::Build()
{
  setWindowTitle(QStringLiteral("Set Parameter Value"));
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  lblParameter = new QLabel(content);
  lblParameter->setObjectName(QStringLiteral("lblParameter"));
  lblParameter->setTextFormat(Qt::PlainText);
  lblParameter->hide();
  layout->addWidget(lblParameter);
  layout->addWidget(new QLabel(QStringLiteral("New value:"), content));
  pcPages = new QStackedWidget(content);
  layout->addWidget(pcPages);

  edValueInteger = new QLineEdit;
  edValueInteger->setObjectName(QStringLiteral("edValueInteger"));
  // A page is built for every type, but only the one chosen below is shown; the controls on the
  // other pages stay unused.
  QWidget* integerPage = NewPage(pcPages, edValueInteger);
  edValueFloat = new QLineEdit;
  edValueFloat->setObjectName(QStringLiteral("edValueFloat"));
  QWidget* floatPage = NewPage(pcPages, edValueFloat);
  rbTrue = new QRadioButton(QStringLiteral("true"));
  rbFalse = new QRadioButton(QStringLiteral("false"));
  QWidget* booleanPage = NewPage(pcPages, rbTrue, rbFalse);
  edValueString = new QLineEdit;
  edValueString->setObjectName(QStringLiteral("edValueString"));
  btnStringPicklistPick = NewEllipsisButton();
  lblStringPicklistValue = new QLabel;
  QWidget* stringPage = NewPage(pcPages, edValueString, btnStringPicklistPick, lblStringPicklistValue);
  btnTrigger = new QPushButton(QStringLiteral("Trigger"));
  // Keeps the button from becoming the dialog's default button when it takes the focus.
  btnTrigger->setAutoDefault(false);
  QWidget* triggerPage = NewPage(pcPages, btnTrigger);

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;

  switch (fDefinition.ValueType) {
  case pvtInteger:
    pcPages->setCurrentWidget(integerPage);
    edValueInteger->setText(QString::number(fValue.ToInteger()));
    break;
  case pvtFloat:
    pcPages->setCurrentWidget(floatPage);
    // Written in the user's locale with 15 significant digits, which is the form ApplyAndAccept
    // tries first.
    edValueFloat->setText(QLocale().toString(fValue.ToFloat(), 'g', 15));
    break;
  case pvtBoolean:
    pcPages->setCurrentWidget(booleanPage);
    (fValue.ToBoolean() ? rbTrue : rbFalse)->setChecked(true);
    break;
  case pvtString: {
    pcPages->setCurrentWidget(stringPage);
    fStringPicklist = SplitLines(fDefinition.StringPickList);
    const std::vector<std::string> captions = SplitLines(fDefinition.CaptionMapping);
    for (const std::string& entry : fStringPicklist) {
      const int captionIndex = IndexOfName(captions, entry);
      // An entry gets a caption "entry - caption" when CaptionMapping has a line named like it
      // that contains "=". For example, the entry "lo" with the mapping line "lo=Low" gives "lo -
      // Low"; otherwise the entry stands alone.
      fPicklistCaptions.push_back(captionIndex >= 0 && captions[static_cast<size_t>(captionIndex)].find('=') != std::string::npos
                                      ? fmt::sprintf("%s - %s", entry, ValuePart(captions[static_cast<size_t>(captionIndex)]))
                                      : entry);
    }
    btnStringPicklistPick->setVisible(!fStringPicklist.empty());
    edValueString->setText(ToQString(fValue.ToString()));
    // The textChanged connection below is made after the text is set, so the label is filled once
    // here by hand.
    StringChanged();
    break;
  }
  case pvtTrigger:
    pcPages->setCurrentWidget(triggerPage);
    break;
  }

  connect(edValueString, &QLineEdit::textChanged, this, [this] { StringChanged(); });
  connect(btnStringPicklistPick, &QPushButton::clicked, this, Guarded(this, [this] { PickString(); }));
  // The trigger page's button accepts the dialog directly; OK does the same for a trigger in
  // ApplyAndAccept.
  connect(btnTrigger, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnOk, &QPushButton::clicked, this, Guarded(this, [this] { ApplyAndAccept(); }));
  RememberWindowBounds(*this, "EditParameterValue");
}

void TEditParameterValueForm::showEvent(QShowEvent* iEvent)
{
  QDialog::showEvent(iEvent);
  // The page's control gets the focus only on the first show, so a dialog shown again keeps the
  // focus the user left.
  if (!fFirstShow) return;
  fFirstShow = false;
  switch (fDefinition.ValueType) {
  case pvtInteger: edValueInteger->setFocus(); break;
  case pvtFloat: edValueFloat->setFocus(); break;
  // Of the two radio buttons, the checked one takes the focus.
  case pvtBoolean: (rbTrue->isChecked() ? rbTrue : rbFalse)->setFocus(); break;
  case pvtString: edValueString->setFocus(); break;
  case pvtTrigger: btnTrigger->setFocus(); break;
  }
}

void TEditParameterValueForm::StringChanged()
{
  const int index = IndexOfName(fStringPicklist, FromQString(edValueString->text()));
  // Shows the value part of the picklist line whose name equals the typed text, and nothing when
  // no line matches.
  lblStringPicklistValue->setText(index < 0 ? QString()
                                            : ToQString(ValuePart(fStringPicklist[static_cast<size_t>(index)])));
}

void TEditParameterValueForm::PickString()
{
  int index = IndexOfName(fStringPicklist, FromQString(edValueString->text()));
  // The picker opens on the current text's entry, or on none when the text is not in the list. The
  // text changes only when a choice is confirmed and its index lies in the list; setText then
  // updates the label through StringChanged.
  if (SelectSingleItemPreset("Select Value", fPicklistCaptions, index) && index >= 0 &&
      index < static_cast<int>(fStringPicklist.size()))
    edValueString->setText(ToQString(fStringPicklist[static_cast<size_t>(index)]));
}

bool TEditParameterValueForm::ApplyAndAccept()
{
  TParameterValue entered;
  switch (fDefinition.ValueType) {
  case pvtInteger: {
    const QString text = edValueInteger->text().trimmed();
    int32_t number = 0;
    // The text is trimmed before parsing, but the error message quotes it as typed.
    if (!TryTextToInt32(FromQString(text), number)) {
      Prompter().ShowError(this, QStringLiteral("New value: '%1' is not a valid integer value").arg(edValueInteger->text()));
      edValueInteger->setFocus();
      // Returning false leaves the dialog open with the bad field focused.
      return false;
    }
    entered = TParameterValue::FromInteger(number);
    break;
  }
  case pvtFloat: {
    const QString text = edValueFloat->text().trimmed();
    bool ok = false;
    // The user's locale form is tried first, such as "1,5" where the comma is the decimal
    // separator.
    double number = QLocale().toDouble(text, &ok);
    // Also take the program's own "." form, whatever the user's format.
    if (!ok) ok = TryTextToFloat(FromQString(text), number);
    if (!ok) {
      Prompter().ShowError(this,
                           QStringLiteral("New value: '%1' is not a valid floating point value").arg(edValueFloat->text()));
      edValueFloat->setFocus();
      return false;
    }
    entered = TParameterValue::FromFloat(number);
    break;
  }
  case pvtBoolean: entered = TParameterValue::FromBoolean(rbTrue->isChecked()); break;
  case pvtString: entered = TParameterValue::FromString(FromQString(edValueString->text())); break;
  // A trigger carries no value, so fValue is left as it was.
  case pvtTrigger: accept(); return true;
  }
  // fValue changes only after the input has parsed, so a rejected entry leaves it as it was.
  fValue.Assign(entered);
  accept();
  return true;
}
