// Reads arbitrary bytes as an SMTP server's EHLO reply: every line through the
// reader of its AUTH mechanisms, then the choice among all offered. A chosen
// mechanism is one the server offered and one the sender can use. Then the
// same bytes as a stream of replies: each taken reply shortens it and is read
// as an EHLO answer (its extensions).
#include "Protocols/SMTP/SMTPProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> offered;
  for (size_t pos = 0; pos <= reply.size();) {
    const size_t end = std::min(reply.find('\n', pos), reply.size());
    for (std::string& mechanism : SMTPAuthMechanismsOfLine(reply.substr(pos, end - pos)))
      offered.push_back(std::move(mechanism));
    pos = end + 1;
  }
  const std::string chosen = ChooseSMTPAuthMechanism(offered);
  if (!chosen.empty()) {
    if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) std::abort();
    if (chosen != "CRAM-MD5" && chosen != "LOGIN" && chosen != "PLAIN") std::abort();
  }
  std::string stream(reply);
  try {
    while (true) {
      const size_t before = stream.size();
      const std::optional<TSMTPReply> taken = TakeSMTPReply(stream);
      if (!taken) break;
      if (stream.size() >= before || taken->Code < 0 || taken->Code > 999) std::abort();
      (void)SMTPExtensionsOfReply(*taken);  // each taken reply read as an EHLO answer
    }
  } catch (const ESMTPMessageError&) {
  }
  return 0;
}
