/*
 * Builds a window whose central widget is a read-only text log, creates the engine, and writes
 * each log message from the engine's message bus into that log as a formatted line before it
 * initialises the engine and starts its enabled connections. Closing needs confirmation and
 * finalises the engine. The destructor finalises the engine only if no close did so, then frees
 * the receiver before the engine it listens to.
 */
#include "GUI/MainWindow.h"

#include "Classes/HeadlessMain.h"
#include "GUI/GuiShared.h"

#include <QCloseEvent>
#include <QPlainTextEdit>

TMainForm::TMainForm(TEngineOptions iOptions, QWidget* iParent) : QMainWindow(iParent)
{
  setWindowTitle("Vantorel Connect");
  fLogView = new QPlainTextEdit(this);
  fLogView->setReadOnly(true);
  fLogView->setMaximumBlockCount(10000);
  setCentralWidget(fLogView);
  resize(900, 600);

  fEngine = std::make_unique<TEngine>(std::move(iOptions));
  fReceiver = std::make_unique<TQtBusReceiver>(fEngine->MessageBus());
  fReceiver->SubscribeData<TLogMessage>([this](TSimpleMQReceiver&, const TLogMessage& iMessage) {
    fLogView->appendPlainText(QString::fromStdString(THeadlessMainApp::FormatLogLine(iMessage)));
  });
  fEngine->Initialize();
  fEngine->StartEnabledConnections();
}

TMainForm::~TMainForm()
{
  if (!fFinalized) fEngine->Finalize();
  fReceiver.reset();
  fEngine.reset();
}

void TMainForm::closeEvent(QCloseEvent* iEvent)
{
  if (!Confirm("Do you really want to close the application?", false, this)) {
    iEvent->ignore();
    return;
  }
  fEngine->Finalize();
  fFinalized = true;
  iEvent->accept();
}
