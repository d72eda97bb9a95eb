// The command line: modes, packet numbering, output names, console text.
#pragma once

#include <exception>
#include <string>

#include "cli/options.h"

// The extension a packet's file name gets in place of its image's.
inline constexpr const char* kPacketExtension = "tsa";

// Runs one invocation, read by ParseCommandLine, and returns its exit
// status. Each packet takes its input's name with the extension "tsa"
// (kPacketExtension, by ReplaceExtension), beside the input or in
// --output-dir.
// A file that fails is told on standard error at its turn (ReportFailure)
// and ends the run with its status, or with --keep-going the run goes on and
// ends with the worst status of its failures.
int RunCommandLine(const CommandLine& line);

// Tells a failure on standard error, after the progress lines printed before
// it, and returns the exit status it calls for: 1, or 3 when memory ran out.
// The line is "pixbake: <file>: <message>" (FormatErrorLine; no file outside
// one). Memory that runs out ending the run is told with the fixed text
// "Abnormal program termination"; when the run goes on after it
// (--keep-going), as "pixbake: <file>: Out of memory".
int ReportFailure(const std::string& file, const std::exception_ptr& failure, bool runGoesOn = false);
