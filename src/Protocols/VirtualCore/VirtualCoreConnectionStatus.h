#pragma once
// The VirtualCore's status window: the logic wall of the DHD ECP window.

#include "Protocols/DHD/DHDECPConnectionStatus.h"

class TVirtualCoreConnectionStatusForm final : public TLogicWallStatusForm {
public:
  using TLogicWallStatusForm::TLogicWallStatusForm;
};
