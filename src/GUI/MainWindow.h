#pragma once
// The main window: it owns the engine for the life of the windowed program,
// starts the enabled connections when it opens and stops them when it closes.

#include "Classes/Engine.h"

#include <QMainWindow>

#include <memory>

class QPlainTextEdit;
class TQtBusReceiver;

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  // Creates, initialises and starts the engine.
  explicit TMainForm(TEngineOptions iOptions, QWidget* iParent = nullptr);
  ~TMainForm() override;

  TEngine& Engine() { return *fEngine; }

protected:
  void closeEvent(QCloseEvent* iEvent) override;

private:
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TQtBusReceiver> fReceiver;
  QPlainTextEdit* fLogView = nullptr;
  bool fFinalized = false;
};
