#pragma once
// Small records and enumerations that every part exchanges: connection states,
// the description of a configured connection, the global MQTT settings, the
// log record with its JSON form, the records carried over the message bus, and
// helpers for sets of the numbers 0 to 255 written as text.
//
// Every record is a plain value. The message bus carries each one as a shared
// pointer to an immutable copy and dispatches by the record's type.

#include <bitset>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/ParameterInfo.h"

// ---------------------------------------------------------------------------
// Byte sets: sets of the whole numbers 0 to 255.

using TByteSet = std::bitset<256>;

// Members ascending; runs of two or more as "first-last"; items joined by ", ".
std::string ByteSetToString(const TByteSet& iSet);
// Items separated by ","; each (trimmed) either a number 0..255 or "a-b" with
// 0 <= a <= b <= 255; anything else is ignored.
TByteSet ParseByteSet(std::string_view iText);
// The lowest member; raises std::runtime_error "Set is empty" for an empty set.
int FirstOfByteSet(const TByteSet& iSet);
int CountOfByteSet(const TByteSet& iSet);
// Empty set: JSON null; one member: a number; otherwise the text form.
IPersistentStoragePtr ByteSetToStorage(const TByteSet& iSet);
// The reverse; no node or any other node kind gives the empty set.
TByteSet StorageToByteSet(const IPersistentStoragePtr& iNode);

// Exception for messages meant for the user.
class EMessage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
