#pragma once
// "Set Parameter Value": enter one value for a parameter. One page per value
// type; strings may offer the definition's pick list through "...".
//
// A number box whose text is not a number is refused on "OK" (an error is
// shown and the dialog stays open) rather than quietly keeping the old value.

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Parameters/ParameterInfo.h"
#endif

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;

class TEditParameterValueForm : public QDialog {
  Q_OBJECT
public:
  // The definition is only the value's type.
  TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue);
  TEditParameterValueForm(QWidget* iParent, const TParameterValue& iValue,
                          const TParameterValueDefinition& iDefinition);

  // Names the parameter being edited: the title (its summary and path) and
  // a line above the value.
  void SetParameter(const std::string& iConnectionID, const TParameterInfo& iInfo);

  // The edited value (of the type it came in with); read it after OK.
  const TParameterValue& Value() const { return fValue; }

  // Pick-list entries as offered by "...": "entry - caption" when the
  // caption mapping names the entry, else the entry.
  const std::vector<std::string>& PicklistCaptions() const { return fPicklistCaptions; }

  // Checks and takes the page's input, then accepts. False (dialog open, an
  // error shown through the prompter) when a number box holds no number.
  bool ApplyAndAccept();

  QLabel* lblParameter;
  QStackedWidget* pcPages;
  QLineEdit* edValueInteger;
  QLineEdit* edValueFloat;
  QRadioButton* rbTrue;
  QRadioButton* rbFalse;
  QLineEdit* edValueString;
  QPushButton* btnStringPicklistPick;
  QLabel* lblStringPicklistValue;
  QPushButton* btnTrigger;
  QPushButton* btnOk;
  QPushButton* btnCancel;

protected:
  void showEvent(QShowEvent* iEvent) override;

private:
  void Build();
  void StringChanged();
  void PickString();

  TParameterValue fValue;
  TParameterValueDefinition fDefinition;
  std::vector<std::string> fStringPicklist;
  std::vector<std::string> fPicklistCaptions;
  bool fFirstShow = true;
};
