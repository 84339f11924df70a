// Reads one line of a log file back into a log message, as the log archive
// does: a torn or foreign line is refused with an exception, never a crash;
// a message read back writes out as one pure-ASCII line again.
#include "Classes/Log/LogWriter.h"
#include "Classes/Storage/PersistentStorage.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  TLogMessage message;
  try {
    message = TLogMessage::FromPersistentObject(ParsePersistentStorage(fuzzinput::Text(data, size))->AsObject());
  } catch (const std::exception&) {
    return 0;
  }
  const std::string line = TLogWriter::LogLine(message);
  if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) std::abort();
  for (size_t i = 0; i + 2 < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80 || c == '\r' || c == '\n') std::abort();
  }
  return 0;
}
