// The e-mail message an SMTP connection sends: header values that cannot be
// broken by the texts in them, the encoded subject, the Message-ID and the
// body with CR LF line ends.

#include "Protocols/SMTP/SMTPProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

std::string DecodeBase64(std::string_view iText)
{
  static const std::string cDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  uint32_t block = 0;
  int bits = 0;
  for (const char c : iText) {
    const size_t v = cDigits.find(c);
    if (v == std::string::npos) continue;  // line ends and padding
    block = (block << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((block >> bits) & 0xFF);
    }
  }
  return result;
}

// The header block (before the empty line) as its lines.
std::vector<std::string> HeaderLines(const std::string& iMessage)
{
  std::vector<std::string> lines;
  const std::string head = iMessage.substr(0, iMessage.find("\r\n\r\n") + 2);
  for (size_t begin = 0, end; (end = head.find("\r\n", begin)) != std::string::npos; begin = end + 2)
    lines.push_back(head.substr(begin, end - begin));
  return lines;
}

TMimeMail Mail()
{
  TMimeMail mail;
  mail.SenderAddress = "studio@example.org";
  mail.Recipients = "a@example.org, b@example.org";
  mail.Subject = "Level";
  mail.Body = "one\ntwo\r\n\r\nthree\r";
  mail.Date = "Mon, 14 Dec 2026 09:05:03 +0100";
  mail.MessageGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  return mail;
}

}  // namespace

TEST(SMTPMessage, HeadersAndBody)
{
  const std::string message = BuildMimeMessage(Mail());
  EXPECT_EQ(HeaderLines(message), (std::vector<std::string>{
                                      "Date: Mon, 14 Dec 2026 09:05:03 +0100",
                                      "From: studio@example.org",
                                      "Reply-To: studio@example.org",
                                      "To: a@example.org,",
                                      " b@example.org",
                                      "Subject: Level",
                                      "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@example.org>",
                                      "MIME-Version: 1.0",
                                      "Content-Type: text/plain; charset=UTF-8",
                                      "Content-Transfer-Encoding: base64",
                                  }));
  EXPECT_EQ(DecodeBase64(message.substr(message.find("\r\n\r\n") + 4)), "one\r\ntwo\r\n\r\nthree\r\n");
  for (const std::string& line : HeaderLines(message)) EXPECT_LE(line.size(), 78u) << line;
}

// No text from a write can add or end a header line.
TEST(SMTPMessage, LineBreaksNeverReachAHeader)
{
  TMimeMail mail = Mail();
  mail.Subject = "x\r\nBcc: victim@example.org\nX: y";
  const std::string message = BuildMimeMessage(mail);
  for (const std::string& line : HeaderLines(message)) {
    EXPECT_FALSE(line.starts_with("Bcc")) << line;
    EXPECT_FALSE(line.starts_with("X:")) << line;
  }
  EXPECT_NE(message.find("Subject: x  Bcc: victim@example.org X: y\r\n"), std::string::npos);

  for (const std::string& recipients :
       {std::string("a@example.org\r\nBcc: v@example.org"), std::string("b@x, a@example.org\n"), std::string("a@x\0b", 5)}) {
    mail = Mail();
    mail.Recipients = recipients;
    EXPECT_THROW(BuildMimeMessage(mail), ESMTPMessageError) << recipients;
  }
  mail = Mail();
  mail.SenderAddress = "s@example.org\r\nBcc: v@example.org";
  EXPECT_THROW(BuildMimeMessage(mail), ESMTPMessageError);
}

