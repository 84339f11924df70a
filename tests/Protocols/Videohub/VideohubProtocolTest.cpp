// Videohub text protocol: blocks from lines, parameter updates from blocks,
// write lines, and the device properties the dialog reads from the greeting.

#include "Protocols/Videohub/VideohubProtocol.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// All blocks the reader makes of the lines of iText (split at LF, as the
// line framing hands them over).
std::vector<TVideohubBlock> BlocksOf(const std::string& iText)
{
  // One reader serves every line, because a block spans many calls and AddLine hands it over only
  // when the blank line that ends it arrives.
  TVideohubBlockReader reader;
  std::vector<TVideohubBlock> blocks;
  std::istringstream stream(iText);
  std::string line;
  // getline drops each LF, so "\n\n" at the end yields one empty line that closes the last block;
  // text that ends in a single "\n" leaves that block unfinished and unreturned.
  while (std::getline(stream, line))
    if (auto block = reader.AddLine(line)) blocks.push_back(std::move(*block));
  return blocks;
}

// "name=value" of every update of every block, in order.
std::vector<std::string> UpdatesOf(const std::string& iText)
{
  std::vector<std::string> result;
  // Only closed blocks reach VideohubBlockUpdates, so body lines of a block cut short give no
  // updates.
  for (const TVideohubBlock& block : BlocksOf(iText))
    for (const TVideohubUpdate& update : VideohubBlockUpdates(block))
      result.push_back(update.Name + "=" + update.Value.ToString());
  return result;
}

using TStrings = std::vector<std::string>;

}  // namespace

TEST(VideohubBlocks, ReaderTable)
{
  struct TCase {
    const char* Name;
    std::string Text;
    std::vector<std::pair<std::string, TStrings>> Blocks;  // header, body lines
  };
  // Each case lists the expected header and body lines of every returned block, in the order they
  // close.
  const TCase cases[] = {
      {"one block", "VIDEO OUTPUT ROUTING:\n0 5\n1 7\n\n", {{"VIDEO OUTPUT ROUTING:", {"0 5", "1 7"}}}},
      {"two blocks back to back",
       "VIDEOHUB DEVICE:\nDevice present: true\n\nVIDEO OUTPUT LOCKS:\n0 L\n\n",
       {{"VIDEOHUB DEVICE:", {"Device present: true"}}, {"VIDEO OUTPUT LOCKS:", {"0 L"}}}},
      {"stray blank lines skip only themselves", "\n\nACK:\n\n\nVIDEO OUTPUT ROUTING:\n2 3\n\n",
       {{"ACK:", {}}, {"VIDEO OUTPUT ROUTING:", {"2 3"}}}},
      {"a block without its end is not handed over", "VIDEO OUTPUT ROUTING:\n0 5\n", {}},
      {"header without body", "END PRELUDE:\n\n", {{"END PRELUDE:", {}}}},
  };
  for (const TCase& c : cases) {
    // SCOPED_TRACE adds the case name to any failure message inside the loop body.
    SCOPED_TRACE(c.Name);
    const std::vector<TVideohubBlock> blocks = BlocksOf(c.Text);
    // The count is asserted first so a mismatch stops the case before the loop below indexes past
    // the shorter vector.
    ASSERT_EQ(blocks.size(), c.Blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].Header, c.Blocks[i].first);
      EXPECT_EQ(blocks[i].Lines, c.Blocks[i].second);
    }
  }
}

TEST(VideohubBlocks, ResetDropsTheHalfReadBlock)
{
  TVideohubBlockReader reader;
  // AddLine gives an empty optional while a block is still open, here for its header and for its
  // first body line.
  EXPECT_FALSE(reader.AddLine("VIDEO OUTPUT ROUTING:"));
  EXPECT_FALSE(reader.AddLine("0 5"));
  // Reset drops the open header and the "0 5" line; without it the next header would be taken as a
  // body line of the routing block.
  reader.Reset();
  // After a reconnect the first line is a header again, not a body line.
  EXPECT_FALSE(reader.AddLine("VIDEO OUTPUT LOCKS:"));
  // The blank line closes the new block; the lines read before Reset do not appear as its body.
  std::optional<TVideohubBlock> block = reader.AddLine("");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->Header, "VIDEO OUTPUT LOCKS:");
  EXPECT_TRUE(block->Lines.empty());
}

TEST(VideohubBlocks, EndlessBlockKeepsABoundedBody)
{
  TVideohubBlockReader reader;
  reader.AddLine("VIDEO OUTPUT ROUTING:");
  // Ten lines beyond the limit are fed in, and the return values are ignored since no block can
  // close without a blank line.
  for (size_t i = 0; i < TVideohubBlockReader::cMaxBlockLines + 10; ++i) reader.AddLine("0 1");
  std::optional<TVideohubBlock> block = reader.AddLine("");
  ASSERT_TRUE(block);
  // The body holds exactly cMaxBlockLines, and the blank line still closes the block after the
  // overflow.
  EXPECT_EQ(block->Lines.size(), TVideohubBlockReader::cMaxBlockLines);
}

