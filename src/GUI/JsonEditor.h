#pragma once
// The JSON editor dialog: a JSON object as indented text in a highlighting
// text editor; "OK" (or Ctrl+S) accepts only text that parses to an object.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <QDialog>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <functional>

class QPlainTextEdit;
class QPushButton;
class QAction;

// Colours keys, string values, numbers, the literals true/false/null and the
// punctuation of JSON text, line by line (JSON strings cannot span lines).
class TJsonHighlighter : public QSyntaxHighlighter {
  Q_OBJECT
public:
  explicit TJsonHighlighter(QTextDocument* iDocument);

  enum TTokenKind { tkKey, tkString, tkNumber, tkLiteral, tkPunctuation, tkError };
  struct TToken {
    TTokenKind Kind;
    int Start;
    int Length;
  };
  // The tokens of one line (what highlightBlock colours).
  static std::vector<TToken> Tokenize(const QString& iLine);
  const QTextCharFormat& FormatOf(TTokenKind iKind) const { return fFormats[iKind]; }

protected:
  void highlightBlock(const QString& iText) override;

private:
  QTextCharFormat fFormats[tkError + 1];
};

class TConfigEditorForm : public QDialog {
  Q_OBJECT
public:
  // Edits a copy of iConfig.
  TConfigEditorForm(QWidget* iParent, const IPersistentObjectPtr& iConfig);
  ~TConfigEditorForm() override;

  // Before OK: the copy of the object given; after OK: the edited object.
  const IPersistentObjectPtr& Config() const { return fConfig; }

  // "OK" / "Save": parses the text and passes it to Validate (when set); on
  // success takes it and closes with OK, otherwise shows the error and stays
  // open with the text unchanged.
  bool TrySave();
  // Raises when the parsed object cannot be used by the caller.
  std::function<void(const IPersistentObjectPtr&)> Validate;
  // "Find...": asks for a text and selects its next occurrence.
  void Find();

  QPlainTextEdit* seEditor;
  QPushButton* btnOk;
  QPushButton* btnCancel;
  QAction* acSave;
  QAction* acFind;

protected:
  void showEvent(QShowEvent* iEvent) override;

private:
  void ShowContextMenu(const QPoint& iPosition);

  IPersistentObjectPtr fConfig;
  bool fFirstShow = true;
  QString fLastFind;
};
