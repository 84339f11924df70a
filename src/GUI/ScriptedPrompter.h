#pragma once
// A prompter for tests: answers come from a script instead of a user, and
// everything asked or shown is recorded. Dialogs are not exec()'d: the
// scripted handler gets the dialog, works its controls (fills boxes, clicks
// "OK") and returns the dialog's result.
//
//   TScriptedPrompter prompter;
//   TPrompterOverride use(prompter);
//   prompter.ExpectDialog([](QDialog& d) { ...; return d.result(); });
//
// A prompt without a scripted answer is recorded as unexpected and gets the
// cautious answer: No, cancel, rejected.

#include "GUI/GuiShared.h"

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class TScriptedPrompter : public IPrompter {
public:
  enum TPromptKind { pkConfirm, pkError, pkMessage, pkInput, pkDialog };
  struct TPrompt {
    TPromptKind Kind;
    QString Text;  // question, message, input label or dialog title
    bool Expected;
    bool YesIsDefault = false;  // questions: the default button
  };
  using TDialogHandler = std::function<int(QDialog& iDialog)>;

  void ExpectConfirm(bool iAnswer);
  // nullopt: the input box is cancelled.
  void ExpectInput(std::optional<QString> iText);
  void ExpectDialog(TDialogHandler iHandler);

  bool Confirm(QWidget* iParent, const QString& iText, bool iYesIsDefault) override;
  void ShowError(QWidget* iParent, const QString& iText) override;
  void ShowMessage(QWidget* iParent, const QString& iText) override;
  bool InputText(QWidget* iParent, const QString& iTitle, const QString& iLabel, QString& ioText) override;
  int ExecDialog(QDialog& iDialog) override;

  const std::vector<TPrompt>& Prompts() const { return fPrompts; }
  // The texts of the prompts of one kind, in order.
  QStringList Texts(TPromptKind iKind) const;
  QStringList Errors() const { return Texts(pkError); }
  QStringList Messages() const { return Texts(pkMessage); }
  // Prompts that had no scripted answer, and answers never asked for.
  size_t UnexpectedCount() const;
  size_t UnusedAnswerCount() const { return fConfirms.size() + fInputs.size() + fDialogs.size(); }
  void Clear();

private:
  std::deque<bool> fConfirms;
  std::deque<std::optional<QString>> fInputs;
  std::deque<TDialogHandler> fDialogs;
  std::vector<TPrompt> fPrompts;
};
