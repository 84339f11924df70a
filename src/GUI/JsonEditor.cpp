/*
 * Edits a persistent configuration object as JSON text in a modal dialog. TJsonHighlighter colours
 * each line of the editor on its own: a small tokenizer marks keys, strings, numbers, the literals
 * true, false and null, and punctuation, and underlines anything else as an error.
 * TConfigEditorForm starts fConfig from iConfig->Clone() and shows it as indented text. OK and
 * Ctrl+S parse the text, require one JSON object, run the optional Validate hook and only then
 * replace fConfig and accept. Any failure is shown through the prompter and keeps the dialog open.
 * The window bounds are restored on the first show and saved when the form is destroyed.
 */
#include "GUI/JsonEditor.h"

#include "Classes/Storage/PersistentStorage.h"
#include "GUI/GuiShared.h"

#include <QAction>
#include <QBoxLayout>
#include <QFontDatabase>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

// ---------------------------------------------------------------------------
// TJsonHighlighter

TJsonHighlighter::TJsonHighlighter(QTextDocument* iDocument) : QSyntaxHighlighter(iDocument)
{
  // Each token kind has a fixed format; error tokens keep the default colour and get only a red
  // wavy underline.
  fFormats[tkKey].setForeground(QColor(0x00, 0x00, 0x80));
  fFormats[tkKey].setFontWeight(QFont::Bold);
  fFormats[tkString].setForeground(QColor(0xa3, 0x15, 0x15));
  fFormats[tkNumber].setForeground(QColor(0x09, 0x86, 0x58));
  fFormats[tkLiteral].setForeground(QColor(0x00, 0x00, 0xff));
  fFormats[tkPunctuation].setForeground(QColor(0x40, 0x40, 0x40));
  fFormats[tkError].setUnderlineStyle(QTextCharFormat::WaveUnderline);
  fFormats[tkError].setUnderlineColor(Qt::red);
}

std::vector<TJsonHighlighter::TToken> TJsonHighlighter::Tokenize(const QString& iLine)
{
  std::vector<TToken> tokens;
  // The highlighter sees one block, meaning one line, at a time, so a string still open at the end
  // of the line becomes an error token running to the line's end.
  const int n = static_cast<int>(iLine.size());
  int i = 0;
  while (i < n) {
    const QChar c = iLine[i];
    if (c.isSpace()) {
      ++i;
    } else if (c == u'"') {
      int end = i + 1;
      while (end < n && iLine[end] != u'"') end += (iLine[end] == u'\\') ? 2 : 1;
      const bool closed = end < n;
      end = closed ? end + 1 : n;
      // A string followed by ":" is a key.
      int next = end;
      while (next < n && iLine[next].isSpace()) ++next;
      // In "id" : 5, the string is followed, after spaces, by a colon, so it is a key; "id", on
      // its own or before a comma, is a string.
      const TTokenKind kind = !closed ? tkError : (next < n && iLine[next] == u':') ? tkKey : tkString;
      tokens.push_back({kind, i, end - i});
      i = end;
    } else if (c == u'-' || c.isDigit()) {
      int end = i + 1;
      // The run is not checked for form: 3.14, 1e+5 and a lone - each become one number token.
      while (end < n && (iLine[end].isDigit() || iLine[end] == u'.' || iLine[end] == u'e' || iLine[end] == u'E' ||
                         iLine[end] == u'+' || iLine[end] == u'-'))
        ++end;
      tokens.push_back({tkNumber, i, end - i});
      i = end;
    } else if (c.isLetter()) {
      int end = i + 1;
      while (end < n && iLine[end].isLetterOrNumber()) ++end;
      const QStringView word = QStringView(iLine).mid(i, end - i);
      const bool literal = word == u"true" || word == u"false" || word == u"null";
      // Any other word, such as True or nan, is an error token.
      tokens.push_back({literal ? tkLiteral : tkError, i, end - i});
      i = end;
    } else if (c == u'{' || c == u'}' || c == u'[' || c == u']' || c == u':' || c == u',') {
      tokens.push_back({tkPunctuation, i, 1});
      ++i;
    } else {
      // Any other character, for example a quote-less ' or ;, is a one-character error token.
      tokens.push_back({tkError, i, 1});
      ++i;
    }
  }
  return tokens;
}

void TJsonHighlighter::highlightBlock(const QString& iText)
{
  // Whitespace gets no token and keeps the default format.
  for (const TToken& token : Tokenize(iText)) setFormat(token.Start, token.Length, fFormats[token.Kind]);
}

// ---------------------------------------------------------------------------
// TConfigEditorForm

namespace {
constexpr std::string_view cConfigEditorSection = "ConfigEditor";
}

