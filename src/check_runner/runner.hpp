// The check runner's program: start-up, then the check table run in terminal mode or served to a
// build system, and the exit status.
#pragma once

#include "check_runner/check.hpp"

namespace check_runner {

// The program's whole life, in this order: start-up, which raises the soft stack limit towards
// 16 MiB (never above the hard limit, never lowering it) and installs the fault handlers, before
// anything is written; then parses the command line (a refused argument: a message on standard
// error and status 1), and runs `table` in server mode (runServerMode) for "--listen=-", else in
// terminal mode (runTerminalMode). Returns the exit status.
int runMain(CheckTable table, int argc, char** argv);

}  // namespace check_runner
