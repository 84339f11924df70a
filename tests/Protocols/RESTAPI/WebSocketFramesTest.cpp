// Frame reading and writing on memory buffers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes/Net/WebSocketFrames.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Every masked frame built in this file uses this key. The encoded masked frame at 456 matches the
// expected bytes only because they contain this same key.
const std::array<uint8_t, 4> cKey{0x37, 0xfa, 0x21, 0x3d};

// Frames are masked by default, as a client would send them. iMasked false builds a server frame,
// and iFin false clears the top bit of the first byte.
TBytes Frame(uint8_t iOpcode, std::string_view iPayload, bool iFin = true, bool iMasked = true)
{
  TBytes frame;
  AppendWebSocketFrame(frame, iOpcode, TBytes(iPayload.begin(), iPayload.end()), iMasked ? &cKey : nullptr);
  if (!iFin) frame[0] &= 0x7F;
  return frame;
}

TBytes Join(std::initializer_list<TBytes> iParts)
{
  TBytes all;
  for (const auto& part : iParts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Collects every result in order, up to the exception that ends reading.
struct TRead {
  std::vector<std::pair<TWebSocketFrameReader::TResult, TSimpleWSPacket>> Results;
  std::string Error;  // "protocol", "read" or empty
  // Filled only when the reader throws EWebSocketProtocolError.
  uint16_t CloseCode = 0;  // of a protocol error
};

// The reader of a client, which takes the server's unmasked frames.
TWebSocketFrameLimits ClientRole()
{
  TWebSocketFrameLimits limits;
  limits.ExpectMasked = false;
  return limits;
}

// Reads everything the buffer holds, up to the error that ends it.
TRead ReadAll(const TBytes& iBytes, TWebSocketFrameLimits iLimits = {})
{
  TMemoryByteSource source(iBytes);
  TWebSocketFrameReader reader(source, iLimits);
  TRead read;
  try {
    // The loop ends only by an exception. Running out of buffer raises EWebSocketReadError, so a
    // well-formed buffer ends with Error "read".
    for (;;) {
      TSimpleWSPacket packet;
      const auto result = reader.ReadNext(packet);
      read.Results.emplace_back(result, std::move(packet));
    }
  } catch (const EWebSocketProtocolError& e) {
    read.Error = "protocol";
    read.CloseCode = e.CloseCode();
  } catch (const EWebSocketReadError&) {
    read.Error = "read";
  }
  return read;
}

TEST(WebSocketFrames, AcceptKeyOfTheProtocolExample)
{
  EXPECT_EQ(WebSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, MaskedHelloFromTheProtocolExample)
{
  // RFC 6455 5.7: a masked "Hello" from a client and an unmasked one from a server.
  const TBytes masked{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  const TBytes unmasked{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f};
  // Each frame is read in the role that accepts its masking, and both decode to the same text.
  for (const auto& [bytes, limits] : {std::pair{masked, TWebSocketFrameLimits{}}, std::pair{unmasked, ClientRole()}}) {
    const TRead read = ReadAll(bytes, limits);
    ASSERT_EQ(read.Results.size(), 1u);
    EXPECT_EQ(read.Results[0].first, TWebSocketFrameReader::wrMessage);
    EXPECT_EQ(read.Results[0].second.Opcode, wsoText);
    EXPECT_EQ(read.Results[0].second.PayloadText(), "Hello");
    EXPECT_EQ(read.Error, "read");
  }
  // Encoding with the key gives the masked bytes, and encoding without one gives the unmasked
  // bytes.
  EXPECT_EQ(EncodeWebSocketFrame(TSimpleWSPacket::NewText("Hello"), &cKey), masked);
  EXPECT_EQ(EncodeWebSocketFrame(TSimpleWSPacket::NewText("Hello")), unmasked);
  // Each role refuses the other role's masking.
  EXPECT_EQ(ReadAll(unmasked).CloseCode, wscProtocolError);
  EXPECT_EQ(ReadAll(masked, ClientRole()).CloseCode, wscProtocolError);
}

TEST(WebSocketFrames, OutgoingLengthForms)
{
  struct TCase {
    size_t Length;
    TBytes Header;
  };
  // A length up to 125 fits in the second byte. From 126 to 65535 the marker 126 is followed by 16
  // bits, and above that 127 is followed by 64 bits. For example, 65536 = 0x10000 gives the bytes
  // 0,0,0,0,0,1,0,0.
  const TCase cases[] = {
      {0, {0x82, 0x00}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Length);
    TSimpleWSPacket packet = TSimpleWSPacket::Create(wsoBinary);
    packet.Payload.assign(c.Length, 0xAB);
    const TBytes frame = EncodeWebSocketFrame(packet);
    ASSERT_EQ(frame.size(), c.Header.size() + c.Length);
    EXPECT_EQ(TBytes(frame.begin(), frame.begin() + static_cast<ptrdiff_t>(c.Header.size())), c.Header);
    // Read back, masked and unmasked: the same bytes arrive.
    for (bool masked : {false, true}) {
      const TRead read = masked ? ReadAll(EncodeWebSocketFrame(packet, &cKey)) : ReadAll(frame, ClientRole());
      ASSERT_EQ(read.Results.size(), 1u);
      EXPECT_EQ(read.Results[0].second.Payload, packet.Payload);
    }
  }
}

TEST(WebSocketFrames, IncomingLengthFormsNeedNotBeShortest)
{
  // 5 bytes announced in the 16-bit and in the 64-bit form.
  const TBytes form16{0x81, 126, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'};
  const TBytes form64{0x81, 127, 0, 0, 0, 0, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e'};
  // Both forms are accepted even though 5 fits the 7-bit form.
  for (const TBytes& bytes : {form16, form64}) {
    const TRead read = ReadAll(bytes, ClientRole());
    ASSERT_EQ(read.Results.size(), 1u);
    EXPECT_EQ(read.Results[0].second.PayloadText(), "abcde");
  }
}

TEST(WebSocketFrames, FragmentsAreJoinedAroundControlFrames)
{
  // Control frames between fragments are delivered at once, while the text fragments are held
  // until the final continuation.
  const TBytes bytes = Join({Frame(wsoText, "Hel", false), Frame(wsoPing, "abc"), Frame(wsoContinuation, "lo ", false),
                             Frame(wsoContinuation, "world"), Frame(wsoPong, "x"), Frame(wsoClose, "")});
  const TRead read = ReadAll(bytes);
  // Four results: ping, the joined "Hello world", pong and close. The read error at the end of the
  // buffer adds none.
  ASSERT_EQ(read.Results.size(), 4u);
  EXPECT_EQ(read.Results[0].first, TWebSocketFrameReader::wrPing);
  EXPECT_EQ(read.Results[0].second.PayloadText(), "abc");
  EXPECT_EQ(read.Results[1].first, TWebSocketFrameReader::wrMessage);
  EXPECT_EQ(read.Results[1].second.Opcode, wsoText);
  EXPECT_EQ(read.Results[1].second.PayloadText(), "Hello world");
  EXPECT_EQ(read.Results[2].first, TWebSocketFrameReader::wrOtherControl);
  EXPECT_EQ(read.Results[2].second.Opcode, wsoPong);
  EXPECT_EQ(read.Results[3].first, TWebSocketFrameReader::wrClose);
}

TEST(WebSocketFrames, ProtocolErrorsEndTheStreamWithTheirCloseCode)
{
  // The replaced first byte holds FIN, RSV and opcode. For example, 0xC1 is FIN 0x80, RSV1 0x40
  // and opcode 1.
  auto withFirstByte = [](TBytes iFrame, uint8_t iByte) {
    iFrame[0] = iByte;
    return iFrame;
  };
  const TBytes text = Frame(wsoText, "x");
  struct TCase {
    const char* Name;
    TBytes Bytes;
    uint16_t CloseCode;
  };
  // The "one byte above the limit" frame announces 0x100001 = 1048577, which is 1 MiB + 1. Both
  // length cases give neither mask key nor payload, so the error must come from the header alone.
  const TCase cases[] = {
      {"ping without FIN", Frame(wsoPing, "x", false), wscProtocolError},
      {"ping of 126 bytes", Frame(wsoPing, std::string(126, 'p')), wscProtocolError},
      {"close of 8193 bytes", Frame(wsoClose, std::string(8193, 'c')), wscProtocolError},
      {"new text inside a fragmented message", Join({Frame(wsoText, "a", false), Frame(wsoText, "b")}),
       wscProtocolError},
      {"continuation without a message", Frame(wsoContinuation, "a"), wscProtocolError},
      {"64-bit length with the top bit set", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}, wscProtocolError},
      {"RSV1", withFirstByte(text, 0xC1), wscProtocolError},
      {"RSV2", withFirstByte(text, 0xA1), wscProtocolError},
      {"RSV3", withFirstByte(text, 0x91), wscProtocolError},
      {"opcode 3", withFirstByte(text, 0x83), wscProtocolError},
      {"opcode 7", withFirstByte(text, 0x87), wscProtocolError},
      {"opcode 11", withFirstByte(text, 0x8B), wscProtocolError},
      {"opcode 15", withFirstByte(text, 0x8F), wscProtocolError},
      {"unmasked client frame", Frame(wsoText, "x", true, false), wscProtocolError},
      // Only the header arrives: the answer must not wait for the payload.
      {"2^63-1 bytes announced", {0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, wscMessageTooBig},
      {"one byte above the limit announced", {0x81, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 1}, wscMessageTooBig},
      {"invalid UTF-8 text", Frame(wsoText, "a\xFF"), wscInvalidPayload},
      {"overlong UTF-8 text", Frame(wsoText, "\xC0\xAF"), wscInvalidPayload},
      {"surrogate in UTF-8 text", Frame(wsoText, "\xED\xA0\x80"), wscInvalidPayload},
      {"text cut inside a character", Join({Frame(wsoText, "\xC3", false), Frame(wsoContinuation, "")}),
       wscInvalidPayload},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRead read = ReadAll(c.Bytes);
    // Empty results show the error comes before anything is delivered, including a complete first
    // fragment.
    EXPECT_TRUE(read.Results.empty());
    EXPECT_EQ(read.Error, "protocol");
    EXPECT_EQ(read.CloseCode, c.CloseCode);
  }
}

TEST(WebSocketFrames, WhatTheProtocolAllowsIsRead)
{
  struct TCase {
    const char* Name;
    TBytes Bytes;
    std::string Payload;
  };
  // These sit just inside the rules: 125 bytes is the largest control payload, UTF-8 is checked
  // over the joined message and not per fragment, and binary is never checked.
  const TCase cases[] = {
      {"ping of 125 bytes", Frame(wsoPing, std::string(125, 'p')), std::string(125, 'p')},
      {"a character split across fragments", Join({Frame(wsoText, "\xC3", false), Frame(wsoContinuation, "\xBC")}),
       "\xC3\xBC"},
      {"binary that is not UTF-8", Frame(wsoBinary, "\xFF\xC0"), "\xFF\xC0"},
      {"four-byte character", Frame(wsoText, "\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRead read = ReadAll(c.Bytes);
    ASSERT_EQ(read.Results.size(), 1u);
    EXPECT_EQ(read.Results[0].second.PayloadText(), c.Payload);
    EXPECT_EQ(read.Error, "read");
  }
}

TEST(WebSocketFrames, TruncatedFramesAreReadErrors)
{
  const TBytes whole = Frame(wsoText, std::string(300, 'x'));
  // The 300-byte payload uses the 16-bit form, so the header is 2+2 bytes plus a 4-byte key. The
  // cuts at 1, 3, 7 and size-1 end inside the first two bytes, the length, the key and the
  // payload.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const TRead read = ReadAll(TBytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_TRUE(read.Results.empty());
    EXPECT_EQ(read.Error, "read");
  }
}

TEST(WebSocketFrames, AMessageAboveOneMebibyteEndsTheStreamAtTheHeaderThatCrossesTheLimit)
{
  const size_t limit = 1024 * 1024;
  const std::string exact(limit, 'e');
  // The oversized one arrives in fragments; the second one's header crosses
  // the limit, and its payload is never read (it is not even there).
  const TBytes over = Join({Frame(wsoText, std::string(10000, 'o'), false)});
  TBytes crossing = Frame(wsoContinuation, std::string(limit - 10000 + 1, 'o'));
  // 14 bytes are 2 header bytes, an 8-byte length and the 4-byte key, since limit-10000+1 exceeds
  // 65535.
  crossing.resize(14);  // header and mask key only
  const TRead read = ReadAll(Join({Frame(wsoText, exact), over, crossing}));
  ASSERT_EQ(read.Results.size(), 1u);
  EXPECT_EQ(read.Results[0].second.Payload.size(), limit);
  EXPECT_EQ(read.Error, "protocol");
  EXPECT_EQ(read.CloseCode, wscMessageTooBig);
}

TEST(WebSocketFrames, MaskIndexRunsOnAcrossChunks)
{
  // A chunk size that does not divide by four shows a mask index that restarts per chunk.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  TWebSocketFrameLimits limits;
  // With 7-byte chunks, the second chunk starts at payload offset 7. It must be unmasked with key
  // byte 7 % 4 = 3 and not key byte 0.
  limits.RXBufferSize = 7;
  const TRead read = ReadAll(Frame(wsoText, text), limits);
  ASSERT_EQ(read.Results.size(), 1u);
  EXPECT_EQ(read.Results[0].second.PayloadText(), text);
}

} // namespace
