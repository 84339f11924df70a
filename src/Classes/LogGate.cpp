/*
 * Publishes each distinct log message (origin, level and text) once per window and then reports
 * how often it recurred. TLogGate keys each message by origin, level and text, keeps entries in a
 * list ordered oldest first, and indexes them by key. Pass cuts the text, retires expired entries,
 * and then either counts a repeat or records and publishes the message. TInstalledLogGate runs
 * Pass in the bus's publish filter for log messages and flushes on a periodic task. TLogBurst
 * limits lines per window.
 */
#include "Classes/LogGate.h"

#include "Classes/SimpleMQBus.h"
#include "Classes/PeriodicTask.h"
#include "Classes/Text/NumberText.h"
#include "Classes/Text/Utf8.h"

#include <algorithm>

TLogGate::TLogGate(TLogGateOptions iOptions, TClock iClock)
    : fOptions(iOptions), fClock(iClock ? std::move(iClock) : TClock(&std::chrono::steady_clock::now))
{
}

std::string TLogGate::CutText(std::string iText, size_t iMaxBytes)
{
  return CutLogText(std::move(iText), iMaxBytes);
}

void TLogGate::Retire(std::list<TEntry>::iterator iEntry, std::vector<TLogMessage>& ioOut)
{
  // An entry seen only once is retired without any output; the summary repeats the first
  // occurrence's level, origin and text.
  if (iEntry->Repeats > 0) {
    TLogMessage summary = TLogMessage::Create(iEntry->First.Level, iEntry->First.Origin,
                                              iEntry->First.Text + " (repeated " + GroupedCount(iEntry->Repeats) +
                                                  (iEntry->Repeats == 1 ? " time)" : " times)"));
    ioOut.push_back(std::move(summary));
  }
  // The index key views this entry's Key string, so it is erased before the list node that owns
  // that string.
  fIndex.erase(iEntry->Key);
  fEntries.erase(iEntry);
}

void TLogGate::Expire(std::chrono::steady_clock::time_point iNow, bool iAll, std::vector<TLogMessage>& ioOut)
{
  // Entries are appended in call order, so retiring stops at the first one still inside its
  // window.
  while (!fEntries.empty() && (iAll || iNow - fEntries.front().Since >= fOptions.RepeatWindow))
    Retire(fEntries.begin(), ioOut);
}

void TLogGate::Pass(TLogMessage iMessage, std::vector<TLogMessage>& ioOut)
{
  iMessage.Text = CutText(std::move(iMessage.Text), fOptions.MaxTextBytes);
  // With a zero or negative window, messages are only cut, never tracked.
  if (fOptions.RepeatWindow <= std::chrono::milliseconds(0)) {
    ioOut.push_back(std::move(iMessage));
    return;
  }
  // The key joins origin, level number and text with NUL separators, so origin "a" with text "b"
  // cannot collide with origin "ab".
  std::string key;
  key.reserve(iMessage.Origin.size() + iMessage.Text.size() + 4);
  key += iMessage.Origin;
  key += '\0';
  key += std::to_string(static_cast<int>(iMessage.Level));
  key += '\0';
  key += iMessage.Text;

  const auto now = fClock();
  std::lock_guard lock(fLock);
  Expire(now, false, ioOut);
  // A match counts even when other messages came in between, since lookup is by key and not by the
  // origin's last message.
  if (auto it = fIndex.find(key); it != fIndex.end()) {
    ++it->second->Repeats;
    return;
  }
  // At capacity the oldest entry is retired first; MaxTracked 0 acts as 1.
  if (fEntries.size() >= std::max<size_t>(fOptions.MaxTracked, 1)) Retire(fEntries.begin(), ioOut);
  TLogMessage first = iMessage;
  first.Data = nullptr;  // only the text is repeated in the summary
  fEntries.push_back(TEntry{std::move(key), std::move(first), now, 0});
  auto entry = std::prev(fEntries.end());
  fIndex.emplace(entry->Key, entry);
  ioOut.push_back(std::move(iMessage));
}

void TLogGate::Flush(std::vector<TLogMessage>& ioOut, bool iAll)
{
  const auto now = fClock();
  std::lock_guard lock(fLock);
  Expire(now, iAll, ioOut);
}

TLogBurst::TLogBurst(std::chrono::milliseconds iWindow, size_t iLines)
    : fWindow(iWindow), fLines(std::max<size_t>(iLines, 1))
{
}

bool TLogBurst::Admit(size_t& oLeftOut)
{
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(fLock);
  if (!fAny || now - fWindowStart >= fWindow) {
    fAny = true;
    fWindowStart = now;
    fInWindow = 0;
  }
  if (fInWindow >= fLines) {
    ++fLeftOut;
    return false;
  }
  ++fInWindow;
  oLeftOut = fLeftOut;
  fLeftOut = 0;
  return true;
}

std::string TLogBurst::WithLeftOut(std::string iText, size_t iLeftOut)
{
  if (iLeftOut > 0) iText += " (" + std::to_string(iLeftOut) + " more not logged)";
  return iText;
}

TInstalledLogGate::TInstalledLogGate(TSimpleMQBus& iBus, std::shared_ptr<TLogGate> iGate,
                                     std::chrono::milliseconds iFlushInterval)
    : fBus(iBus), fGate(std::move(iGate))
{
  fBus.SetPublishFilter(std::type_index(typeid(TSimpleMQPayload<TLogMessage>)),
                        [gate = fGate](const ISimpleMQMessage& iMessage, std::vector<ISimpleMQMessage>& ioDeliver) {
                          const auto& log = static_cast<const TSimpleMQPayload<TLogMessage>&>(*iMessage->Payload());
                          std::vector<TLogMessage> out;
                          gate->Pass(log.fData, out);
                          for (TLogMessage& message : out)
                            ioDeliver.push_back(std::make_shared<const TSimpleMQDataMessage<TLogMessage>>(
                                iMessage->GetSender(), iMessage->GetReceiver(), std::move(message)));
                        });
  const auto interval = static_cast<uint32_t>(std::clamp<int64_t>(iFlushInterval.count(), 1, UINT32_MAX));
  // The timer captures this, so the destructor stops it before the final flush.
  fTimer = SchedulePeriodic(interval, [this] { PublishSummaries(false); }, "LogGate");
}

TInstalledLogGate::~TInstalledLogGate()
{
  fTimer.reset();
  PublishSummaries(true);
}

void TInstalledLogGate::PublishSummaries(bool iAll)
{
  std::vector<TLogMessage> out;
  // iAll on destruction retires every entry, so counts still open are published too.
  fGate->Flush(out, iAll);
  for (TLogMessage& message : out)
    fBus.PublishUnfiltered(std::make_shared<const TSimpleMQDataMessage<TLogMessage>>(TSimpleMQGuid{}, TSimpleMQGuid{},
                                                                                     std::move(message)));
}
