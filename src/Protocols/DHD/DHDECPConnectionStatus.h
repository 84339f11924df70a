#pragma once
// The status window of connections with 4095 logics (DHD ECP, VirtualCore):
// the base window plus a page "Logic Wall", a 64 x 64 parameter wall whose
// cell n shows "logic/n" (cell 0 stays unbound), filled from the parameter
// cache with the list (at the first showing) and then fed with the
// connection's declarations and state changes.

#include "GUI/ConnectionStatusForm.h"

class TParameterWall;

class TLogicWallStatusForm : public TBaseConnectionStatusForm {
  Q_OBJECT
public:
  static constexpr int cWallSize = 64;  // the smallest square holding 4095 cells

  TLogicWallStatusForm(QWidget* iParent, TEngine& iEngine, TGuiMessageRouter& iRouter, std::string iConnectionID);

  void ReceiverDeclareParameter(const TDeclareParameterMessage& iMessage) override;
  void ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage) override;

  TParameterWall* fLogicWall;

protected:
  void ParametersLoaded(const std::vector<TParameterCacheItem>& iItems) override;
};

class TDHDECPConnectionStatusForm final : public TLogicWallStatusForm {
public:
  using TLogicWallStatusForm::TLogicWallStatusForm;
};
