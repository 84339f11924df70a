#pragma once
// Our own kinds of data on the clipboard, each under a named format, always
// together with a plain-text copy for other programs. A format's data is the
// text as UTF-8.
//
//   TClipboardWriter writer;              // takes the clipboard, emptied
//   writer.SetJSON(cfParameter, array);   // format + plain-text JSON
//   writer.Close();                       // hands it to the system
//
// GUI thread only.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <QString>

#include <memory>
#include <string>
#include <string_view>

class QMimeData;

inline constexpr std::string_view cfParameter = "Ordalink_Parameter";
inline constexpr std::string_view cfConverterRuleFolder = "Ordalink_ConverterRuleFolder";
inline constexpr std::string_view cfConverterConnectionRuleDestination = "Ordalink_ConverterConnectionRuleDestination";
inline constexpr std::string_view cfSMTPTarget = "Ordalink_SMPTTarget";
inline constexpr std::string_view cfWebhookTarget = "Ordalink_WebhookTarget";

// The format's name as the window system sees it (the name itself).
QString ClipboardRegisterFormat(std::string_view iName);

class TClipboardWriter {
public:
  TClipboardWriter();
  // Closes when Close was not called.
  ~TClipboardWriter();
  TClipboardWriter(const TClipboardWriter&) = delete;
  TClipboardWriter& operator=(const TClipboardWriter&) = delete;

  // The text under the format (replacing what was set under it before).
  void SetText(std::string_view iFormat, std::string_view iText);
  // The text as the plain-text copy.
  void SetPlainText(std::string_view iText);
  // The array as indented, unescaped JSON under the format and as plain text.
  void SetJSON(std::string_view iFormat, const IPersistentArrayPtr& iArray);
  // Puts everything set on the clipboard at once.
  void Close();

private:
  std::unique_ptr<QMimeData> fData;
};

bool ClipboardHasFormat(std::string_view iFormat);
// The text under the format; raises EMessage "Cannot read clipboard data: %d"
// when the clipboard does not hold it.
std::string ClipboardGetText(std::string_view iFormat);
std::string ClipboardGetPlainText();
// ClipboardGetText parsed as JSON (parser errors are raised).
IPersistentStoragePtr ClipboardGetJSON(std::string_view iFormat);
