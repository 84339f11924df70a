// Frame reading and writing on memory buffers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes/Net/WebSocketFrames.h"

namespace {

using TBytes = std::vector<uint8_t>;

const std::array<uint8_t, 4> cKey{0x37, 0xfa, 0x21, 0x3d};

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

struct TRead {
  std::vector<std::pair<TWebSocketFrameReader::TResult, TSimpleWSPacket>> Results;
  std::string Error;  // "protocol", "read" or empty
};

// Reads everything the buffer holds, up to the error that ends it.
TRead ReadAll(const TBytes& iBytes, TWebSocketFrameLimits iLimits = {})
{
  TMemoryByteSource source(iBytes);
  TWebSocketFrameReader reader(source, iLimits);
  TRead read;
  try {
    for (;;) {
      TSimpleWSPacket packet;
      const auto result = reader.ReadNext(packet);
      read.Results.emplace_back(result, std::move(packet));
    }
  } catch (const EWebSocketProtocolError&) {
    read.Error = "protocol";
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
  // RFC 6455 5.7: a masked "Hello" and an unmasked one.
  const TBytes masked{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  const TBytes unmasked{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f};
  for (const TBytes& bytes : {masked, unmasked}) {
    const TRead read = ReadAll(bytes);
    ASSERT_EQ(read.Results.size(), 1u);
    EXPECT_EQ(read.Results[0].first, TWebSocketFrameReader::wrMessage);
    EXPECT_EQ(read.Results[0].second.Opcode, wsoText);
    EXPECT_EQ(read.Results[0].second.PayloadText(), "Hello");
    EXPECT_EQ(read.Error, "read");
  }
  EXPECT_EQ(EncodeWebSocketFrame(TSimpleWSPacket::NewText("Hello"), &cKey), masked);
  EXPECT_EQ(EncodeWebSocketFrame(TSimpleWSPacket::NewText("Hello")), unmasked);
}

TEST(WebSocketFrames, OutgoingLengthForms)
{
  struct TCase {
    size_t Length;
    TBytes Header;
  };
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
      const TRead read = ReadAll(masked ? EncodeWebSocketFrame(packet, &cKey) : frame);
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
  for (const TBytes& bytes : {form16, form64}) {
    const TRead read = ReadAll(bytes);
    ASSERT_EQ(read.Results.size(), 1u);
    EXPECT_EQ(read.Results[0].second.PayloadText(), "abcde");
  }
}

TEST(WebSocketFrames, FragmentsAreJoinedAroundControlFrames)
{
  const TBytes bytes = Join({Frame(wsoText, "Hel", false), Frame(wsoPing, "abc"), Frame(wsoContinuation, "lo ", false),
                             Frame(wsoContinuation, "world", true, false), Frame(wsoPong, "x"), Frame(wsoClose, "")});
  const TRead read = ReadAll(bytes);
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

TEST(WebSocketFrames, BrokenFramingEndsTheStream)
{
  TBytes oversizedPing = Frame(wsoPing, std::string(8193, 'p'));
  TBytes hugeLength{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1};
  struct TCase {
    const char* Name;
    TBytes Bytes;
  };
  const TCase cases[] = {
      {"ping without FIN", Frame(wsoPing, "x", false)},
      {"ping of 8193 bytes", oversizedPing},
      {"new text inside a fragmented message", Join({Frame(wsoText, "a", false), Frame(wsoText, "b")})},
      {"64-bit length with the top bit set", hugeLength},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRead read = ReadAll(c.Bytes);
    EXPECT_TRUE(read.Results.empty());
    EXPECT_EQ(read.Error, "protocol");
  }
  // A ping of exactly 8192 bytes is fine.
  EXPECT_EQ(ReadAll(Frame(wsoPing, std::string(8192, 'p'))).Results.size(), 1u);
}

TEST(WebSocketFrames, TruncatedFramesAreReadErrors)
{
  const TBytes whole = Frame(wsoText, std::string(300, 'x'));
  for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const TRead read = ReadAll(TBytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)));
    EXPECT_TRUE(read.Results.empty());
    EXPECT_EQ(read.Error, "read");
  }
}

TEST(WebSocketFrames, MessagesAboveOneMebibyteAreDroppedAndTheStreamStaysInStep)
{
  const size_t limit = 1024 * 1024;
  const std::string exact(limit, 'e');
  const std::string over(limit + 1, 'o');
  // The oversized one also arrives in fragments, split across the chunk size.
  const TBytes bytes = Join({Frame(wsoText, exact), Frame(wsoText, over.substr(0, 10000), false),
                             Frame(wsoContinuation, over.substr(10000)), Frame(wsoText, "next")});
  const TRead read = ReadAll(bytes);
  ASSERT_EQ(read.Results.size(), 2u);
  EXPECT_EQ(read.Results[0].second.Payload.size(), limit);
  EXPECT_EQ(read.Results[1].second.PayloadText(), "next");
  EXPECT_EQ(read.Error, "read");
}

TEST(WebSocketFrames, MaskIndexRunsOnAcrossChunks)
{
  // A chunk size that does not divide by four shows a mask index that restarts per chunk.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  TWebSocketFrameLimits limits;
  limits.RXBufferSize = 7;
  const TRead read = ReadAll(Frame(wsoText, text), limits);
  ASSERT_EQ(read.Results.size(), 1u);
  EXPECT_EQ(read.Results[0].second.PayloadText(), text);
}

} // namespace
