#pragma once
// The "XMLOutput" connection type: keeps an XML file up to date with the
// values of the variables of an XML template (see XMLOutputProtocol.h). Every
// variable is a writable string parameter; each write fills the template
// with the current values and replaces the file whole (a temporary file in
// its folder, then renamed), UTF-8 with an XML declaration. Nothing is
// written before the first write, and nothing is read back from an old file.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/XMLOutput/XMLOutputProtocol.h"

#include <mutex>
#include <string>
#include <vector>

class TXMLOutputConnectionConfigData final
    : public TConnectionConfigDataClass<TXMLOutputConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "XMLOutput";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "XML File Output";

  std::string Filename;
  std::string Template;

  // "Filename" and "Template", always written; the dialog shows them itself.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TXMLOutputConnection final
    : public TConnectionOf<TXMLOutputConnectionConfigData, TBaseParameterConnection> {
public:
  // Raises EConnectionError "Error parsing XML template: %s" or "Filename is
  // empty".
  TXMLOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

  // Stores the value of variable iName (a name that is no variable of the
  // template changes nothing) and rewrites the file. Raises on XML and file
  // errors; the value is kept for the next write.
  void SetVariable(std::string_view iName, std::string iValue);

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  const std::vector<std::string> fVariables;  // in the order of first occurrence
  std::mutex fValuesLock;                      // one rendering at a time
  TXMLVariableValues fValues;
};
