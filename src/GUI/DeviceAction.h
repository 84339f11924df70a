#pragma once
// The one way a dialog's button talks to a device ("Retrieve from Device",
// "Fetch List", "Send Test E-Mail", ...): the exchange runs on a worker
// thread, so the dialog keeps working (its timers, its other controls, the
// windows behind it). While it runs, the dialog shows the busy cursor and the
// button reads "Cancel" and the action's verb ("Cancel Retrieve"); a click on it, closing the dialog or the time limit
// end the action at once. A failure is shown with the device named:
// "Cannot read from 10.0.0.5:93: read timeout after 10 s", or, when no
// connection was made, "Cannot connect to 10.0.0.5:93: Connection refused".
//
// The family code gives, per click, a job: the device, what the action does
// with it ("read from", "send to"), the time limit and the work. The work runs
// on the worker with a stop token (to hand to ConnectTCPLink and the like)
// and must not touch the dialog; it returns what to apply to the dialog,
// which runs on the GUI thread unless the action was cancelled by then.
//
// A failed action leaves the dialog as it was: the work reads and checks the
// whole reply and raises on anything it cannot use (EDeviceReplyError for a
// reply that came but is no answer), so the apply only ever runs with a
// result to show.
//
//   fRetrieve = new TDeviceAction(*btnRetrieve, [this] {
//     TDeviceJob job;
//     job.Host = host;
//     job.Port = port;
//     job.Work = [host, port](std::stop_token iStop) {
//       auto list = RetrieveList(host, port, iStop);
//       return TDeviceJob::TApply([this, list] { ShowList(list); });
//     };
//     return job;
//   });

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

class QAbstractButton;
class QWidget;

// The device answered, but not with anything the dialog can take; what() is
// shown as it stands, without the "Cannot read from" part.
class EDeviceReplyError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TDeviceJob {
  using TApply = std::function<void()>;

  std::string Host;
  int Port = 0;
  // How errors name the device when it is not "Host:Port" (a server's address).
  std::string Device;
  // What the action does with the device, for the error text ("Cannot %s %s: %s").
  std::string Verb = "read from";
  std::chrono::milliseconds Timeout{10000};
  // Worker thread. An exception is shown as the action's error, and nothing is applied.
  std::function<TApply(std::stop_token)> Work;

  // "Cannot read from 10.0.0.5:93: <reason>"
  std::string ErrorText(const std::string& iReason) const;
  // No connection was made: "Cannot connect to 10.0.0.5:93: <reason>"
  std::string ConnectErrorText(const std::string& iReason) const;
  // "read timeout after 10 s"
  std::string TimeoutText() const;
  // A URL as a device: scheme, host and port, without user information
  // (a secret) or path.
  static std::string DeviceOfURL(std::string_view iURL);
};

class TDeviceAction : public QObject {
  Q_OBJECT
public:
  // Takes over iButton's clicks: iPrepare (GUI thread) reads the dialog and
  // returns the job to run; an exception from it is shown as it is (an
  // invalid port) and nothing starts. The action belongs to the button.
  TDeviceAction(QAbstractButton& iButton, std::function<TDeviceJob()> iPrepare);
  // Cancels a running action and waits for its worker (which was told to stop).
  ~TDeviceAction() override;

  // As a click on the button: starts the action, or cancels a running one.
  void Click();
  void Cancel();
  bool Running() const { return fRunning; }
  // What a button captioned iCaption reads while its action runs.
  static QString CancelCaption(const QString& iCaption);

  // After the action ended, whichever way (applied, failed, timed out,
  // cancelled); GUI thread.
  std::function<void()> OnFinished;

private:
  void FollowDialog();
  void Start(TDeviceJob iJob);
  // GUI thread: the worker's outcome for run iRun.
  // iError is shown with the device named, unless iReplyError says it is
  // the reply's own text.
  void Finished(unsigned iRun, TDeviceJob::TApply iApply, std::string iError, bool iReplyError);
  void TimedOut(unsigned iRun);
  // Button, cursor and the worker's stop request; iRun is over.
  void End();
  void ShowError(const std::string& iText);

  QAbstractButton& fButton;
  QPointer<QWidget> fDialog;  // the button's window
  std::function<TDeviceJob()> fPrepare;
  TDeviceJob fJob;            // of the run in progress
  QString fButtonText;
  bool fRunning = false;
  unsigned fRun = 0;          // outcomes of earlier runs are dropped
  std::jthread fWorker;
};
