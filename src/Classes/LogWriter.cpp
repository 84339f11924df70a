#include "Classes/LogWriter.h"

#include <cerrno>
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

TLogWriter::TLogWriter(TSimpleMQBus& iMessageBus, std::string iFolder) : fFolder(std::move(iFolder))
{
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

void TLogWriter::WriteLogMessage(const TLogMessage& iMessage) const
{
  const std::string fileName = LogFileName(iMessage.Timestamp);
  const std::string line = LogLine(iMessage);

  TFileDescriptor file(::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (file.Get() < 0)
    ThrowFileError("Cannot open log file", fileName);
  // One write() for the whole line: with O_APPEND the kernel places it at the
  // end in one piece, so another process appending to the same file cannot
  // split it. Only a short write (disk full, signal) needs a second call.
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t count = ::write(file.Get(), line.data() + written, line.size() - written);
    if (count < 0) {
      if (errno == EINTR)
        continue;
      ThrowFileError("Cannot write log file", fileName);
    }
    written += static_cast<size_t>(count);
  }
  // Nothing is buffered in the process; the line is in the file once written.
  if (!file.Close())
    ThrowFileError("Cannot close log file", fileName);
}
