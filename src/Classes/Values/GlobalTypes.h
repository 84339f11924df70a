#pragma once
// Small records and enumerations that every part exchanges: connection states,
// the description of a configured connection, the global MQTT settings, the
// log record with its JSON form, the records carried over the message bus, and
// helpers for sets of the numbers 0 to 255 written as text.
//
// Every record is a plain value. The message bus carries each one as a shared
// pointer to an immutable copy and dispatches by the record's type.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Values/DateTime.h"
#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Storage/PersistentStorageInterface.h"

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

// Failure of a connection (start, unsupported type, protocol).
class EConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Enumerations

enum TLogLevel : uint8_t { llInfo, llWarning, llError, llDebug };

constexpr auto EnumTableOf(TLogLevel) {
  return MakeEnumTable<TLogLevel>("ll", {
                                            {.Value = llInfo, .Key = "Info", .Caption = "Information"},
                                            {.Value = llWarning, .Key = "Warning"},
                                            {.Value = llError, .Key = "Error"},
                                            {.Value = llDebug, .Key = "Debug"},
                                        });
}

// Never stored, so without texts.
enum TConnectionState : uint8_t { csStopped, csRunning, csError };
enum TConnectionSubState : uint8_t { cssNotConnected, cssConnected };

// ---------------------------------------------------------------------------
// Records

// A configured connection as lists show it.
struct TConnectionInfo {
  std::string ID;
  std::string ConnectionType;  // the type's persisted ID
  std::string Description;
  std::string Location;
  std::string Group;

  // From a connection's configuration object ("ID", "Type", "Description",
  // "Location", "Group"; missing members give empty texts).
  static TConnectionInfo FromConfig(const IPersistentObjectPtr& iConfig);
};

// What the engine reports of one connection.
struct TConnectionStateInfo {
  bool IsEnabled = false;
  TConnectionState State = csStopped;
  TConnectionSubState SubState = cssNotConnected;
  std::string ErrorMessage;  // csError: why the start failed; csRunning: the connection's standing error, if any
  std::string LastError;     // csRunning: the last error line since the link was last up, if any
  std::string BridgeError;   // csRunning: the MQTT bridge's last error since it was last connected, if any
  // Enabled, and the start in the background has not reached it yet (State is still csStopped).
  bool Starting = false;
};

struct TMQTTSettings {
  std::string Host;
  int32_t Port = 0;
  bool UseTLS = false;
  std::string User;
  std::string Password;  // stored in the configuration as it is
  std::string ClientPrefix;
  std::string Prefix;
  // CA file trusted for a TLS broker besides the system's store; empty: the
  // system's store alone.
  std::string CAFile;

  // The seven keys, always, in a fixed order; then "CAFile" when set.
  IPersistentObjectPtr GetConfig() const;
  // Missing keys take their defaults (host "127.0.0.1", port 1883).
  void SetConfig(const IPersistentObjectPtr& iConfig);
};

struct TGlobalSettings {
  TMQTTSettings MQTTSettings;

  // {"MQTT": {...}}
  IPersistentObjectPtr GetConfig() const;
  void SetConfig(const IPersistentObjectPtr& iConfig);
};

struct TMQTTMessage {
  std::string Topic;
  std::vector<uint8_t> Payload;
  int32_t QoS = 0;
  bool Retain = false;

  static TMQTTMessage Create(std::string iTopic, std::vector<uint8_t> iValue, int32_t iQoS, bool iRetain);
};

struct TLogMessage {
  TDateTime Timestamp{};
  TLogLevel Level = llInfo;
  std::string Origin;  // empty for the engine, else the logging connection's ID
  std::string Text;
  IPersistentObjectPtr Data;  // optional

  // The bytes held beyond the record (the data object not counted).
  size_t ByteSize() const { return Origin.size() + Text.size(); }

  // Stamped with the current local time.
  static TLogMessage Create(TLogLevel iLevel, std::string iOrigin, std::string iText, IPersistentObjectPtr iData = nullptr);

  // One log-file line's object: "Timestamp", "Level", "Message", "Origin" and,
  // with a data object, "Data" (a copy), in this order.
  IPersistentObjectPtr ToPersistentObject() const;
  // The reverse. An unreadable timestamp gives the zero time; an unknown level
  // raises EEnumError "Invalid Key".
  static TLogMessage FromPersistentObject(const IPersistentObjectPtr& iObject);

  // One line for the clipboard: date and time in the user's formats with
  // milliseconds, origin, level caption, text and the data's compact JSON,
  // separated by tabs.
  std::string ToString() const;
};

// ---------------------------------------------------------------------------
// Bus message records

struct TConnectionStateMessage {
  std::string Connection;
  TConnectionState State = csStopped;

  static TConnectionStateMessage Create(std::string iConnection, TConnectionState iState);
};

struct TConnectionSubStateMessage {
  std::string Connection;
  TConnectionSubState State = cssNotConnected;

  static TConnectionSubStateMessage Create(std::string iConnection, TConnectionSubState iState);
};

struct TDeclareParameterMessage {
  std::string Connection;
  TParameterInfo Info;

  size_t ByteSize() const
  {
    return Connection.size() + Info.ID.size() + Info.Caption.size() + Info.Description.size();
  }

  static TDeclareParameterMessage Create(std::string iConnection, TParameterInfo iInfo);
};

struct TParameterStateChangeMessage {
  std::string Connection;
  std::string Parameter;
  TParameterState State;

  size_t ByteSize() const { return Connection.size() + Parameter.size() + State.CurrentValue.StringValue.size(); }

  static TParameterStateChangeMessage Create(std::string iConnection, std::string iParameter, TParameterState iState);
};

// A request to a connection to write a value, with what caused it.
struct TSetParameterValueMessage {
  std::string Connection;  // the connection asked to write
  std::string Parameter;
  TParameterValue Value;
  std::string SourceConnection;
  std::string SourceParameter;
  TParameterValue SourceValue;
  std::string Description;
  TDateTime Timestamp{};

  // The bus hands a write only to the addressed connection's handlers.
  std::string_view BusRoutingKey() const { return Connection; }
  size_t ByteSize() const
  {
    return Connection.size() + Parameter.size() + Value.StringValue.size() + SourceConnection.size() +
           SourceParameter.size() + SourceValue.StringValue.size() + Description.size();
  }

  // Without a source (an empty SourceValue); stamped with the current local time.
  static TSetParameterValueMessage Create(std::string iConnection, std::string iParameter, TParameterValue iValue,
                                          std::string iDescription);
  static TSetParameterValueMessage CreateWithSource(std::string iConnection, std::string iParameter, TParameterValue iValue,
                                                    std::string iSourceConnection, std::string iSourceParameter,
                                                    TParameterValue iSourceValue, std::string iDescription);
};
