// The Prodys frame codec: frames byte for byte, the acknowledgement test, the
// size limit, the packet's log form and the text fields.

#include "Protocols/Prodys/FakeProdysCodec.h"
#include "Protocols/Prodys/ProdysProtocol.h"

#include <gtest/gtest.h>

using namespace prodystest;

TEST(ProdysProtocol, FramesAreCodeSizeAndDataLittleEndian)
{
  // Code 0x01020304 goes out as 04 03 02 01 and size 2 as 02 00 00 00, then the two data bytes
  // unchanged, ten bytes in all.
  EXPECT_EQ(EncodeProdysFrame(TReceivedPacket::Create(0x01020304, std::string("\xAA\x00", 2))),
            std::string("\x04\x03\x02\x01\x02\0\0\0\xAA\0", 10));
  // A log-in frame is code 1 with size 0x14 (20), followed by the name zero-padded to 20 bytes: 8
  // + 20 = 28.
  EXPECT_EQ(EncodeProdysFrame(ProntoNet::LoginRequest()),
            std::string("\x01\0\0\0\x14\0\0\0ProntoNet External\0\0", 28));
  EXPECT_EQ(EncodeProdysFrame(IkusNet::LoginRequest()),
            std::string("\x01\0\0\0\x14\0\0\0IkusNet External\0\0\0\0", 28));
}

TEST(ProdysProtocol, AcknowledgementNeedsEightBytesTheCodeAndOne)
{
  struct TCase {
    std::string Data;
    bool Ack;
  };
  // Only the command's own code followed by 1, in exactly eight bytes, counts: a 0, another code,
  // extra bytes, short data and empty data all fail.
  const std::vector<TCase> cases = {
      {LE(102) + LE(1), true},
      {LE(102) + LE(0), false},
      {LE(103) + LE(1), false},
      {LE(102) + LE(1) + LE(0), false},
      {LE(102), false},
      {"", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(TReceivedPacket::Create(102, c.Data).IsAckForCommand(102), c.Ack) << TReceivedPacket::Create(102, c.Data).ToString();
}

TEST(ProdysProtocol, ToStringShowsCodeSizeAndHexBytes)
{
  // The code prints as two hex digits and the data as upper-case hex bytes separated by spaces.
  EXPECT_EQ(TReceivedPacket::Create(0x68, std::string("\x00\xAB\x1f", 3)).ToString(), "Code: 68, Size: 3, Data: 00 AB 1F");
  EXPECT_EQ(TReceivedPacket::Create(1, "").ToString(), "Code: 01, Size: 0, Data: ");
}

TEST(ProdysProtocol, FramesAreTakenWholeAndOversizedSizesRefused)
{
  // The buffer holds one whole frame and the first 9 bytes of a second: its 8-byte header plus 1
  // of its 2 data bytes.
  std::string buffer = Frame(104, LE(5)) + Frame(117, "ab").substr(0, 9);
  auto first = TakeProdysFrame(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Code, 104u);
  EXPECT_EQ(first->Data, LE(5));
  EXPECT_FALSE(TakeProdysFrame(buffer));  // the second is incomplete
  // The missing byte completes the second frame; taking it empties the buffer.
  buffer += "b";
  auto second = TakeProdysFrame(buffer);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Data, "ab");
  EXPECT_TRUE(buffer.empty());

  // A size equal to cProdysMaxDataSize is allowed, while one byte more throws before any data is
  // awaited.
  std::string atLimit = LE(1) + LE(cProdysMaxDataSize);
  EXPECT_FALSE(TakeProdysFrame(atLimit));  // allowed, waits for the data
  std::string beyond = LE(1) + LE(cProdysMaxDataSize + 1);
  EXPECT_THROW(TakeProdysFrame(beyond), EProdysProtocolError);
}

TEST(ProdysProtocol, AnswersAreReadOnlyAtTheirCodeAndSize)
{
  // A status is read only from code 104 with exactly four data bytes.
  EXPECT_EQ(ProntoNet::ParseLineStatus(TReceivedPacket::Create(104, LE(6))), 6u);
  EXPECT_FALSE(ProntoNet::ParseLineStatus(TReceivedPacket::Create(104, LE(6) + "x")));
  EXPECT_FALSE(ProntoNet::ParseLineStatus(TReceivedPacket::Create(117, LE(6))));

  // The number ends at its first zero byte; CP1252 becomes UTF-8.
  const auto details =
      ProntoNet::ParseCallDetails(TReceivedPacket::Create(117, Padded("Caf\xE9\0junk", 32) + LE(0x10) + LE(4)));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->Number, "Caf\xC3\xA9");
  EXPECT_EQ(details->DisconnectionCode, 16u);
  EXPECT_EQ(details->CallType, 4u);
  // Thirty-nine bytes is one short of the 32 + 4 + 4 that details need.
  EXPECT_FALSE(ProntoNet::ParseCallDetails(TReceivedPacket::Create(117, std::string(39, '\0'))));

  // Line info is a 256-byte address followed by status, disconnection code and call type: 268
  // bytes, so 267 is refused.
  const auto line = IkusNet::ParseLineInfo(
      TReceivedPacket::Create(115, Padded(std::string(256, 'a'), 256) + LE(5) + LE(0x12345678) + LE(6)));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Address, std::string(256, 'a'));  // a full field without a zero byte
  EXPECT_EQ(line->Status, 5u);
  EXPECT_EQ(line->DisconnectionCode, 0x12345678u);
  EXPECT_EQ(line->CallType, 6u);
  EXPECT_FALSE(IkusNet::ParseLineInfo(TReceivedPacket::Create(115, std::string(267, '\0'))));
}

TEST(ProdysProtocol, IkusNetCallFrameIs524BytesWithTheAddressAt268)
{
  const TReceivedPacket call = IkusNet::CallRequest(1, 3, 6, "10.0.0.7");
  EXPECT_EQ(call.Code, 110u);
  // Three 4-byte values, 256 zero bytes, then the address padded to 256: 12 + 256 + 256 = 524,
  // with the address starting at byte 268.
  EXPECT_EQ(call.Data, LE(1) + LE(3) + LE(6) + std::string(256, '\0') + Padded("10.0.0.7", 256));
  EXPECT_EQ(call.Data.size(), 524u);
  const std::string longest(32, 'x');
  EXPECT_EQ(IkusNet::CallRequest(0, 1, 1, longest).Data.substr(268), Padded(longest, 256));
  // Thirty-two characters fit, but a thirty-third throws rather than being cut.
  EXPECT_THROW(IkusNet::CallRequest(0, 1, 1, longest + "x"), EProdysProtocolError);
  // These cases show the first codec's lines numbered from 1 and the second codec's from 100.
  EXPECT_EQ(IkusNet::LineID(0, 0), 1u);
  EXPECT_EQ(IkusNet::LineID(0, 9), 10u);
  EXPECT_EQ(IkusNet::LineID(1, 0), 100u);
  EXPECT_EQ(IkusNet::LineID(1, 9), 109u);
}
