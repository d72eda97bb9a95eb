// The command line: modes, packet numbering, output names, console text.
#pragma once

#include <string>

// Runs one invocation. Errors pass through; `current` names the input being
// handled when one is raised, or is empty outside a file. Each packet takes
// its input's name with the extension "tsa" (ReplaceExtension).
void RunCommandLine(int argc, char* argv[], std::string& current);
