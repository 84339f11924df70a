#include "Classes/Program/HeadlessMain.h"

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Program/ProgramGuards.h"
#include "Classes/Bus/SimpleMQReceiver.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>

THeadlessMainApp::THeadlessMainApp(TEngineOptions iOptions, bool iVerbose, TLineSink iSink)
    : fVerbosity(iVerbose ? 1 : 0), fSink(std::move(iSink))
{
  fEngine = std::make_unique<TEngine>(std::move(iOptions));
  fMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(fEngine->MessageBus());
  EnableDrainWaits(*fMessageReceiver);
  fMessageReceiver->SubscribeData<TLogMessage>(
      [this](TSimpleMQReceiver&, const TLogMessage& iMessage) { PrintLogMessage(iMessage); });
  fMessageReceiver->SubscribeData<TConnectionSubStateMessage>([](TSimpleMQReceiver&, const TConnectionSubStateMessage&) {});
  if (fVerbosity > 0)
    fMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
        [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) { PrintParameterChange(iMessage); });
}

THeadlessMainApp::~THeadlessMainApp()
{
  // Print what is still on its way ("Application closing", the stops).
  WaitReceiverDrained(fEngine->MessageBus(), *fMessageReceiver, std::chrono::seconds(2));
  fMessageReceiver.reset();
  fEngine.reset();
}

namespace {

// Device texts may carry control characters that would move the cursor or
// break the line: tabs and line breaks become blanks (so words stay apart),
// the others go. Done per field, before padding, so the columns stay put.
std::string ConsoleText(std::string iText)
{
  std::erase_if(iText, [](char c) { return (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n') || c == 127; });
  std::replace_if(iText.begin(), iText.end(), [](char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
  return iText;
}

}  // namespace

std::string THeadlessMainApp::FormatLogLine(const TLogMessage& iMessage)
{
  const TDateTimeFields t = DecodeDateTime(iMessage.Timestamp);
  const std::string stamp =
      fmt::sprintf("%.04d-%.02d-%.02d %.02d:%.02d:%.02d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  return fmt::sprintf("%s  %-16s %-24s %s", stamp, TEnum<TLogLevel>::ToCaption(iMessage.Level),
                      ConsoleText(iMessage.Origin), ConsoleText(iMessage.Text));
}

void THeadlessMainApp::PrintLogMessage(const TLogMessage& iMessage)
{
  const std::string line = FormatLogLine(iMessage);
  if (fSink) {
    fSink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void THeadlessMainApp::PrintParameterChange(const TParameterStateChangeMessage& iMessage)
{
  PrintLogMessage(TLogMessage::Create(
      llDebug, iMessage.Connection, fmt::sprintf("%s -> %s", iMessage.Parameter, iMessage.State.CurrentValue.ToString())));
}

void THeadlessMainApp::Run(const std::function<bool()>& iWaitForStop, const std::function<void()>& iAlive)
{
  fEngine->Initialize();
  try {
    fEngine->StartEnabledConnections();
    while (!iWaitForStop()) {
      if (iAlive)
        iAlive();
    }
  } catch (...) {
    fEngine->Finalize();
    throw;
  }
  fEngine->Finalize();
}

int RunHeadlessMain(TEngineOptions iOptions, bool iVerbose, std::chrono::milliseconds iFreezeTimeout)
{
  // Blocked in this thread before any other thread exists, so every thread
  // inherits the mask and the signals are only taken by sigtimedwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TFreezeWatchdog watchdog(iFreezeTimeout);
  THeadlessMainApp app(std::move(iOptions), iVerbose);
  app.Run(
      [&] {
        const timespec second{1, 0};
        return sigtimedwait(&stopSignals, nullptr, &second) > 0;
      },
      [&] { watchdog.Alive(); });
  return 0;
}
