#pragma once
// "Create Bug Report": the report of the program's state is written to the
// bug-report file first; this box says so and, under "Details", shows the
// report and where it was saved, for the user to send to support.

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TBugReportForm : public QDialog {
  Q_OBJECT
public:
  TBugReportForm(QWidget* iParent, const QString& iReportFile, const QString& iReportText);

  static const QString cMessage;

  QLabel* lblMessage;
  QPushButton* btnDetails;
  QPushButton* btnClose;
  QLabel* lblFile;
  QPlainTextEdit* mmReport;  // hidden until "Details"
};
