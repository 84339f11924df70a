/*
 * Answers prompts from three FIFO queues of scripted answers filled by the Expect methods:
 * confirmations, text inputs and dialog handlers. Every prompt is recorded with its kind, its text
 * and whether an answer was queued, so callers can read the texts by kind and count unanswered
 * prompts. Errors and messages need no answer and are always recorded as expected.
 */
#include "GUI/ScriptedPrompter.h"

#include <QDialog>

void TScriptedPrompter::ExpectConfirm(bool iAnswer)
{
  fConfirms.push_back(iAnswer);
}

void TScriptedPrompter::ExpectInput(std::optional<QString> iText)
{
  fInputs.push_back(std::move(iText));
}

void TScriptedPrompter::ExpectDialog(TDialogHandler iHandler)
{
  fDialogs.push_back(std::move(iHandler));
}

bool TScriptedPrompter::Confirm(QWidget*, const QString& iText, bool iYesIsDefault)
{
  const bool expected = !fConfirms.empty();
  fPrompts.push_back({pkConfirm, iText, expected, iYesIsDefault});
  // With nothing queued, the confirmation reads as "no".
  if (!expected) return false;
  const bool answer = fConfirms.front();
  fConfirms.pop_front();
  return answer;
}

void TScriptedPrompter::ShowError(QWidget*, const QString& iText)
{
  fPrompts.push_back({pkError, iText, true});
}

void TScriptedPrompter::ShowMessage(QWidget*, const QString& iText)
{
  fPrompts.push_back({pkMessage, iText, true});
}

bool TScriptedPrompter::InputText(QWidget*, const QString&, const QString& iLabel, QString& ioText)
{
  const bool expected = !fInputs.empty();
  fPrompts.push_back({pkInput, iLabel, expected});
  if (!expected) return false;
  std::optional<QString> answer = std::move(fInputs.front());
  fInputs.pop_front();
  // A queued empty optional acts as a cancel: the method returns false and ioText keeps its text.
  if (!answer) return false;
  ioText = *answer;
  return true;
}

int TScriptedPrompter::ExecDialog(QDialog& iDialog)
{
  const bool expected = !fDialogs.empty();
  fPrompts.push_back({pkDialog, iDialog.windowTitle(), expected});
  // With no handler queued, the dialog is not run and counts as rejected; otherwise the handler's
  // return becomes the result.
  if (!expected) return QDialog::Rejected;
  TDialogHandler handler = std::move(fDialogs.front());
  fDialogs.pop_front();
  return handler(iDialog);
}

QStringList TScriptedPrompter::Texts(TPromptKind iKind) const
{
  QStringList result;
  for (const TPrompt& prompt : fPrompts)
    if (prompt.Kind == iKind) result << prompt.Text;
  return result;
}

size_t TScriptedPrompter::UnexpectedCount() const
{
  size_t count = 0;
  for (const TPrompt& prompt : fPrompts)
    if (!prompt.Expected) ++count;
  return count;
}

// Drops the unused answers as well as the record, so counts restart from zero.
void TScriptedPrompter::Clear()
{
  fConfirms.clear();
  fInputs.clear();
  fDialogs.clear();
  fPrompts.clear();
}