// Only fConfig, the result of iConfig->Clone(), is ever replaced by TrySave; iConfig itself is not
// written here.
TConfigEditorForm::TConfigEditorForm(QWidget* iParent, const IPersistentObjectPtr& iConfig)
    : QDialog(iParent),
      fConfig(iConfig->Clone()->AsObject())
{
  setWindowTitle(QStringLiteral("Edit JSON"));
  setSizeGripEnabled(true);
  resize(640, 560);

  seEditor = new QPlainTextEdit(this);
  seEditor->setObjectName(QStringLiteral("seEditor"));
  seEditor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  seEditor->setLineWrapMode(QPlainTextEdit::NoWrap);
  seEditor->setContextMenuPolicy(Qt::CustomContextMenu);
  // The highlighter is parented to the editor's document, which owns and deletes it.
  new TJsonHighlighter(seEditor->document());
  // The writer uses CR LF; the editor keeps lines itself.
  seEditor->setPlainText(ToQString(fConfig->AsJSon(true, false)).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));

  acSave = new QAction(QStringLiteral("Save"), this);
  acSave->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
  // WindowShortcut makes Ctrl+S and Ctrl+F work anywhere in the dialog, including while the editor
  // has the focus; addAction registers them on the dialog.
  acSave->setShortcutContext(Qt::WindowShortcut);
  addAction(acSave);
  acFind = new QAction(QStringLiteral("Find..."), this);
  acFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  acFind->setShortcutContext(Qt::WindowShortcut);
  addAction(acFind);

  const TDialogButtons buttons = LayoutDialog(*this, seEditor);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;

  // OK is not wired to accept; TrySave calls accept only after the text parses and validates.
  connect(btnOk, &QPushButton::clicked, this, Guarded(this, [this] { TrySave(); }));
  connect(acSave, &QAction::triggered, this, Guarded(this, [this] { TrySave(); }));
  connect(acFind, &QAction::triggered, this, Guarded(this, [this] { Find(); }));
  connect(seEditor, &QPlainTextEdit::customContextMenuRequested, this,
          Guarded(this, [this](const QPoint& iPosition) { ShowContextMenu(iPosition); }));
}

TConfigEditorForm::~TConfigEditorForm()
{
  // Bounds are saved only after a first show has restored them; a destructor must not throw, so
  // errors are dropped.
  if (!fFirstShow) {
    try {
      SaveFormPosition(cConfigEditorSection, *this);
    } catch (...) {
    }
  }
}

void TConfigEditorForm::showEvent(QShowEvent* iEvent)
{
  // The restore runs once, before the base class shows the window; a failure is reported through
  // GuardedRun and does not stop the show.
  if (fFirstShow) {
    fFirstShow = false;
    GuardedRun(this, [this] { RestoreFormPosition(cConfigEditorSection, *this); });
  }
  QDialog::showEvent(iEvent);
}

bool TConfigEditorForm::TrySave()
{
  IPersistentObjectPtr edited;
  const std::string text = FromQString(seEditor->toPlainText());
  try {
    IPersistentStoragePtr parsed;
    try {
      parsed = ParsePersistentStorage(text);
    } catch (const EPersistentStorageError& e) {
      // Where the text stops being JSON tells more than the parser's class name.
      const std::string where = DescribeJsonSyntaxError(text);
      // When DescribeJsonSyntaxError finds no position (an empty result), the parser's own message
      // is kept.
      throw EPersistentStorageError(where.empty() ? e.what() : where);
    }
    // Valid JSON that is an array or a single value parses, but it is refused here.
    if (!std::dynamic_pointer_cast<IPersistentObject>(parsed))
      throw EPersistentStorageError("line 1, column 1: the text must be one JSON object, in { and }");
    edited = parsed->AsObject();
    // Validate is optional and may throw; like a parse error, its message goes to an error box,
    // TrySave returns false, and fConfig and the dialog stay as they were.
    if (Validate) Validate(edited);
  } catch (const std::exception& e) {
    Prompter().ShowError(this, QString::fromUtf8(e.what()));
    return false;
  }
  fConfig = std::move(edited);
  accept();
  return true;
}

void TConfigEditorForm::Find()
{
  // The search text starts as the editor's selection, otherwise the previous search; cancelling or
  // an empty entry does nothing.
  QString text = seEditor->textCursor().hasSelection() ? seEditor->textCursor().selectedText() : fLastFind;
  if (!Prompter().InputText(this, QStringLiteral("Find"), QStringLiteral("Text to find:"), text) || text.isEmpty())
    return;
  fLastFind = text;
  // find searches forward from the cursor and selects the match.
  if (seEditor->find(text)) return;
  // Wrap around once.
  QTextCursor start = seEditor->textCursor();
  // After a miss the cursor has been moved to the start of the document and stays there.
  start.movePosition(QTextCursor::Start);
  seEditor->setTextCursor(start);
  if (!seEditor->find(text)) Prompter().ShowMessage(this, QStringLiteral("Search string \"%1\" not found.").arg(text));
}

void TConfigEditorForm::ShowContextMenu(const QPoint& iPosition)
{
  // The menu exists only while exec runs; its Cut, Copy, Paste and Undo entries call the editor's
  // slots directly.
  QMenu menu(this);
  menu.addAction(QStringLiteral("Cut"), QKeySequence(QKeySequence::Cut), seEditor, &QPlainTextEdit::cut);
  menu.addAction(QStringLiteral("Copy"), QKeySequence(QKeySequence::Copy), seEditor, &QPlainTextEdit::copy);
  menu.addAction(QStringLiteral("Paste"), QKeySequence(QKeySequence::Paste), seEditor, &QPlainTextEdit::paste);
  menu.addSeparator();
  menu.addAction(QStringLiteral("Undo"), QKeySequence(QKeySequence::Undo), seEditor, &QPlainTextEdit::undo);
  menu.addSeparator();
  // The dialog's own Find action is reused, so the menu entry and Ctrl+F run the same guarded
  // Find.
  menu.addAction(acFind);
  // The position from customContextMenuRequested is in viewport coordinates, so it is mapped from
  // the viewport, not the editor.
  menu.exec(seEditor->viewport()->mapToGlobal(iPosition));
}
