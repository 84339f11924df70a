#pragma once
// Configuration dialogs of connections: the base dialog with the settings of
// every connection, the bases for parameter connections and TCP connections,
// and the registry that finds a connection type's dialog by the class of its
// configuration data.
//
// The rows of the configuration's settings table that have a caption (or a
// list with a page of its own) appear by themselves, on their page and in their
// group, and are loaded, saved and validated by the base: a type whose
// settings all fit such rows needs no dialog class. Otherwise a type's dialog
// derives from the base that matches its configuration data and builds its pages and fills its item lists (enum captions and the like)
// in its constructor. C++ cannot dispatch to an override from a constructor,
// so the loading happens in Init(), which the factory calls once the whole
// object exists:
//
//   class TFooConnectionConfigForm : public TBaseParameterConnectionConfigForm {
//   public:
//     using TConfigDataBase = TFooConnectionConfigData;
//     using TBaseParameterConnectionConfigForm::TBaseParameterConnectionConfigForm;  // or own ctor, same arguments
//   protected:
//     void DoLoad() override { TBaseParameterConnectionConfigForm::DoLoad(); ...ConfigDataAs<TFooConnectionConfigData>()... }
//     void DoSave() override { TBaseParameterConnectionConfigForm::DoSave(); ... }
//     std::string Validate() override { std::string m = TBaseParameterConnectionConfigForm::Validate(); if (!m.empty()) return m; ... }
//   };
//   registry.Register<TFooConnectionConfigForm, TFooConnectionConfigData>();
//
// The dialog edits a clone; the caller's object changes only on "OK". The
// dialog must be destroyed before its parent widget.

#include "Classes/Connections/BaseConnection.h"
#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Connections/BaseTCPConnection.h"
#include "GUI/GuiShared.h"

#include <QDialog>
#include <QLineEdit>

#include <memory>
#include <string>
#include <typeindex>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QGroupBox;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class TEngine;

// What a configuration dialog gets to know of the rest of the program.
struct TConnectionFormEnvironment {
  TEngine* Engine = nullptr;  // not owned; may be null (tests)
  // The configuration of every configured connection (read while the dialog is
  // being set up; for the lists of locations and groups).
  std::vector<const TBaseConnectionConfigData*> Connections;
};

class TBaseConnectionConfigForm : public QDialog {
  Q_OBJECT
public:
  using TConfigDataBase = TBaseConnectionConfigData;

  TBaseConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                            TBaseConnectionConfigData& iConfigData, bool iIsNew);
  // Writes "ActiveTab" and the window bounds to the preferences section.
  ~TBaseConnectionConfigForm() override;

  // The rest of the set-up, once the most derived class is built: DoLoad, the
  // location and group lists, the active page. Called once by the factory.
  void Init();

  // "OK": validation (a message keeps the dialog open), DoSave, the clone into
  // the caller's object, close with OK. False when the dialog stays open.
  bool TryOk();
  // "Edit JSON...": the clone's JSON in the JSON editor; an accepted edit is
  // loaded into the clone and shown in the controls.
  void EditJson();

  bool IsNew() const { return fIsNew; }
  // "ConnectionConfig_<type ID>"
  const std::string& PreferencesSection() const { return fPreferencesSection; }
  // The clone being edited.
  const TBaseConnectionConfigData& EditedConfigData() const { return *fConfigData; }

  // The control of a setting's dialog row (null when the row has none): a
  // QCheckBox, a QLineEdit or a QPlainTextEdit.
  QWidget* SettingControl(std::string_view iKey) const;
  template <class T>
  T* SettingControlAs(std::string_view iKey) const
  {
    return dynamic_cast<T*>(SettingControl(iKey));
  }
  // A group of setting rows (null when there is none).
  QGroupBox* SettingGroup(std::string_view iCaption) const;

  QTabWidget* pcMain;
  QWidget* tsGeneral;
  QVBoxLayout* GeneralPageLayout;  // pages' groups, top to bottom
  QGroupBox* gbGeneral;
  QFormLayout* GeneralLayout;      // rows of the "General" group
  QLineEdit* edID;
  QLineEdit* edDescription;
  QComboBox* cbLocation;
  QComboBox* cbGroup;
  QCheckBox* cbDebugLog;
  QPushButton* btnEditConfig;
  QPushButton* btnOk;
  QPushButton* btnCancel;

protected:
  // Controls <- fConfigData (overrides call the inherited one first).
  virtual void DoLoad();
  // fConfigData <- controls (overrides call the inherited one first).
  virtual void DoSave();
  // Once, at the first showing, after the bounds were restored.
  virtual void DoFirstShow() {}
  // Empty when the input is acceptable, else the message to show. Overrides
  // call the inherited one first and add checks only when it returned nothing.
  virtual std::string Validate();
  // After every change of the ID box (caption; subclasses add their own).
  virtual void IDChanged();
  // For Validate and DoSave: iField is where the user must look. "OK" shows
  // the field's page and focuses the field; returns iMessage.
  std::string FieldError(QWidget& iField, std::string iMessage);

  void UpdateCaption();
  // iPage stays the last page, whatever pages the dialog adds after it.
  void KeepPageLast(QWidget* iPage) { fLastPage = iPage; }
  TBaseConnectionConfigData& ConfigData() { return *fConfigData; }
  // The clone as the dialog's configuration class (do not keep the reference:
  // "Edit JSON..." replaces the clone).
  template <class T>
  T& ConfigDataAs()
  {
    return dynamic_cast<T&>(*fConfigData);
  }
  TEngine* Engine() const { return fEngine; }

  void showEvent(QShowEvent* iEvent) override;

