#pragma once
// The windowed part of the program is a module (libordalink_window.so next to
// the program) that the program opens only in windowed mode, so a headless run
// never loads Qt. The module resolves the core's symbols from the program.
// This header names the module's one entry point; it needs no Qt.

struct TEngineOptions;

// File name of the module, looked up in the program's own folder.
inline constexpr const char* cWindowedModuleFile = "libordalink_window.so";
// Symbol of the entry point, and its type: runs the windowed program with the
// engine options (moved from) and returns the exit code.
inline constexpr const char* cWindowedModuleEntry = "OrdalinkRunWindowed";
using TWindowedModuleEntry = int (*)(int* ioArgc, char** ioArgv, TEngineOptions* ioOptions);
