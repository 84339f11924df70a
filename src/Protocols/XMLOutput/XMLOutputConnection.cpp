/*
 * Links the XML template helpers to the parameter system: the configured template yields one
 * writable string parameter per variable. Each parameter write stores the value and renders the
 * whole template into the configured file. The constructor checks the template and file name
 * before any member that depends on them is built.
 */
#include "Protocols/XMLOutput/XMLOutputConnection.h"

#include "Classes/Values/GlobalTypes.h"

#include <fmt/printf.h>

// ---------------------------------------------------------------------------
// TXMLOutputConnectionConfigData

const TSettingsTable& TXMLOutputConnectionConfigData::SettingsTable()
{
  using T = TXMLOutputConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Filename", &T::Filename),
      Setting("Template", &T::Template),
  });
  return cTable;
}

void TXMLOutputConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  for (const std::string& name : TemplateParameterNames(Template))
    iAdd(TParameterInfo::Create(name, name, "", TParameterValueDefinition::NewString(), paWrite));
}

// ---------------------------------------------------------------------------
// TXMLOutputConnection

namespace {

// Runs inside the member initialiser so that a bad template or an empty file name raises before
// fVariables is collected; it returns the configuration so the call can be chained.
const TXMLOutputConnectionConfigData& CheckedConfig(const TXMLOutputConnectionConfigData& config)
{
  try {
    LoadSXMLDocument(config.Template);
  } catch (const std::exception& e) {
    throw EConnectionError(fmt::sprintf("Error parsing XML template: %s", e.what()));
  }
  if (config.Filename.empty()) throw EConnectionError("Filename is empty");
  return config;
}

}  // namespace

// fValues is built from fVariables, which works because fVariables is declared, and so
// initialised, first.
TXMLOutputConnection::TXMLOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fVariables(CollectTemplateVariables(CheckedConfig(ConfigData()).Template)),
      fValues(fVariables)
{
}

void TXMLOutputConnection::SetVariable(std::string_view iName, std::string iValue)
{
  // The lock is held through rendering and saving, so two writes cannot interleave their values or
  // their files.
  std::lock_guard lock(fValuesLock);
  fValues.Set(iName, std::move(iValue));
  // The file named in the configuration, nothing else: no value reaches the path.
  RenderXMLTemplate(ConfigData().Template, fValues)->SaveToFile(ConfigData().Filename, true);
}

void TXMLOutputConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // Any value is stored as its text; Echo reports the write back as handled.
  SetVariable(ioInfo.Parameter, ioInfo.Value.ToString());
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
