/*
 * Builds the bug-report dialog. An information icon and the fixed message sit on top. The
 * saved-file path and the read-only report text sit below, and both are hidden until the checkable
 * Details button is pressed. A Close button accepts the dialog.
 */
#include "App/BugReportForm.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

const QString TBugReportForm::cMessage = QStringLiteral(
    "A bug report containing details about the current system state has been generated. Click \"Details\" to save "
    "or send it. Use this function only if instructed by the support team.");

TBugReportForm::TBugReportForm(QWidget* iParent, const QString& iReportFile, const QString& iReportText)
    : QDialog(iParent)
{
  setWindowTitle(QStringLiteral("Bug Report"));
  auto* layout = new QVBoxLayout(this);

  auto* top = new QHBoxLayout;
  auto* icon = new QLabel;
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
  icon->setAlignment(Qt::AlignTop);
  top->addWidget(icon);
  lblMessage = new QLabel(cMessage);
  lblMessage->setWordWrap(true);
  top->addWidget(lblMessage, 1);
  layout->addLayout(top);

  lblFile = new QLabel(QStringLiteral("Saved as: %1").arg(iReportFile));
  lblFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblFile->setVisible(false);
  layout->addWidget(lblFile);
  mmReport = new QPlainTextEdit(iReportText);
  mmReport->setReadOnly(true);
  // NoWrap keeps each report line as written, and the 600 by 300 minimum only takes effect once
  // the report is made visible.
  mmReport->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmReport->setMinimumSize(600, 300);
  mmReport->setVisible(false);
  layout->addWidget(mmReport, 1);

  auto* bar = new QHBoxLayout;
  btnDetails = new QPushButton(QStringLiteral("Details"));
  btnDetails->setCheckable(true);
  bar->addWidget(btnDetails);
  bar->addStretch(1);
  btnClose = new QPushButton(QStringLiteral("Close"));
  // As the default button, Close answers Enter, which accepts the dialog.
  btnClose->setDefault(true);
  bar->addWidget(btnClose);
  layout->addLayout(bar);

  connect(btnDetails, &QPushButton::toggled, this, [this](bool iShown) {
    lblFile->setVisible(iShown);
    mmReport->setVisible(iShown);
    // adjustSize resizes the dialog to its new size hint, so hiding the report again does not
    // leave an empty area.
    adjustSize();
  });
  connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);
}
