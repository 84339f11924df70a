#include "GUI/BaseConnectionConfigForm.h"

void RegisterBuiltinConnectionConfigForms(TConnectionConfigFormRegistry& ioRegistry)
{
  // Each connection family registers its dialog here, next to the order of
  // RegisterBuiltinConnectionTypes. Types without a dialog of their own get
  // the base dialog.
  (void)ioRegistry;
}
