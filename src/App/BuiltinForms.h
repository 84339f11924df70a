#pragma once
// The dialogs and status windows of every built-in connection type.

#include "GUI/TypeRowForms.h"

TFormRegistries MakeBuiltinFormRegistries();