TEST(SMTPMessage, SubjectsAddressesAndMessageIDs)
{
  const struct {
    const char* Subject;
    const char* Header;
  } subjects[] = {
      {"", ""},
      {"On air: $VALUE", "On air: $VALUE"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "=?UTF-8?B?R3LDvMOfZQ==?="},
      {"tab\there", "=?UTF-8?B?dGFiCWhlcmU=?="},
  };
  for (const auto& s : subjects) EXPECT_EQ(EncodeMailSubject(s.Subject), s.Header) << s.Subject;

  // A long non-ASCII subject: words cut between characters, folded lines.
  std::string longSubject;
  for (int i = 0; i < 40; ++i) longSubject += "\xE2\x82\xAC";  // euro signs
  const std::string encoded = EncodeMailSubject(longSubject);
  std::string decoded;
  size_t begin = 0;
  for (size_t end; (end = encoded.find("?=", begin)) != std::string::npos; begin = end + 2) {
    const size_t start = encoded.find("=?UTF-8?B?", begin) + 10;
    const std::string word = DecodeBase64(encoded.substr(start, end - start));
    EXPECT_EQ(word.size() % 3, 0u);
    decoded += word;
  }
  EXPECT_EQ(decoded, longSubject);
  EXPECT_NE(encoded.find("\r\n "), std::string::npos);

  EXPECT_EQ(SplitMailAddresses(" a@x ,, b@y,"), (std::vector<std::string>{"a@x", "b@y"}));
  EXPECT_EQ(SplitMailAddresses(""), (std::vector<std::string>{}));
  EXPECT_EQ(MailMessageID("g", "studio"), "<g@UNKNOWN>");
  EXPECT_EQ(MailMessageID("g", "a@b@c"), "<g@b>");
  EXPECT_EQ(MailDate(2026, 12, 14, 9, 5, 3, 1, 60), "Mon, 14 Dec 2026 09:05:03 +0100");
  EXPECT_EQ(MailDate(2026, 1, 4, 23, 0, 0, 0, -330), "Sun, 04 Jan 2026 23:00:00 -0530");
}

// A recipient list splits at commas outside quotes and angle brackets; the
// envelope takes the bare address, the header keeps the display name.
TEST(SMTPMessage, MailboxesWithDisplayNames)
{
  const struct {
    const char* List;
    std::vector<std::string> Mailboxes;
    std::vector<std::string> Addresses;
  } lists[] = {
      {R"("Studio Desk" <desk@example.org>, "Doe, John" <j@example.org>)",
       {R"("Studio Desk" <desk@example.org>)", R"("Doe, John" <j@example.org>)"},
       {"desk@example.org", "j@example.org"}},
      {"a@x, Desk <d@x>,<b@y>", {"a@x", "Desk <d@x>", "<b@y>"}, {"a@x", "d@x", "b@y"}},
      {R"("a \" <, b" <q@x>)", {R"("a \" <, b" <q@x>)"}, {"q@x"}},
      {R"("Desk <list>" <d@x>, e@x)", {R"("Desk <list>" <d@x>)", "e@x"}, {"d@x", "e@x"}},
      {R"("john doe"@x)", {R"("john doe"@x)"}, {R"("john doe"@x)"}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.List);
    const std::vector<std::string> mailboxes = SplitMailAddresses(l.List);
    EXPECT_EQ(mailboxes, l.Mailboxes);
    std::vector<std::string> addresses;
    for (const std::string& m : mailboxes) addresses.push_back(MailboxAddress(m));
    EXPECT_EQ(addresses, l.Addresses);
  }
  for (const char* bad : {"Desk <d@x", "Desk <>", "two words@x", "Desk <d\t@x>"})
    EXPECT_THROW(MailboxAddress(bad), ESMTPMessageError) << bad;

  TMimeMail mail = Mail();
  mail.SenderAddress = "Studio <studio@example.org>";
  mail.Recipients = R"("Doe, John" <j@example.org>, M)" "\xC3\xBC" R"(ller <m@example.org>)";
  const std::vector<std::string> headers = HeaderLines(BuildMimeMessage(mail));
  EXPECT_NE(std::find(headers.begin(), headers.end(), "From: Studio <studio@example.org>"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), R"(To: "Doe, John" <j@example.org>,)"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), " =?UTF-8?B?TcO8bGxlcg==?= <m@example.org>"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      "Message-ID: <0f8fad5b-d9cb-469f-a165-70867728950e@example.org>"),
            headers.end());
}

