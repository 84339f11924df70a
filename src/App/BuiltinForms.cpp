/*
 * Returns a new registry set, filled by registering the row forms of TBuiltinConnectionTypes.
 */
#include "App/BuiltinForms.h"

#include "BuiltinFamilyForms.h"
#include "Protocols/BuiltinTypes.h"

TFormRegistries MakeBuiltinFormRegistries()
{
  TFormRegistries registries;
  RegisterTypeRowForms<TBuiltinConnectionTypes>(registries);
  return registries;
}
