/*
 * Lists the four DHD connection types as rows of one tuple. Each row holds a number, the
 * connection class, its configuration data and, where it has them, its dialog and its status form.
 * The ECP row is the only one with a status form, and the 2200 row has no dialog.
 */
#pragma once
// The DHD family's connection types, with their places in the type picker
// (see Classes/Connections/TypeRows.h).

#include "Classes/Connections/TypeRows.h"
#include "Protocols/DHD/DHD2200Connection.h"
#include "Protocols/DHD/DHDControlAPIConnection.h"
#include "Protocols/DHD/DHDECPConnection.h"
#include "Protocols/DHD/DHDRESTConnection.h"

// These forms are only declared here; DHDForms.h includes the headers that define them.
class TDHDECPConnectionConfigForm;
class TDHDECPConnectionStatusForm;
class TDHDRESTConnectionConfigForm;
class TDHDControlAPIConnectionConfigForm;

using TDHDTypes = std::tuple<
    TTypeRow<20, TDHDECPConnection, TDHDECPConnectionConfigData, TDHDECPConnectionConfigForm, TDHDECPConnectionStatusForm>,
    TTypeRow<150, TDHDRESTConnection, TDHDRESTConnectionConfigData, TDHDRESTConnectionConfigForm>,
    TTypeRow<170, TDHD2200Connection, TDHD2200ConnectionConfigData>,
    TTypeRow<340, TDHDControlAPIConnection, TDHDControlAPIConnectionConfigData, TDHDControlAPIConnectionConfigForm>>;
