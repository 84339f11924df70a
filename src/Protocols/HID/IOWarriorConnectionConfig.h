#pragma once
// The dialog of the "IOWarrior" connection type: the HID dialog whose
// "Select Device..." lists IOWarrior boards only.

#include "Protocols/HID/BaseHIDConnectionConfig.h"
#include "Protocols/HID/IOWarriorConnection.h"

class TIOWarriorConnectionConfigForm : public TBaseHIDConnectionConfigForm {
public:
  TIOWarriorConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                 TBaseConnectionConfigData& iConfigData, bool iIsNew)
      : TBaseHIDConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
  {
    fFilterVendorID = cIOWarriorVendorID;
  }
};
