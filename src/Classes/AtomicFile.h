#pragma once
// Replacing a file so that readers and crashes see either the old or the new
// content, never a half-written file.

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes iBytes to a temporary file in the target's folder, flushes it to disk
// and renames it over iFilename. The new file gets iMode (0600 by default: the
// files written this way may hold passwords). Throws std::system_error.
void WriteFileAtomically(const std::string& iFilename, std::string_view iBytes, mode_t iMode = 0600);
