// Reads arbitrary bytes as a Barionet device's TCP stream: the line framing
// the connection uses, then the line handler and the "iolist" reply reader on
// every line. The first byte picks the I/O counts, the second the chunk size.
// A line reports at most four values, the first on "raw/<address>"; a
// notification that parses reads back from its command form.
#include "Protocols/Barionet/BarionetProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  TBarionetIOList list;
  for (int i = 0; i < cBarionetIOTypeCount; ++i) list.Counts[i] = (data[0] >> i) & 1 ? 600 : 0;
  const size_t chunk = 1 + data[1] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  TLineFraming framing(BarionetLineFramingOptions());
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < stream.size(); pos += chunk) {
    try {
      framing.Feed(stream.substr(pos, chunk), lines);
    } catch (const EFramingError&) {
      break;  // an overlong line: the connection drops the link
    }
  }
  for (const std::string& line : lines) {
    const std::vector<TBarionetReport> reports = BarionetLineReports(line, list);
    if (reports.size() > 4) std::abort();
    if (!reports.empty() && !reports[0].Parameter.starts_with("raw/")) std::abort();
    if (const auto change = ParseBarionetStateChange(line)) {
      const std::string command = BarionetSetIOCommand(change->Address, change->Value);
      const auto again = ParseBarionetStateChange("statechange" + command.substr(5));
      if (!again || *again != *change) std::abort();
    }
    (void)ParseBarionetIOListReply(line);
  }
  return 0;
}
