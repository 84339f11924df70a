#include "Classes/Log/LogWriter.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/printf.h>

namespace {

[[noreturn]] void ThrowFileError(const std::string& iWhat, const std::string& iFileName)
{
  throw std::system_error(errno, std::generic_category(), iWhat + " \"" + iFileName + "\"");
}

// Closes the descriptor on every way out.
class TFileDescriptor {
public:
  explicit TFileDescriptor(int iFd) : fFd(iFd) {}
  ~TFileDescriptor()
  {
    if (fFd >= 0)
      ::close(fFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return fFd; }
  // Closes now and reports whether that went well.
  bool Close()
  {
    const int fd = fFd;
    fFd = -1;
    return ::close(fd) == 0;
  }

private:
  int fFd;
};

}  // namespace

TLogWriter::TLogWriter(TSimpleMQBus& iMessageBus, std::string iFolder, TWriteFunction iWrite, TReportSink iReport)
    : fFolder(std::move(iFolder)), fWrite(std::move(iWrite)), fReport(std::move(iReport))
{
  if (!fWrite)
    fWrite = [](int iFd, const void* iData, size_t iSize) { return ::write(iFd, iData, iSize); };
  if (!fReport)
    fReport = [](const std::string& iText) { std::fprintf(stderr, "%s\n", iText.c_str()); };
  if (fFolder.empty() || fFolder.back() != '/')
    fFolder += '/';
  fReceiver = std::make_unique<TSimpleMQThreadReceiver>(iMessageBus);
  fReceiver->SubscribeData<TLogMessage>(
      [this](TSimpleMQReceiver&, const TLogMessage& iMessage) { WriteLogMessage(iMessage); });
}

TLogWriter::~TLogWriter()
{
  fReceiver.reset();
}

std::string TLogWriter::LogFileName(TDateTime iTimestamp) const
{
  const TDateTimeFields fields = DecodeDateTime(iTimestamp);
  return fFolder + fmt::sprintf("%.04d-%.02d-%.02d.log", fields.Year, fields.Month, fields.Day);
}

std::string TLogWriter::LogLine(const TLogMessage& iMessage)
{
  std::string line = iMessage.ToPersistentObject()->AsJSon(false, true);
  line += "\r\n";
  return line;
}

void TLogWriter::WriteLogMessage(const TLogMessage& iMessage)
{
  const std::string fileName = LogFileName(iMessage.Timestamp);
  try {
    AppendLine(fileName, LogLine(iMessage));
  } catch (const std::exception& e) {
    ++fLostLines;
    if (!fFailing.exchange(true))
      Report(llError, fmt::sprintf("%s; log lines are lost until the log can be written again", e.what()));
    throw;
  }
  if (fFailing.exchange(false))
    Report(llWarning, fmt::sprintf("The log file \"%s\" can be written again; %d log lines were lost", fileName,
                                   fLostLines.exchange(0)));
}

void TLogWriter::Report(TLogLevel iLevel, const std::string& iText)
{
  try {
    fReport(iText);
  } catch (...) {
  }
  // Reported on the bus too, so the GUI log shows it. The writer gets the
  // message as well: while the log fails it is one more lost line, and it
  // is never reported again.
  if (fReceiver)
    fReceiver->PublishData(TLogMessage::Create(iLevel, std::string(), iText));
}

void TLogWriter::AppendLine(const std::string& iFileName, const std::string& iLine) const
{
  TFileDescriptor file(::open(iFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.Get() < 0)
    ThrowFileError("Cannot open log file", iFileName);
  // One write() for the whole line: with O_APPEND the kernel places it at the
  // end in one piece, so another process appending to the same file cannot
  // split it. Only a short write (disk full, signal) needs a second call.
  const off_t start = ::lseek(file.Get(), 0, SEEK_END);
  size_t written = 0;
  while (written < iLine.size()) {
    const ssize_t count = fWrite(file.Get(), iLine.data() + written, iLine.size() - written);
    if (count < 0 && errno == EINTR)
      continue;
    if (count <= 0) {
      const int error = count < 0 ? errno : ENOSPC;
      // A line is written whole or not at all: cut off the part that made it,
      // unless someone else appended after it meanwhile.
      if (written > 0 && start >= 0 && ::lseek(file.Get(), 0, SEEK_END) == start + static_cast<off_t>(written))
        (void)::ftruncate(file.Get(), start);
      errno = error;
      ThrowFileError("Cannot write log file", iFileName);
    }
    written += static_cast<size_t>(count);
  }
  // Nothing is buffered in the process; the line is in the file once written.
  if (!file.Close())
    ThrowFileError("Cannot close log file", iFileName);
}