TEST(VideohubUpdates, BlockTable)
{
  struct TCase {
    const char* Name;
    std::string Text;
    TStrings Updates;
  };
  // Each case gives the full "name=value" list for all blocks of its text, so a missing or extra
  // update fails the comparison.
  const TCase cases[] = {
      {"routing", "VIDEO OUTPUT ROUTING:\n0 5\n1 7\n\n", {"output/0/routing=5", "output/1/routing=7"}},
      {"locks after routing", "VIDEO OUTPUT ROUTING:\n0 5\n\nVIDEO OUTPUT LOCKS:\n0 L\n1 U\n\n",
       {"output/0/routing=5", "output/0/locked=L", "output/1/locked=U"}},
      {"device block",
       "VIDEOHUB DEVICE:\nDevice present: true\nModel name: Smart Videohub 12x12\n"
       "Friendly name: MCR: Router 1\nUnique ID: 7C2E0D021714\nVideo inputs: 12\n\n",
       // the last ": " splits name and value: "Friendly name: MCR" is no name it knows
       {"device/present=true", "device/model=Smart Videohub 12x12", "device/uniqueid=7C2E0D021714"}},
      {"device present only when exactly true",
       "VIDEOHUB DEVICE:\nDevice present: needs_update\n\nVIDEOHUB DEVICE:\nDevice present: True\n\n",
       {"device/present=false", "device/present=false"}},
      {"device followed directly by routing", "VIDEOHUB DEVICE:\nUnique ID: A\n\nVIDEO OUTPUT ROUTING:\n3 4\n\n",
       {"device/uniqueid=A", "output/3/routing=4"}},
      {"lines that do not fit are ignored",
       "VIDEO OUTPUT ROUTING:\n0 5 6\nx 1\n1\n-1 2\n 1 2\n99999999999 1\n2 3\n\n",
       {"output/2/routing=3"}},
      {"lock word without blanks or control characters", "VIDEO OUTPUT LOCKS:\n0 L U\n1\n2 O\n3 O\x1a\n\n",
       {"output/2/locked=O"}},
      {"other headers report nothing",
       "ACK:\n\nNAK:\n\nINPUT LABELS:\n0 Cam 1\n\nVIDEO OUTPUT ROUTING\n0 5\n\n", {}},
      {"ports beyond the configured counts still report", "VIDEO OUTPUT ROUTING:\n287 12\n\n",
       {"output/287/routing=12"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // UpdatesOf runs both the block reader and VideohubBlockUpdates, so each case checks the
    // framing and the mapping together.
    EXPECT_EQ(UpdatesOf(c.Text), c.Updates);
  }
}

TEST(VideohubUpdates, FriendlyNameIsText)
{
  const std::vector<TVideohubBlock> blocks = BlocksOf("VIDEOHUB DEVICE:\nFriendly name: Router 1\n\n");
  ASSERT_EQ(blocks.size(), 1u);
  // A single block with only the friendly name must give exactly one update.
  const std::vector<TVideohubUpdate> updates = VideohubBlockUpdates(blocks[0]);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Name, "device/name");
  // The value type is checked because ToString alone would not tell a string from another type
  // with the same text.
  EXPECT_EQ(updates[0].Value.ValueType, pvtString);
  EXPECT_EQ(updates[0].Value.AsString(), "Router 1");
}

TEST(VideohubWrites, LinesTable)
{
  struct TCase {
    const char* Parameter;
    TParameterValue Value;
    TStrings Lines;
  };
  // An accepted write gives three lines, the block header, one "port value" line and the empty
  // line that ends the block; a rejected write gives an empty vector.
  const TCase cases[] = {
      {"output/2/routing", TParameterValue::FromInteger(3), {"VIDEO OUTPUT ROUTING:", "2 3", ""}},
      {"output/0/routing", TParameterValue::FromString("11"), {"VIDEO OUTPUT ROUTING:", "0 11", ""}},
      {"output/5/locked", TParameterValue::FromString("O"), {"VIDEO OUTPUT LOCKS:", "5 O", ""}},
      {"output/2/routing", TParameterValue::FromInteger(-1), {}},
      {"output/5/locked", TParameterValue::FromString("O\r\n0 U"), {}},  // cannot add a line of its own
      {"output/5/locked", TParameterValue::FromString("O U"), {}},
      {"output/5/locked", TParameterValue::FromString(""), {}},
      {"output/x/routing", TParameterValue::FromInteger(1), {}},
      {"output/1/routing/extra", TParameterValue::FromInteger(1), {}},
      {"device/name", TParameterValue::FromString("x"), {}},
      {"xoutput/1/routing", TParameterValue::FromInteger(1), {}},
  };
  for (const TCase& c : cases) {
    // The trace names both parameter and value, since several cases share a parameter.
    SCOPED_TRACE(std::string(c.Parameter) + " <- " + c.Value.ToString());
    EXPECT_EQ(VideohubWriteLines(c.Parameter, c.Value), c.Lines);
  }
}

TEST(VideohubPrelude, CountsAndLabelsUntilEndPrelude)
{
  // The INPUT LABELS block after END PRELUDE must not change the inputs, so the expected labels
  // stay the three read before it.
  const std::string greeting =
      "PROTOCOL PREAMBLE:\nVersion: 2.7\n\n"
      "VIDEOHUB DEVICE:\nDevice present: true\nVideo inputs: 3\nVideo processing units: 0\n"
      "Video outputs: 2\nVideo monitoring outputs: 1\nSerial ports: 0\n\n"
      "INPUT LABELS:\n0 Cam 1\n1 Studio B\n2 VTR\n\n"
      "OUTPUT LABELS:\n0 TX\n1 Monitor wall\n\n"
      "MONITORING OUTPUT LABELS:\n0 Desk\n\n"
      "SERIAL PORT LABELS:\n\n"
      "VIDEO OUTPUT ROUTING:\n0 1\n\n"
      "END PRELUDE:\n\n"
      "INPUT LABELS:\n0 After the prelude\n\n";
  TVideohubPreludeReader reader;
  // Blocks are fed in the order the greeting sends them; the reader keeps its state between
  // AddBlock calls.
  for (const TVideohubBlock& block : BlocksOf(greeting)) reader.AddBlock(block);

  // Finished turns true once the END PRELUDE block has been added.
  EXPECT_TRUE(reader.Finished());
  const TVideohubDeviceProperties& p = reader.Properties();
  EXPECT_EQ(p[ctInputs], (TVideohubConnectionTypeInfo{3, {"Cam 1", "Studio B", "VTR"}}));
  // A kind with count 0 and no label block compares equal to a count of 0 with an empty label
  // list.
  EXPECT_EQ(p[ctProcessingUnits], (TVideohubConnectionTypeInfo{0, {}}));
  EXPECT_EQ(p[ctOutputs], (TVideohubConnectionTypeInfo{2, {"TX", "Monitor wall"}}));
  EXPECT_EQ(p[ctMonitoringOutputs], (TVideohubConnectionTypeInfo{1, {"Desk"}}));
  EXPECT_EQ(p[ctSerialPorts], (TVideohubConnectionTypeInfo{0, {}}));
}

TEST(VideohubPrelude, AGreetingCutShortKeepsWhatWasRead)
{
  TVideohubPreludeReader reader;
  // The OUTPUT LABELS block has no closing blank line, so BlocksOf never hands it to the reader.
  for (const TVideohubBlock& block : BlocksOf("VIDEOHUB DEVICE:\nVideo outputs: 40\n\nOUTPUT LABELS:\n0 A\n"))
    reader.AddBlock(block);
  EXPECT_FALSE(reader.Finished());
  EXPECT_EQ(reader.Properties()[ctOutputs].Count, 40);
  // The count comes from the closed device block, while labels stay empty because their block
  // never closed.
  EXPECT_TRUE(reader.Properties()[ctOutputs].Labels.empty());  // the label block never ended
}

TEST(VideohubPrelude, LabelOfLine)
{
  // The label is everything after the first blank, so inner blanks such as in "Cam 1" are kept.
  EXPECT_EQ(VideohubLabelOfLine("0 Cam 1"), "Cam 1");
  // A number with a trailing blank and a bare number both give an empty label.
  EXPECT_EQ(VideohubLabelOfLine("12 "), "");
  EXPECT_EQ(VideohubLabelOfLine("12"), "");
}

TEST(VideohubEnum, KeysCaptionsAndBlockNames)
{
  // Keys have no blanks, while captions split the words of the same type with a blank.
  EXPECT_EQ(TEnum<TVideohubConnectionType>::ToKey(ctProcessingUnits), "ProcessingUnits");
  EXPECT_EQ(TEnum<TVideohubConnectionType>::ToCaption(ctProcessingUnits), "Processing Units");
  EXPECT_EQ(TEnum<TVideohubConnectionType>::ToCaption(ctSerialPorts), "Serial Ports");
  // The block name is indexed by the connection type and matches the start of the "MONITORING
  // OUTPUT LABELS:" header used in the greeting above.
  EXPECT_EQ(cVideohubBlockNames[ctMonitoringOutputs], "MONITORING OUTPUT");
}
