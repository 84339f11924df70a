#pragma once
// Crash reporting: a fatal signal or std::terminate writes a backtrace to a
// bug-report file (normally "bugreport.txt" in the data folder) and ends the
// process with the default action of the signal.

#include <string>

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// std::terminate. Calling it again only changes the file.
void InstallCrashReporter(const std::string& iBugReportFile);

// Writes a report of the calling thread to the bug-report file now, without
// ending the process ("Create Bug Report"); iDetails (a description of the
// program's state) goes before the backtrace. Returns false when it could not write.
bool WriteBugReport(const std::string& iReason, const std::string& iDetails = {});

// The file reports are written to (empty before InstallCrashReporter).
std::string GetBugReportFile();
