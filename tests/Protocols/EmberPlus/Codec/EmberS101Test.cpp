/*
 * Checks the S101 framing layer: keep-alive frames, the CRC, escaping of reserved content bytes,
 * splitting one Ember message over several frames, and the Deframer that turns a byte stream back
 * into frame contents. Deframe gathers each frame the Deframer delivers as spaced hex, so
 * expectations compare text. Delivered frames carry neither the begin and end markers, the escapes
 * nor the CRC: the request frame "FE 00 0E 01 01 94 E4 FF" comes out as "00 0E 01 01". Some tests
 * reuse one Deframer across calls, which relies on it keeping its state between feeds.
 */
#include "EmberTestUtil.h"

#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <gtest/gtest.h>

using namespace emberplus::s101;
using embertest::Hex;
using embertest::ToHex;

namespace {

// Returns the hex of each frame completed during this feed; a partial frame stays inside d for the
// next call.
std::vector<std::string> Deframe(Deframer& d, std::span<const uint8_t> bytes)
{
  std::vector<std::string> frames;
  d.Feed(bytes, [&](std::span<const uint8_t> f) { frames.push_back(ToHex(f)); });
  return frames;
}

TEST(EmberS101, KeepAliveFrames)
{
  EXPECT_EQ(ToHex(KeepAliveRequest()), "FE 00 0E 01 01 94 E4 FF");
  // The response's CRC low byte 0xFC is escaped.
  EXPECT_EQ(ToHex(KeepAliveResponse()), "FE 00 0E 02 01 FD DC CE FF");
}

TEST(EmberS101, CrcOfCheckString)
{
  // CRC-16/X-25 of "123456789" is the complement of the S101 register: 0x906E.
  const std::string check = "123456789";
  const auto crc = Crc16(std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size()));
  EXPECT_EQ(static_cast<uint16_t>(~crc), 0x906E);
  // Over content plus its transmitted CRC the register ends at the good value.
  const auto frame = KeepAliveRequest();
  // subspan(1, size - 2) drops FE and FF and keeps the content plus its two CRC bytes. This only
  // works on the request, because none of its bytes are escaped, while the response's are.
  EXPECT_EQ(Crc16(std::span(frame).subspan(1, frame.size() - 2)), kCrcGood);
}

TEST(EmberS101, EscapesEveryByteFromF8InContent)
{
  // Each content byte from F8 upward becomes FD followed by the byte XOR 0x20, for example F8 to
  // FD D8, and F7 stays as it is. first(11) is FE plus the 10 escaped content bytes, before the
  // CRC.
  const auto frame = EncodeFrame(Hex("00 F7 F8 FD FE FF"));
  EXPECT_EQ(ToHex(std::span(frame).first(11)), "FE 00 F7 FD D8 FD DD FD DE FD DF");
  Deframer d;
  EXPECT_EQ(Deframe(d, frame), std::vector<std::string>{"00 F7 F8 FD FE FF"});
}

