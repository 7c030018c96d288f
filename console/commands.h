#pragma once
// The console's four commands. Each takes the position of its first argument after the
// command word and returns the exit code.
namespace pelmor {

class TConsoleRun;

int RunAnalyse(int first);
int RunTrim(int first);
int RunBatch(int first);
int RunRecover(int first);

// The JSON report of every item, when "--json" was given: saved to the file, or printed on
// standard output for "-".
void WriteJsonReport(TConsoleRun& run);

}  // namespace pelmor
