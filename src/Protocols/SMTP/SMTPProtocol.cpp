/*
 * Builds the text of one mail and reads the server's side of the SMTP dialogue, with no socket and
 * no shared state. BuildMimeMessage checks the sender and recipients through SplitMailAddresses
 * and MailboxAddress. It writes display names and the subject as encoded words, turns every line
 * end of the body into CR LF and base64-encodes the body; SMTPDataOfMessage then dot-stuffs the
 * result for DATA. On the reply side, TakeSMTPReply cuts whole replies off a receive buffer, and
 * SMTPExtensionsOfReply reads STARTTLS and AUTH from the EHLO reply. ChooseSMTPAuthMechanism and
 * CramMD5Response then serve the login.
 */
#include "Protocols/SMTP/SMTPProtocol.h"

#include "Classes/Text/Base64.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/Utf8.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

std::vector<std::string> SplitMailAddresses(std::string_view iList)
{
  std::vector<std::string> result;
  const auto take = [&result](std::string_view iItem) {
    // A line break is refused, not trimmed away.
    if (iItem.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      throw ESMTPMessageError("Invalid e-mail address (line break)");
    const std::string_view mailbox = TrimBlanks(iItem);
    if (!mailbox.empty()) result.emplace_back(mailbox);
  };
  bool quoted = false;
  int angle = 0;
  size_t begin = 0;
  for (size_t i = 0; i < iList.size(); ++i) {
    const char c = iList[i];
    if (quoted) {
      // Skipping past the end on a trailing backslash just ends the loop.
      if (c == '\\') ++i;  // a quoted pair: the next character is taken as it is
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      ++angle;
    } else if (c == '>') {
      // A stray ">" cannot push the depth below zero, so later commas still split.
      angle = std::max(0, angle - 1);
    } else if (c == ',' && angle == 0) {
      take(iList.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  take(iList.substr(std::min(begin, iList.size())));
  return result;
}

std::string MailboxAddress(std::string_view iMailbox)
{
  // The last angle bracket outside quotes opens the address.
  bool quoted = false;
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < iMailbox.size(); ++i) {
    const char c = iMailbox[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '<') {
      open = i;
    }
  }
  std::string_view written = iMailbox;
  if (open != std::string_view::npos) {
    const size_t close = iMailbox.find('>', open);
    if (close == std::string_view::npos)
      throw ESMTPMessageError(fmt::format("Invalid e-mail address \"{}\" (no closing \">\")", iMailbox));
    written = iMailbox.substr(open + 1, close - open - 1);
  }
  // Spaces and tabs around the address go; any other control character
  // refuses it, at the ends as well as inside.
  const bool hasControl = std::any_of(written.begin(), written.end(), [](char c) {
    return c != '\t' && (static_cast<unsigned char>(c) < 32 || c == 127);
  });
  const std::string address(TrimBlanks(written));
  quoted = false;
  bool valid = !address.empty() && !hasControl;
  for (size_t i = 0; valid && i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (c < 32 || c == 127 || c == '<' || c == '>') valid = false;
    else if (c == '"') quoted = !quoted;
    else if (c == ' ' && !quoted) valid = false;
  }
  if (!valid) throw ESMTPMessageError(fmt::format("Invalid e-mail address \"{}\"", iMailbox));
  return address;
}

std::string EncodeMailbox(std::string_view iMailbox)
{
  const bool plain = std::all_of(iMailbox.begin(), iMailbox.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127;
  });
  // Unlike MailboxAddress, this takes the last "<" even if it stands inside quotes.
  const size_t open = iMailbox.rfind('<');
  if (plain || open == std::string_view::npos) return std::string(iMailbox);
  std::string name(TrimBlanks(iMailbox.substr(0, open)));
  // The quotes go, since the encoded word carries the name without them.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  // A non-ASCII mailbox whose name is blank is left as just "<address>".
  if (name.empty()) return std::string(iMailbox.substr(open));
  return EncodeMailSubject(name) + " " + std::string(iMailbox.substr(open));
}

std::string MailMessageID(std::string_view iGuid, std::string_view iSender)
{
  const size_t at = iSender.find('@');
  std::string_view domain = "UNKNOWN";
  if (at != std::string_view::npos) {
    domain = iSender.substr(at + 1);
    domain = domain.substr(0, domain.find('@'));
  }
  return "<" + std::string(iGuid) + "@" + std::string(domain) + ">";
}

std::string EncodeMailSubject(std::string_view iSubject)
{
  std::string subject(iSubject);
  std::replace_if(subject.begin(), subject.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  const bool plain = std::all_of(subject.begin(), subject.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127;
  });
  // A plain subject longer than 900 bytes is encoded too, which keeps each header line short.
  if (plain && subject.size() <= 900) return subject;
  // Encoded words of at most 45 bytes each (60 base64 characters), cut only
  // between UTF-8 sequences, folded onto continuation lines.
  std::string result;
  for (size_t i = 0; i < subject.size();) {
    size_t end = i;
    while (end < subject.size()) {
      // The step is at least one byte, so the loop always moves on, even on a byte that starts no
      // valid sequence.
      const size_t next = end + std::max<size_t>(1, Utf8SequenceLength(subject, end));
      // A chunk ends before the sequence that would take it past 45 bytes; 100 ASCII bytes give
      // words of 45, 45 and 10 bytes on three lines.
      if (next - i > 45 && end > i) break;
      // A sequence that claims to run past the end is cut at the end.
      end = std::min(next, subject.size());
    }
    if (!result.empty()) result += "\r\n ";
    result += "=?UTF-8?B?" + Base64Encode(std::string_view(subject).substr(i, end - i)) + "?=";
    i = end;
  }
  return result;
}

std::string BuildMimeMessage(const TMimeMail& iMail)
{
  const std::vector<std::string> sender = SplitMailAddresses(iMail.SenderAddress);
  // Two senders are refused; none leaves From, Reply-To and the Message-ID domain without an
  // address.
  if (sender.size() > 1) throw ESMTPMessageError("Invalid sender address");
  const std::string from = sender.empty() ? std::string() : EncodeMailbox(sender[0]);
  const std::string fromAddress = sender.empty() ? std::string() : MailboxAddress(sender[0]);
  const std::vector<std::string> recipients = SplitMailAddresses(iMail.Recipients);
  std::string to;
  for (const std::string& r : recipients) {
    MailboxAddress(r);  // a mailbox without a usable address fails the mail here
    // Recipients are joined by a comma and folded, one per continuation line.
    to += (to.empty() ? "" : ",\r\n ") + EncodeMailbox(r);
  }
  // These two values go into headers unencoded, so a line break in either is refused.
  if (iMail.Date.find_first_of("\r\n") != std::string::npos || iMail.MessageGuid.find_first_of("\r\n") != std::string::npos)
    throw ESMTPMessageError("Invalid header value (line break)");

  std::string body;
  for (size_t i = 0; i < iMail.Body.size(); ++i) {
    const char c = iMail.Body[i];
    // CR, LF, CR LF and LF CR each become one CR LF, so "a\r\r\nb" gives two breaks and "a\n\rb"
    // gives one.
    if (c == '\r') {
      body += "\r\n";
      if (i + 1 < iMail.Body.size() && iMail.Body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      body += "\r\n";
      // LF CR is one break too: the stored form of a line break reads back as it.
      if (i + 1 < iMail.Body.size() && iMail.Body[i + 1] == '\r') ++i;
    } else {
      body += c;
    }
  }
  std::string message = fmt::format(
      "Date: {}\r\nFrom: {}\r\nReply-To: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n\r\n",
      iMail.Date, from, from, to, EncodeMailSubject(iMail.Subject), MailMessageID(iMail.MessageGuid, fromAddress));
  const std::string encoded = Base64Encode(body);
  // The base64 body is cut into lines of 76 characters.
  for (size_t i = 0; i < encoded.size(); i += 76) message += encoded.substr(i, 76) + "\r\n";
  return message;
}

std::string MailDate(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iDayOfWeek,
                     int iUtcOffsetMinutes)
{
  static const char* const cDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const cMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int offset = std::abs(iUtcOffsetMinutes);
  // The weekday wraps (-1 gives "Sat", 7 gives "Sun") and the month is clamped to 1..12; an offset
  // of -90 prints "-0130".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", cDays[((iDayOfWeek % 7) + 7) % 7], iDay,
                     cMonths[std::clamp(iMonth, 1, 12) - 1], iYear, iHour, iMinute, iSecond,
                     iUtcOffsetMinutes < 0 ? '-' : '+', offset / 60, offset % 60);
}

std::vector<std::string> SMTPAuthMechanismsOfLine(std::string_view iLine)
{
  // "250-" or "250 ", then the keyword.
  if (iLine.size() < 8 || !iLine.starts_with("250") || (iLine[3] != '-' && iLine[3] != ' ')) return {};
  std::string rest(iLine.substr(4));
  std::transform(rest.begin(), rest.end(), rest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (!rest.starts_with("AUTH") || (rest[4] != ' ' && rest[4] != '=')) return {};
  std::vector<std::string> mechanisms;
  // Position 5 follows "AUTH " or "AUTH="; runs of blanks give no empty items, so "250-AUTH LOGIN
  // PLAIN" yields LOGIN and PLAIN.
  size_t at = 5;
  while (at < rest.size()) {
    const size_t end = std::min(rest.find_first_of(" \t\r\n", at), rest.size());
    if (end > at) mechanisms.push_back(rest.substr(at, end - at));
    at = end + 1;
  }
  return mechanisms;
}

TSMTPExtensions SMTPExtensionsOfReply(const TSMTPReply& iReply)
{
  TSMTPExtensions extensions;
  // A refused EHLO offers neither login nor STARTTLS.
  if (iReply.Code / 100 != 2) return extensions;
  for (const std::string& line : iReply.Lines) {
    // Lines hold texts without their codes, so a code is put back for the line parser; a later
    // AUTH line replaces an earlier one.
    if (std::vector<std::string> offered = SMTPAuthMechanismsOfLine("250 " + line); !offered.empty())
      extensions.Mechanisms = std::move(offered);
    // Only the first word counts, compared in upper case.
    std::string keyword = line.substr(0, line.find(' '));
    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (keyword == "STARTTLS") extensions.StartTls = true;
  }
  return extensions;
}

std::string ChooseSMTPAuthMechanism(const std::vector<std::string>& iOffered)
{
  // The order CRAM-SHA1, CRAM-MD5, SKEY, OTP, ANONYMOUS, EXTERNAL, LOGIN,
  // PLAIN without the mechanisms the library lacks or that would not use the
  // password.
  static const char* const cOrder[] = {"CRAM-MD5", "LOGIN", "PLAIN"};
  // The match is exact; offered names come upper-cased from SMTPAuthMechanismsOfLine.
  for (const char* mechanism : cOrder)
    if (std::find(iOffered.begin(), iOffered.end(), mechanism) != iOffered.end()) return mechanism;
  return {};
}

std::string CramMD5Response(std::string_view iUser, std::string_view iPassword, std::string_view iChallenge)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The password is the HMAC key and the challenge the message; MD5 gives 16 bytes, 32 hex digits.
  if (!HMAC(EVP_md5(), iPassword.data(), static_cast<int>(iPassword.size()),
            reinterpret_cast<const unsigned char*>(iChallenge.data()), iChallenge.size(), digest, &size))
    throw ESMTPMessageError("CRAM-MD5 digest failed");
  std::string response(iUser);
  response += ' ';
  for (unsigned int i = 0; i < size; ++i) response += fmt::format("{:02x}", digest[i]);
  return response;
}

std::optional<TSMTPReply> TakeSMTPReply(std::string& ioBuffer)
{
  // Lines are read from start without touching the buffer until a final line is found, so an
  // incomplete reply leaves the buffer whole.
  size_t start = 0;
  std::vector<std::string> texts;
  while (true) {
    const size_t end = ioBuffer.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    std::string_view line = std::string_view(ioBuffer).substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool digits = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3,
                                                         [](unsigned char c) { return std::isdigit(c); });
    // Three digits, then "-", a blank, or the line's end.
    if (!digits || (line.size() > 3 && line[3] != '-' && line[3] != ' '))
      throw ESMTPMessageError("Malformed SMTP reply");
    texts.emplace_back(line.size() > 4 ? line.substr(4) : "");
    // "250" alone or "250 text" ends the reply; "250-" lines continue it.
    if (line.size() == 3 || line[3] == ' ') {
      // "250-a\r\n250 b\r\n" gives Code 250, Text "b" and Lines {"a", "b"}.
      TSMTPReply reply{std::stoi(std::string(line.substr(0, 3))), texts.back(), std::move(texts)};
      // Only this reply's bytes go; what follows stays for the next call.
      ioBuffer.erase(0, end + 1);
      return reply;
    }
    start = end + 1;
  }
}

std::string SMTPDataOfMessage(std::string_view iMessage)
{
  std::string data;
  data.reserve(iMessage.size() + 8);
  // The message's first line counts too, so a leading "." is doubled.
  bool lineStart = true;
  for (char c : iMessage) {
    if (lineStart && c == '.') data += '.';
    data += c;
    lineStart = c == '\n';
  }
  // A last line without its end gets CR LF before the closing "."; "a\r\n.b" becomes
  // "a\r\n..b\r\n.\r\n".
  if (!lineStart) data += "\r\n";
  return data += ".\r\n";
}
