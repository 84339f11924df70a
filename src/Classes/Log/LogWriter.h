#pragma once
// Writes every log message on the bus into a file per day: one compact,
// pure-ASCII JSON object per line, CR LF ended, in "<folder>/yyyy-mm-dd.log"
// named by the message's own date (not the time of writing).
//
// Each line is appended with a single write() to a file opened with O_APPEND
// for that message and closed again, so nothing stays open between messages,
// other programs may read (or delete) the files at any time, and two writers
// on the same folder never interleave their lines.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Bus/SimpleMQReceiver.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

class TLogWriter {
public:
  // write(2) or a stand-in (tests make it fail).
  using TWriteFunction = std::function<ssize_t(int iFd, const void* iData, size_t iSize)>;
  // Where the failure and recovery reports go besides the bus.
  using TReportSink = std::function<void(const std::string& iText)>;

  // iFolder gets a trailing "/" when it has none; it is not created here.
  // Empty functions: write(2) and standard error.
  TLogWriter(TSimpleMQBus& iMessageBus, std::string iFolder, TWriteFunction iWrite = {}, TReportSink iReport = {});
  // Leaves the bus after the line being written; messages not yet written are dropped.
  ~TLogWriter();

  TLogWriter(const TLogWriter&) = delete;
  TLogWriter& operator=(const TLogWriter&) = delete;

  // Appends the message's line to the file of its day. Throws
  // std::system_error when the file cannot be opened or written (the bus
  // handler drops it: that message is lost, the next one tries again).
  void WriteLogMessage(const TLogMessage& iMessage);

  // The full name of the file a message stamped iTimestamp goes to.
  std::string LogFileName(TDateTime iTimestamp) const;
  // The line written for iMessage, CR LF included.
  static std::string LogLine(const TLogMessage& iMessage);

  const std::string& Folder() const { return fFolder; }
  // The writer's own bus endpoint (lines are written in its lane, one at a time).
  TSimpleMQThreadReceiver& Receiver() { return *fReceiver; }

private:
  void AppendLine(const std::string& iFileName, const std::string& iLine) const;
  void Report(TLogLevel iLevel, const std::string& iText);

  std::string fFolder;
  TWriteFunction fWrite;
  TReportSink fReport;
  // Set from the first failed line to the next written one; lines lost meanwhile.
  std::atomic<bool> fFailing{false};
  std::atomic<int64_t> fLostLines{0};
  std::unique_ptr<TSimpleMQThreadReceiver> fReceiver;
};
