#pragma once
// The console's four commands. Each takes the position of its first argument after the
// command word and returns the exit code.
#include <string>

#include "engine/trim/trim.h"

namespace pelmor {

class TConsoleRun;

// hooks: tests only, given to every trim and recovery of the command.
int RunAnalyse(int first);
int RunTrim(int first, const TTrimHooks& hooks = {});
int RunBatch(int first, const TTrimHooks& hooks = {});
int RunRecover(int first, const TTrimHooks& hooks = {});

// The JSON report of every item, when "--json" was given: saved to the file, or printed on
// standard output for "-". Returns why the file could not be saved, empty when it was (or
// none was asked for): the caller says so after the run's own outcome.
std::string WriteJsonReport(TConsoleRun& run);
// Prints that the JSON report was not saved (when jsonError says why) and returns the exit
// code: the run's own, or a failure where the run itself went well.
int FinishWithJsonReport(int code, const std::string& jsonError);

}  // namespace pelmor
