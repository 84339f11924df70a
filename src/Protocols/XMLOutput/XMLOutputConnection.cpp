#include "Protocols/XMLOutput/XMLOutputConnection.h"

#include "Classes/GlobalTypes.h"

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

const TXMLOutputConnectionConfigData& CheckedConfig(const TBaseConnectionConfigData& iConfigData)
{
  const auto& config = dynamic_cast<const TXMLOutputConnectionConfigData&>(iConfigData);
  try {
    LoadSXMLDocument(config.Template);
  } catch (const std::exception& e) {
    throw EConnectionError(fmt::sprintf("Error parsing XML template: %s", e.what()));
  }
  if (config.Filename.empty()) throw EConnectionError("Filename is empty");
  return config;
}

}  // namespace

TXMLOutputConnection::TXMLOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TBaseParameterConnection(iContext, iConfigData),
      fXMLConfigData(CheckedConfig(iConfigData)),
      fVariables(CollectTemplateVariables(fXMLConfigData.Template)),
      fValues(fVariables)
{
}

void TXMLOutputConnection::SetVariable(std::string_view iName, std::string iValue)
{
  std::lock_guard lock(fValuesLock);
  fValues.Set(iName, std::move(iValue));
  // The file named in the configuration, nothing else: no value reaches the path.
  RenderXMLTemplate(fXMLConfigData.Template, fValues)->SaveToFile(fXMLConfigData.Filename, true);
}

void TXMLOutputConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  SetVariable(ioInfo.Parameter, ioInfo.Value.ToString());
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}