private:
  struct TSettingControlEntry {
    const TSettingRow* Row;
    QWidget* Control;
  };
  void BuildSettingRows();
  // The page of the field named by FieldError, and the focus in the field.
  void ShowErrorField();
  QWidget* SettingPage(const std::string& iPage);
  // The control's value; raises for an integer box that holds no number.
  TSettingValue SettingControlValue(const TSettingControlEntry& iEntry) const;

  TEngine* fEngine;
  TBaseConnectionConfigData& fOriginalConfigData;
  std::unique_ptr<TBaseConnectionConfigData> fConfigData;
  bool fIsNew;
  bool fFirstShow = true;
  bool fInitialized = false;
  QWidget* fLastPage = nullptr;
  std::string fPreferencesSection;
  std::vector<std::string> fLocations;
  std::vector<std::string> fGroups;
  std::vector<TSettingControlEntry> fSettingControls;
  std::vector<std::pair<std::string, QGroupBox*>> fSettingGroups;
  QPointer<QWidget> fErrorField;
};

// Connections with parameters: status parameters and the MQTT bridge page.
class TBaseParameterConnectionConfigForm : public TBaseConnectionConfigForm {
  Q_OBJECT
public:
  using TConfigDataBase = TBaseParameterConnectionConfigData;

  TBaseParameterConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                     TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QCheckBox* cbStatusParameters;
  QWidget* tsMQTT;
  QCheckBox* cbMQTTEnabled;
  QLineEdit* edMQTTClientID;
  QLineEdit* edMQTTTopicPrefix;

protected:
  void DoLoad() override;
  void DoSave() override;
  void IDChanged() override;

private:
  // The placeholders show what the bridge uses for empty boxes.
  void UpdatePlaceholders();
};

// The integer in a port box; raises EMessage "Port: '%s' is not a valid
// integer value" for an empty box or a number out of range.
int PortFromText(const QString& iText);

// The TCP connection types: the rows of "Host" and "Port" form the group
// "Network Connection" on the general page (from the settings table).
class TBaseTCPConnectionConfigFormBase : public TBaseParameterConnectionConfigForm {
  Q_OBJECT
public:
  TBaseTCPConnectionConfigFormBase(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                   TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QGroupBox* gbNetwork;
  QLineEdit* edHost;
  QLineEdit* edPort;
};

template <class TTCPConfigData>
class TBaseTCPConnectionConfigFormT : public TBaseTCPConnectionConfigFormBase {
public:
  using TConfigDataBase = TTCPConfigData;
  using TBaseTCPConnectionConfigFormBase::TBaseTCPConnectionConfigFormBase;
};

using TBaseTCPConnectionConfigForm = TBaseTCPConnectionConfigFormT<TBaseTCPConnectionConfigData>;

// The dialog of the family of configuration class T: the TCP dialog, the
// parameter-connection dialog or the base dialog.
template <class T>
using TFamilyConfigFormOf = std::conditional_t<
    std::is_base_of_v<TBaseTCPConnectionConfigData, T>, TBaseTCPConnectionConfigFormT<T>,
    std::conditional_t<std::is_base_of_v<TBaseParameterConnectionConfigData, T>, TBaseParameterConnectionConfigForm,
                       TBaseConnectionConfigForm>>;

// Creates dialog class TForm and runs its Init.
template <class TForm>
std::unique_ptr<TBaseConnectionConfigForm> CreateConnectionConfigForm(QWidget* iParent,
                                                                       const TConnectionFormEnvironment& iEnvironment,
                                                                       TBaseConnectionConfigData& iConfigData,
                                                                       bool iIsNew)
{
  auto form = std::make_unique<TForm>(iParent, iEnvironment, iConfigData, iIsNew);
  form->Init();
  return form;
}

using TConnectionConfigFormFactory = std::unique_ptr<TBaseConnectionConfigForm> (*)(
    QWidget*, const TConnectionFormEnvironment&, TBaseConnectionConfigData&, bool);

// Configuration-data class -> dialog class. One dialog may serve several classes.
class TConnectionConfigFormRegistry {
public:
  template <class TForm, class TConfigData>
  void Register()
  {
    static_assert(std::is_base_of_v<TBaseConnectionConfigForm, TForm>);
    static_assert(std::is_base_of_v<typename TForm::TConfigDataBase, TConfigData>,
                  "the dialog edits a base class of this configuration");
    fEntries.push_back({std::type_index(typeid(TConfigData)), &CreateConnectionConfigForm<TForm>});
  }

  // The dialog of the first entry for exactly this class (an entry for a
  // parent class does not match); the base dialog when there is none.
  TConnectionConfigFormFactory FindFormClass(std::type_index iConfigDataClass) const;
  TConnectionConfigFormFactory FindFormClass(const TBaseConnectionConfigData& iConfigData) const
  {
    return FindFormClass(std::type_index(typeid(iConfigData)));
  }
  // The dialog for iConfigData, set up and ready to be shown.
  std::unique_ptr<TBaseConnectionConfigForm> CreateForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                                        TBaseConnectionConfigData& iConfigData, bool iIsNew) const;

private:
  struct TEntry {
    std::type_index ConfigDataClass;
    TConnectionConfigFormFactory Factory;
  };
  std::vector<TEntry> fEntries;
};

