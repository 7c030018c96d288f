#pragma once
// The console's four commands. Each takes the position of its first argument after the
// command word and returns the exit code.
#include "engine/trim/trim.h"

namespace pelmor {

class TConsoleRun;

// hooks: tests only, given to every trim and recovery of the command.
int RunAnalyse(int first);
int RunTrim(int first, const TTrimHooks& hooks = {});
int RunBatch(int first, const TTrimHooks& hooks = {});
int RunRecover(int first, const TTrimHooks& hooks = {});

// The JSON report of every item, when "--json" was given: saved to the file, or printed on
// standard output for "-".
void WriteJsonReport(TConsoleRun& run);

}  // namespace pelmor
