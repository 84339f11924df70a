/*
 * Fills a connection-type registry for tests with just the builtin connection types.
 */
#include "Protocols/BuiltinTypes.h"
#include "support/TestedTypes.h"

void RegisterTestedConnectionTypes(TConnectionTypeRegistry& ioRegistry)
{
  RegisterBuiltinConnectionTypes(ioRegistry);
}
