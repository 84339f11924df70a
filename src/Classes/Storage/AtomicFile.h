#pragma once
// Replacing a file so that readers and crashes see either the old or the new
// content, never a half-written file.

#include <string>
#include <string_view>
#include <sys/types.h>

// Writes iBytes to a temporary file in the target's folder, flushes it to disk
// and renames it over the target. A symbolic link is followed to the file it
// names (the link stays a link and the file is replaced in its own folder). An
// existing file keeps its permission bits; a new one gets iNewFileMode (0600
// by default: most files written this way may hold passwords). Throws
// std::system_error naming iFilename.
void WriteFileAtomically(const std::string& iFilename, std::string_view iBytes, mode_t iNewFileMode = 0600);

// The permission bits a new file gets from open(2) with 0666 under the
// process's umask (for files that hold nothing private).
mode_t DefaultNewFileMode();
