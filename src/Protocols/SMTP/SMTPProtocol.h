#pragma once
// The e-mail an "SMTP" connection sends, with no socket and no thread: a
// plain-text UTF-8 message in MIME form (CR LF line ends) and the recipient
// list. No text that reaches a header can end it or start another one: a
// CR or LF in the subject becomes a blank, and an address holding CR, LF or
// NUL is refused.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class ESMTPMessageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TMimeMail {
  std::string SenderAddress;  // From, Reply-To and the envelope sender
  std::string Recipients;     // one address or a comma-separated list
  std::string Subject;
  std::string Body;           // any line ends
  std::string Date;           // the "Date" header's value (RFC 5322 form)
  std::string MessageGuid;    // lower-case GUID without braces
};

// The mailboxes of a comma-separated list, trimmed, empty items left out. A
// mailbox may carry a display name: "Doe, John" <j@example.org>; the list is
// split only at commas outside double quotes and angle brackets. Raises
// ESMTPMessageError for a mailbox holding CR, LF or NUL.
std::vector<std::string> SplitMailAddresses(std::string_view iList);

// The bare address of one mailbox, for the envelope: what stands in its
// angle brackets (outside quotes), or the whole mailbox when it has none.
// Raises ESMTPMessageError when there is no address or it holds a blank
// outside quotes, an angle bracket or a control character.
std::string MailboxAddress(std::string_view iMailbox);

// A mailbox as a header writes it: as given when it is printable ASCII;
// otherwise its display name as an RFC 2047 encoded word before the address.
std::string EncodeMailbox(std::string_view iMailbox);

// "<" + iGuid + "@" + the part of iSender (a bare address) after its first
// "@" (up to a second "@"), or "UNKNOWN" when it has none, + ">".
std::string MailMessageID(std::string_view iGuid, std::string_view iSender);

// The header value of a subject: printable ASCII as it is, otherwise one or
// more RFC 2047 encoded words (UTF-8, base64); CR and LF become blanks.
std::string EncodeMailSubject(std::string_view iSubject);

// The whole message: Date, From, Reply-To, To, Subject, Message-ID,
// MIME-Version, Content-Type "text/plain; charset=UTF-8" and a base64 body
// (so no body line can be taken for the end of the data). Raises
// ESMTPMessageError for a bad address.
std::string BuildMimeMessage(const TMimeMail& iMail);

// The RFC 5322 date of a moment given as local time and its offset from UTC
// in minutes, e.g. "Mon, 14 Dec 2026 09:05:03 +0100".
std::string MailDate(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iDayOfWeek,
                     int iUtcOffsetMinutes);

// The SASL mechanisms an EHLO reply line offers ("250-AUTH LOGIN PLAIN", or
// the old form "250 AUTH=LOGIN PLAIN"), in upper case; none for any other line.
std::vector<std::string> SMTPAuthMechanismsOfLine(std::string_view iLine);

// One reply of an SMTP server: its code, the text of its last line, and the
// texts of all its lines (an EHLO reply's extensions).
struct TSMTPReply {
  int Code = 0;
  std::string Text;
  std::vector<std::string> Lines;
};

// What an EHLO reply offers: the login mechanisms (of its last AUTH line) and
// whether it may be asked to switch to TLS.
struct TSMTPExtensions {
  std::vector<std::string> Mechanisms;
  bool StartTls = false;
};
TSMTPExtensions SMTPExtensionsOfReply(const TSMTPReply& iReply);

// The mechanism to log in with: of CRAM-SHA1, CRAM-MD5, SKEY, OTP, ANONYMOUS,
// EXTERNAL, LOGIN and PLAIN, in this order, the first the server offers among
// those the sender can use with a user and password (CRAM-MD5, LOGIN, PLAIN:
// ANONYMOUS and EXTERNAL would not prove them); empty when there is none.
std::string ChooseSMTPAuthMechanism(const std::vector<std::string>& iOffered);

// The answer to a CRAM-MD5 challenge (the decoded bytes): the user, a blank
// and the HMAC-MD5 of the challenge keyed with the password, in lower-case hex
// (to be sent in base64).
std::string CramMD5Response(std::string_view iUser, std::string_view iPassword, std::string_view iChallenge);

// Takes the first whole reply (all its "ddd-" lines and the closing "ddd "
// line, CR LF or LF ended) off the front of ioBuffer; nothing while it is
// incomplete. Raises ESMTPMessageError for a line that starts with no code.
std::optional<TSMTPReply> TakeSMTPReply(std::string& ioBuffer);

// The DATA of a message whose lines end in CR LF: every line that starts
// with "." gets a second one, and the closing "." line follows.
std::string SMTPDataOfMessage(std::string_view iMessage);
