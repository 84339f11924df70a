#include "GUI/DeviceAction.h"

#include "Classes/Net/SocketWait.h"
#include "Classes/Net/UrlAuthority.h"
#include "Classes/Work/SimpleThread.h"
#include "GUI/GuiShared.h"
#include "GUI/PostToGuiThread.h"

#include <QAbstractButton>
#include <QDialog>
#include <QTimer>

#include <fmt/printf.h>

#include <cmath>

std::string TDeviceJob::ErrorText(const std::string& iReason) const
{
  const std::string device = !Device.empty() ? Device : fmt::sprintf("%s:%d", Host, Port);
  return fmt::sprintf("Cannot %s %s: %s", Verb, device, iReason);
}

std::string TDeviceJob::ConnectErrorText(const std::string& iReason) const
{
  TDeviceJob connect = *this;
  connect.Verb = "connect to";
  return connect.ErrorText(iReason);
}

std::string TDeviceJob::DeviceOfURL(std::string_view iURL)
{
  const auto url = ParseUrlAuthority(iURL);
  if (!url) return {};  // no device to name, and no user info shown by mistake
  return std::string(iURL.substr(0, url->Begin)).append(iURL.substr(url->HostBegin, url->End - url->HostBegin));
}

std::string TDeviceJob::TimeoutText() const
{
  const double seconds = static_cast<double>(Timeout.count()) / 1000.0;
  return fmt::sprintf("read timeout after %g s", std::round(seconds * 10.0) / 10.0);
}

QString TDeviceAction::CancelCaption(const QString& iCaption)
{
  // "Retrieve from Device" -> "Cancel Retrieve": the action's verb, so the
  // button never reads like the dialog's own "Cancel".
  QString verb = iCaption.section(QLatin1Char(' '), 0, 0);
  verb.remove(QLatin1Char('&'));
  while (verb.endsWith(QLatin1Char('.'))) verb.chop(1);
  return verb.isEmpty() ? QStringLiteral("Cancel Action") : QStringLiteral("Cancel ") + verb;
}

TDeviceAction::TDeviceAction(QAbstractButton& iButton, std::function<TDeviceJob()> iPrepare)
    : QObject(&iButton), fButton(iButton), fPrepare(std::move(iPrepare))
{
  connect(&fButton, &QAbstractButton::clicked, this, [this] { Click(); });
  FollowDialog();
}

void TDeviceAction::FollowDialog()
{
  // The button may have reached its dialog only after construction.
  if (fDialog == fButton.window()) return;
  fDialog = fButton.window();
  // Closing the dialog (OK, Cancel, Esc, the title bar) ends the action.
  if (auto* dialog = qobject_cast<QDialog*>(fDialog.data()))
    connect(dialog, &QDialog::finished, this, [this] { Cancel(); });
}

TDeviceAction::~TDeviceAction()
{
  // The worker was told to stop; its waits end at once. Nothing it posts
  // reaches this object any more (pending calls die with it).
  if (fWorker.joinable()) {
    fWorker.request_stop();
    fWorker.join();
  }
}

void TDeviceAction::Click()
{
  if (fRunning) {
    Cancel();
    return;
  }
  FollowDialog();
  TDeviceJob job;
  if (!GuardedRun(fDialog.data(), [&] { job = fPrepare(); })) return;
  if (!job.Work) return;
  Start(std::move(job));
}

void TDeviceAction::Start(TDeviceJob iJob)
{
  // An earlier, cancelled run has been told to stop: it ends at once.
  if (fWorker.joinable()) {
    fWorker.request_stop();
    fWorker.join();
  }
  fJob = std::move(iJob);
  fRunning = true;
  const unsigned run = ++fRun;
  fButtonText = fButton.text();
  fButton.setText(CancelCaption(fButtonText));
  if (fDialog) fDialog->setCursor(Qt::BusyCursor);
  QTimer::singleShot(fJob.Timeout, this, [this, run] { TimedOut(run); });
  fWorker = std::jthread([this, run, job = fJob](std::stop_token iStop) {
    NameCurrentThread("DeviceAction");
    TDeviceJob::TApply apply;
    std::string error;
    bool replyError = false;
    try {
      apply = job.Work(iStop);
    } catch (const EDeviceReplyError& e) {
      error = e.what();
      replyError = true;
    } catch (const ESocketConnectError& e) {
      error = job.ConnectErrorText(e.what());
      replyError = true;  // shown as it stands
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "Unknown error";
    } catch (...) {
      error = "Unknown error";
    }
    if (iStop.stop_requested()) return;  // cancelled or timed out: nobody waits for it
    PostToGuiThread(this, [this, run, apply = std::move(apply), error = std::move(error), replyError] {
      Finished(run, apply, error, replyError);
    });
  });
}

void TDeviceAction::Finished(unsigned iRun, TDeviceJob::TApply iApply, std::string iError, bool iReplyError)
{
  if (iRun != fRun || !fRunning) return;
  const TDeviceJob job = fJob;
  End();
  if (iError.empty() && iApply) {
    try {
      iApply();
    } catch (const std::exception& e) {
      iError = e.what();
    } catch (...) {
      iError = "Unknown error";
    }
  }
  if (!iError.empty()) ShowError(iReplyError ? iError : job.ErrorText(iError));
  if (OnFinished) OnFinished();
}

void TDeviceAction::TimedOut(unsigned iRun)
{
  if (iRun != fRun || !fRunning) return;
  const TDeviceJob job = fJob;
  End();
  ShowError(job.ErrorText(job.TimeoutText()));
  if (OnFinished) OnFinished();
}

void TDeviceAction::Cancel()
{
  if (!fRunning) return;
  End();
  if (OnFinished) OnFinished();
}

void TDeviceAction::End()
{
  fRunning = false;
  ++fRun;  // whatever the worker still sends is dropped
  if (fWorker.joinable()) fWorker.request_stop();
  fButton.setText(fButtonText);
  if (fDialog) fDialog->unsetCursor();
}

void TDeviceAction::ShowError(const std::string& iText)
{
  Prompter().ShowError(fDialog.data(), ToQString(iText));
}
