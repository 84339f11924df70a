#pragma once
// The dialogs and status windows of rows of the type table (Classes/Connections/TypeRows.h).
// The window fills its registries from the whole table (App/BuiltinForms.h);
// a family's tests can register their own rows only.

#include "Classes/Connections/TypeRows.h"
#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/ConnectionStatusForm.h"

#include <type_traits>

struct TFormRegistries {
  TConnectionConfigFormRegistry ConfigForms;
  TConnectionStatusFormRegistry StatusForms;
};

// Registers each row's dialog (its own, or its family's with the settings
// table's rows) and its status window where it has its own. The classes the
// rows name must be complete here.
template <class TRows>
void RegisterTypeRowForms(TFormRegistries& ioRegistries)
{
  ForEachTypeRow<TRows>([&]<class TRow>() {
    using TConfigData = typename TRow::TConfigData;
    using TFamilyForm = TFamilyConfigFormOf<TConfigData>;
    if constexpr (std::is_same_v<typename TRow::TConfigForm, TFamilyConfigForm>) {
      ioRegistries.ConfigForms.Register<TFamilyForm, TConfigData>();
    } else {
      static_assert(std::is_base_of_v<TFamilyForm, typename TRow::TConfigForm>,
                    "a type's own dialog derives from the dialog of its configuration's family");
      ioRegistries.ConfigForms.Register<typename TRow::TConfigForm, TConfigData>();
    }
    if constexpr (!std::is_same_v<typename TRow::TStatusForm, TBaseStatusWindow>)
      ioRegistries.StatusForms.Register<typename TRow::TStatusForm, TConfigData>();
  });
}