TEST(EmberS101, PacketFlagsOfSplitMessages)
{
  // Bytes 0..24, so the position of each byte can be read from its value.
  std::vector<uint8_t> message(25);
  for (size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<uint8_t>(i);
  Deframer d;
  // The last argument caps each frame's payload at 10 bytes: 25 bytes split into 10, 10 and 5.
  const auto frames = Deframe(d, EncodeEmberMessage(message, 0, 10));
  ASSERT_EQ(frames.size(), 3u);
  // substr(0, 26) is the first nine bytes (18 digits and 8 spaces). Only the fifth differs: 80 on
  // the first frame, 00 in the middle and 40 on the last.
  EXPECT_EQ(frames[0].substr(0, 26), "00 0E 00 01 80 01 02 1F 02");
  EXPECT_EQ(frames[1].substr(0, 26), "00 0E 00 01 00 01 02 1F 02");
  EXPECT_EQ(frames[2].substr(0, 26), "00 0E 00 01 40 01 02 1F 02");
  // substr(27) skips the header and its trailing space; the last frame holds bytes 20..24.
  EXPECT_EQ(frames[2].substr(27), "14 15 16 17 18");

  // A message that fits one frame gets C0; an empty message still produces one frame, with E0.
  const auto single = Deframe(d, EncodeEmberMessage(std::span(message).first(3)));
  EXPECT_EQ(single, std::vector<std::string>{"00 0E 00 01 C0 01 02 1F 02 00 01 02"});
  const auto empty = Deframe(d, EncodeEmberMessage({}));
  EXPECT_EQ(empty, std::vector<std::string>{"00 0E 00 01 E0 01 02 1F 02"});
}

TEST(EmberS101, DeframerRecoversFromDamage)
{
  const auto good = ToHex(KeepAliveRequest());
  auto badCrc = KeepAliveRequest();
  // Index 5 is the CRC's first byte, 94; flipping its low bit gives 95, which needs no escape, so
  // only the CRC check rejects the frame.
  badCrc[5] ^= 0x01;
  // Each stream puts damage before intact keep-alive frames. A fresh Deframer per case must skip
  // the damage without losing the good frame that follows.
  const struct {
    const char* Name;
    std::string Stream;
    size_t Frames;
  } cases[] = {
    {"noise before a frame", "01 02 FF 03 " + good, 1},
    {"bad CRC, then a good frame", ToHex(badCrc) + " " + good, 1},
    {"begin marker restarts a frame", "FE 00 0E 01 " + good, 1},
    {"escape before end marker", "FE 00 0E FD FF " + good, 1},
    {"escape before escape", "FE 00 FD FD 0E FF " + good, 1},
    {"frame too short for a CRC", "FE 00 FF " + good, 1},
    {"two frames back to back", good + " " + good, 2},
  };
  for (const auto& c : cases) {
    Deframer d;
    const auto frames = Deframe(d, Hex(c.Stream));
    EXPECT_EQ(frames.size(), c.Frames) << c.Name;
    for (const auto& f : frames)
      EXPECT_EQ(f, "00 0E 01 01") << c.Name;
  }
}

TEST(EmberS101, DeframerKeepsStateAcrossFeeds)
{
  const auto bytes = EncodeEmberMessage(Hex("60 03 6B 01 FF"));
  Deframer d;
  std::vector<std::string> frames;
  // One byte per Feed; the frame is delivered only when its last byte arrives.
  for (const uint8_t b : bytes)
    d.Feed(std::span(&b, 1), [&](std::span<const uint8_t> f) { frames.push_back(ToHex(f)); });
  EXPECT_EQ(frames, std::vector<std::string>{"00 0E 00 01 C0 01 02 1F 02 60 03 6B 01 FF"});
}

TEST(EmberS101, DeframerCapsFrameSize)
{
  // A cap of 16 is well below the 100-byte frame, so that frame is dropped and counted, and the
  // following keep-alive is still found.
  Deframer d(16);
  std::vector<uint8_t> big = {kBeginOfFrame};
  big.insert(big.end(), 100, 0x11);
  big.push_back(kEndOfFrame);
  const auto good = KeepAliveRequest();
  big.insert(big.end(), good.begin(), good.end());
  const auto frames = Deframe(d, big);
  EXPECT_EQ(frames, std::vector<std::string>{"00 0E 01 01"});
  EXPECT_EQ(d.DroppedFrames(), 1u);
}

TEST(EmberS101, HandlerExceptionLeavesRestUnread)
{
  const auto one = KeepAliveRequest();
  std::vector<uint8_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  Deframer d;
  int calls = 0;
  // The first frame's handler throws. The exception passes out of Feed and the second frame is
  // never delivered.
  EXPECT_THROW(d.Feed(two, [&](std::span<const uint8_t>) {
    ++calls;
    throw std::runtime_error("handler");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
  // Consumed counts the bytes up to the end of the delivered frame, so the caller can resume right
  // after it.
  EXPECT_EQ(d.Consumed(), one.size());
  // Resuming at Consumed delivers the second frame exactly once.
  const auto rest = Deframe(d, std::span(two).subspan(d.Consumed()));
  EXPECT_EQ(rest.size(), 1u);
}

}  // namespace