// The mechanism comes from the server's EHLO lines: the first of CRAM-MD5,
// LOGIN and PLAIN it offers, whatever order it lists them in.
TEST(SMTPLogin, MechanismOfTheEhloReply)
{
  const struct {
    std::vector<const char*> Lines;
    const char* Chosen;  // empty: none to log in with
  } cases[] = {
      {{"250-mail.example.org", "250-AUTH PLAIN LOGIN", "250 SIZE 1000"}, "LOGIN"},
      {{"250-AUTH PLAIN LOGIN CRAM-MD5\r\n"}, "CRAM-MD5"},
      {{"250 auth=plain"}, "PLAIN"},                                  // the old form, any case
      {{"250-AUTH ANONYMOUS EXTERNAL PLAIN"}, "PLAIN"},               // never a mechanism without the password
      {{"250-AUTH CRAM-SHA1 XOAUTH2"}, ""},
      {{"250-AUTHX LOGIN", "250-SIZE AUTH LOGIN", "550 AUTH LOGIN"}, ""},  // no AUTH keyword of a 250 line
  };
  for (const auto& c : cases) {
    std::vector<std::string> offered;
    for (const char* line : c.Lines)
      for (std::string& mechanism : SMTPAuthMechanismsOfLine(line)) offered.push_back(std::move(mechanism));
    EXPECT_EQ(ChooseSMTPAuthMechanism(offered), c.Chosen) << c.Lines.front();
  }
}

// A whole EHLO reply: the mechanisms of its AUTH line, and whether it offers STARTTLS.
TEST(SMTPLogin, ExtensionsOfTheEhloReply)
{
  const struct {
    const char* Reply;
    std::vector<std::string> Mechanisms;
    bool StartTls;
  } cases[] = {
      {"250-mx.example.org\r\n250-starttls\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000\r\n", {"PLAIN", "LOGIN"}, true},
      {"250-mx.example.org\r\n250 AUTH=CRAM-MD5\r\n", {"CRAM-MD5"}, false},
      {"250 mx.example.org STARTTLS\r\n", {}, false},  // the greeting's words are no extension
      {"502-STARTTLS\r\n502 AUTH PLAIN\r\n", {}, false},  // EHLO refused: nothing offered
  };
  for (const auto& c : cases) {
    std::string buffer = c.Reply;
    const std::optional<TSMTPReply> reply = TakeSMTPReply(buffer);
    ASSERT_TRUE(reply) << c.Reply;
    const TSMTPExtensions offered = SMTPExtensionsOfReply(*reply);
    EXPECT_EQ(offered.Mechanisms, c.Mechanisms) << c.Reply;
    EXPECT_EQ(offered.StartTls, c.StartTls) << c.Reply;
  }
}

// The pieces of the dialog after EHLO: replies taken whole off the stream,
// the message's DATA dot-stuffed, the CRAM-MD5 answer (RFC 2195's example).
TEST(SMTPDialog, RepliesDataAndCramMD5Answer)
{
  const struct {
    const char* Stream;
    int Code;  // 0: no whole reply yet
    const char* Text;
    const char* Rest;
  } replies[] = {
      {"250 OK\r\n", 250, "OK", ""},
      {"250-first\r\n250-second\r\n250 last\r\n354 go", 250, "last", "354 go"},
      {"334 \r\n", 334, "", ""},
      {"221\n", 221, "", ""},
      {"250-more to come\r\n", 0, "", "250-more to come\r\n"},
  };
  for (const auto& r : replies) {
    std::string buffer = r.Stream;
    const std::optional<TSMTPReply> reply = TakeSMTPReply(buffer);
    EXPECT_EQ(reply ? reply->Code : 0, r.Code) << r.Stream;
    if (reply) {
      EXPECT_EQ(reply->Text, r.Text) << r.Stream;
    }
    EXPECT_EQ(buffer, r.Rest) << r.Stream;
  }
  for (const char* bad : {"hello\r\n", "25x OK\r\n", "250:OK\r\n"}) {
    std::string buffer = bad;
    EXPECT_THROW(TakeSMTPReply(buffer), ESMTPMessageError) << bad;
  }

  EXPECT_EQ(SMTPDataOfMessage("Subject: x\r\n\r\n.\r\nbody\r\n..two\r\n"),
            "Subject: x\r\n\r\n..\r\nbody\r\n...two\r\n.\r\n");
  EXPECT_EQ(SMTPDataOfMessage(".no break at the end"), "..no break at the end\r\n.\r\n");

  EXPECT_EQ(CramMD5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
}
