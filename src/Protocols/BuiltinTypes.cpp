/*
 * Registers the built-in connection types from the joined row table.
 */
#include "Protocols/BuiltinTypes.h"

void RegisterBuiltinConnectionTypes(TConnectionTypeRegistry& ioRegistry)
{
  RegisterTypeRows<TBuiltinConnectionTypes>(ioRegistry);
}
