/*
 * Builds the Keyboard dialog's two "Add Key" groups. The constructor takes the input and output
 * memos from the settings rows and gives each a key editor and an Add button. A click turns the
 * editor's first combination into a key text through EditorShortCut and appends it to the memo
 * unless a line already holds it.
 */
#include "Protocols/Keyboard/KeyboardConnectionConfig.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QKeySequenceEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The virtual-key code of a Qt key (0 when it has none).
int VirtualKeyOfQtKey(int iKey)
{
  // Qt's codes for digits and letters equal their ASCII values, which are the codes VirtualKeyName
  // names directly.
  if ((iKey >= Qt::Key_0 && iKey <= Qt::Key_9) || (iKey >= Qt::Key_A && iKey <= Qt::Key_Z)) return iKey;
  // F1..F24 map in order to 112..135, the range VirtualKeyName names as function keys.
  if (iKey >= Qt::Key_F1 && iKey <= Qt::Key_F24) return 112 + (iKey - Qt::Key_F1);
  static const std::pair<int, int> cKeys[] = {
      {Qt::Key_Backspace, 8}, {Qt::Key_Tab, 9},         {Qt::Key_Return, 13},      {Qt::Key_Enter, 13},
      {Qt::Key_Pause, 19},    {Qt::Key_Escape, 27},     {Qt::Key_Space, 32},       {Qt::Key_PageUp, 33},
      {Qt::Key_PageDown, 34}, {Qt::Key_End, 35},        {Qt::Key_Home, 36},        {Qt::Key_Left, 37},
      {Qt::Key_Up, 38},       {Qt::Key_Right, 39},      {Qt::Key_Down, 40},        {Qt::Key_Print, 44},
      {Qt::Key_Insert, 45},   {Qt::Key_Delete, 46},     {Qt::Key_Menu, 93},        {Qt::Key_NumLock, 144},
      {Qt::Key_ScrollLock, 145}, {Qt::Key_Semicolon, 186}, {Qt::Key_Equal, 187},   {Qt::Key_Comma, 188},
      {Qt::Key_Minus, 189},   {Qt::Key_Period, 190},    {Qt::Key_Slash, 191},      {Qt::Key_QuoteLeft, 192},
      {Qt::Key_BracketLeft, 219}, {Qt::Key_Backslash, 220}, {Qt::Key_BracketRight, 221}, {Qt::Key_Apostrophe, 222},
  };
  // Linear search. Return and Enter both give 13, and any unlisted key gives 0.
  for (const auto& [qtKey, virtualKey] : cKeys)
    if (qtKey == iKey) return virtualKey;
  return 0;
}

}  // namespace

TKeyboardConnectionConfigForm::TKeyboardConnectionConfigForm(QWidget* iParent,
                                                             const TConnectionFormEnvironment& iEnvironment,
                                                             TBaseConnectionConfigData& iConfigData, bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew),
      mmInputKeys(SettingControlAs<QPlainTextEdit>("InputKeys")),
      mmOutputKeys(SettingControlAs<QPlainTextEdit>("OutputKeys"))
{
  hkInputKey = AddKeyGroup(*mmInputKeys, btnAddInputKey);
  hkOutputKey = AddKeyGroup(*mmOutputKeys, btnAddOutputKey);
}

QKeySequenceEdit* TKeyboardConnectionConfigForm::AddKeyGroup(QPlainTextEdit& ioMemo, QPushButton*& oButton)
{
  auto* group = new QGroupBox(QStringLiteral("Add Key"));
  auto* layout = new QFormLayout(group);
  auto* editor = new QKeySequenceEdit;
  layout->addRow(QStringLiteral("Shortcut:"), editor);
  oButton = new QPushButton(QStringLiteral("Add"));
  // Without auto-default, Enter pressed in the dialog does not click Add.
  oButton->setAutoDefault(false);
  layout->addRow(QString(), oButton);
  // This assumes the memo's parent has a vertical box layout; the group goes below the memo.
  static_cast<QVBoxLayout*>(ioMemo.parentWidget()->layout())->addWidget(group);

  connect(oButton, &QPushButton::clicked, this, Guarded(this, [this, editor, memo = &ioMemo] {
            const TShortCut shortCut = EditorShortCut(*editor);
            if (shortCut == 0) return;
            std::vector<std::string> lines;
            // Empty lines are skipped. On success the new text is the last element and is appended
            // as one line.
            for (const QString& line : memo->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
              lines.push_back(FromQString(line));
            if (AddKeyText(lines, ShortCutToKeyText(shortCut))) memo->appendPlainText(ToQString(lines.back()));
          }));
  return editor;
}

TShortCut TKeyboardConnectionConfigForm::EditorShortCut(const QKeySequenceEdit& iEditor)
{
  const QKeySequence sequence = iEditor.keySequence();
  if (sequence.isEmpty()) return 0;
  // Only the first combination counts; later chords of a sequence are ignored.
  const QKeyCombination combination = sequence[0];
  const int virtualKey = VirtualKeyOfQtKey(combination.key());
  // A key that maps to no code, or to a code without a name, gives 0, and the Add button then does
  // nothing.
  if (virtualKey == 0 || VirtualKeyName(virtualKey).empty()) return 0;
  const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
  TShortCut result = static_cast<TShortCut>(virtualKey);
  // The Meta modifier is dropped. Example: Ctrl+Shift+F5 gives 116 | scShift | scCtrl = 0x6074,
  // whose key text is "shift-ctrl-f5".
  if (modifiers & Qt::ShiftModifier) result |= scShift;
  if (modifiers & Qt::ControlModifier) result |= scCtrl;
  if (modifiers & Qt::AltModifier) result |= scAlt;
  return result;
}
