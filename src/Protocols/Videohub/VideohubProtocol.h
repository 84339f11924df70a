#pragma once
// The Videohub Ethernet Protocol as text, without sockets: blocks of lines,
// each a header ending in ":", body lines and an empty line that ends the
// block. The router sends its whole state after the link comes up and again
// whenever something changes.
//
//   VIDEO OUTPUT ROUTING:      <- header
//   0 5                        <- output 0 shows input 5
//   1 7
//                              <- empty line: end of block
//
// TVideohubBlockReader turns lines (already split by the line framing) into
// blocks; the functions below turn blocks into parameter updates, into the
// device properties the configuration dialog retrieves, and writes into lines.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The kinds of ports a router reports, in the order the configuration stores them.
enum TVideohubConnectionType { ctInputs, ctProcessingUnits, ctOutputs, ctMonitoringOutputs, ctSerialPorts };

constexpr auto EnumTableOf(TVideohubConnectionType)
{
  return MakeEnumTable<TVideohubConnectionType>("ct", {
    {.Value = ctInputs, .Key = "Inputs"},
    {.Value = ctProcessingUnits, .Key = "ProcessingUnits", .Caption = "Processing Units"},
    {.Value = ctOutputs, .Key = "Outputs"},
    {.Value = ctMonitoringOutputs, .Key = "MonitoringOutputs", .Caption = "Monitoring Outputs"},
    {.Value = ctSerialPorts, .Key = "SerialPorts", .Caption = "Serial Ports"},
  });
}

constexpr size_t cVideohubConnectionTypeCount = 5;

// The block name of each kind in the router's label headers ("OUTPUT LABELS:").
constexpr std::array<std::string_view, cVideohubConnectionTypeCount> cVideohubBlockNames = {
    "INPUT", "PROCESSING UNIT", "OUTPUT", "MONITORING OUTPUT", "SERIAL PORT"};

struct TVideohubConnectionTypeInfo {
  int Count = 0;
  std::vector<std::string> Labels;  // label k belongs to port k, from 0

  bool operator==(const TVideohubConnectionTypeInfo&) const = default;
};

using TVideohubDeviceProperties = std::array<TVideohubConnectionTypeInfo, cVideohubConnectionTypeCount>;

struct TVideohubBlock {
  std::string Header;              // without its line end; ends in ":" for real blocks
  std::vector<std::string> Lines;  // the body, without the empty line that ends it
};

// Collects lines into blocks. A line longer than the line framing allows never
// reaches it; a block keeps at most cMaxBlockLines body lines (the rest of an
// endless block is dropped, the block still ends at its empty line).
class TVideohubBlockReader {
public:
  static constexpr size_t cMaxBlockLines = 65536;

  // One line without its line end. Returns the block that this line ended.
  // An empty line outside a block is skipped on its own, so a stray blank
  // line never swallows the block after it.
  std::optional<TVideohubBlock> AddLine(std::string_view iLine);

  // Forget a half-read block (the link went down).
  void Reset();

private:
  bool fInBlock = false;
  TVideohubBlock fBlock;
};

// One value the router reported.
struct TVideohubUpdate {
  std::string Name;
  TParameterValue Value;
};

// What a block reports: "VIDEOHUB DEVICE:" (device/present, device/name,
// device/model, device/uniqueid), "VIDEO OUTPUT ROUTING:" (output/%d/routing)
// and "VIDEO OUTPUT LOCKS:" (output/%d/locked). Every other block, and every
// body line that does not fit its block, reports nothing.
std::vector<TVideohubUpdate> VideohubBlockUpdates(const TVideohubBlock& iBlock);

// The parameter names and their captions; ports counted from 0 as on the wire.
std::string VideohubRoutingParameter(int iOutput);
std::string VideohubLockParameter(int iOutput);

// The write a parameter stands for, as the lines to send (each without its
// line end; the last one is the empty line that ends the block).
//  - "output/N/routing": VIDEO OUTPUT ROUTING with "N <input>";
//  - "output/N/locked": VIDEO OUTPUT LOCKS with "N <letter>" (O takes the
//    lock, U releases it, F forces it free), the text being one word.
// Empty for every other name and for values that cannot be sent (a negative
// input, a lock text with blanks or control characters).
std::vector<std::string> VideohubWriteLines(std::string_view iParameter, const TParameterValue& iValue);

// Reading the device properties for the configuration dialog. Feed it the
// blocks of the router's greeting; it fills counts from "VIDEOHUB DEVICE:" and
// labels from "<BLOCK NAME> LABELS:" until "END PRELUDE:" (then Finished()).
class TVideohubPreludeReader {
public:
  TVideohubPreludeReader();  // starts with all counts 0 and no labels

  void AddBlock(const TVideohubBlock& iBlock);
  bool Finished() const { return fFinished; }
  // A device block or a label block was taken.
  bool TookProperties() const { return fTookProperties; }
  const TVideohubDeviceProperties& Properties() const { return fProperties; }

private:
  TVideohubDeviceProperties fProperties;
  bool fFinished = false;
  bool fTookProperties = false;
};

// The label of one label line "<port> <label>": everything after the first
// blank, so labels with blanks stay whole. A line without a blank has none.
std::string VideohubLabelOfLine(std::string_view iLine);
