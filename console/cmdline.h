#pragma once
// The console program's body: the arguments, the dispatch on the command word, the usage
// text and the option parser with each command's set of allowed options.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/core/version.h"
#include "engine/filesystems/volume.h"
#include "engine/trim/trim.h"

namespace pelmor {

inline constexpr char ProductName[] = "Tallowbrook Pellimor";
inline constexpr const char* ProductVersion = ProductVersionText;

// Exit codes of the program.
inline constexpr int ExitOk = 0;
inline constexpr int ExitDeclined = 1;
inline constexpr int ExitFailed = 2;
inline constexpr int ExitUsage = 3;

// Option bits of a command's mask.
inline constexpr uint32_t OptFormat = 1;      // --format
inline constexpr uint32_t OptJson = 2;        // --json
inline constexpr uint32_t OptTrim = 4;        // --block-size --layout --discard --zero-free --no-verify
inline constexpr uint32_t OptReplace = 8;     // --replace
inline constexpr uint32_t OptOutputDir = 16;  // --output-dir
inline constexpr uint32_t OptProgress = 32;   // --progress

inline constexpr uint32_t AnalyseMask = 3;
inline constexpr uint32_t TrimMask = 47;
inline constexpr uint32_t BatchMask = 62;

// What one command was asked to do.
struct TCommandLine {
  TContainerFormat Format = TContainerFormat::cfAuto;
  std::string JsonFile;  // "-": standard output
  TTrimOptions Options = DefaultTrimOptions();
  bool Replace = false;
  std::string OutputDir;
  bool Progress = false;
  std::vector<std::string> Args;
};

// The process's arguments (index 0 is the program). Set once by main.
void SetProgramArguments(int argc, const char* const* argv);
void SetProgramArguments(std::vector<std::string> arguments);
// Number of arguments after the program.
int Utf8ParamCount();
// The argument at index (0 the program); empty outside the range.
std::string Utf8ParamStr(int index);

// The program body: RunMain, with an escaping exception printed as "Error: " and its
// message on standard error and exit code 2. Returns the exit code. The hooks (tests
// only; empty in the product) go with every trim and recovery the command runs.
int RunProgram(const TTrimHooks& hooks = {});
// Dispatch on the first argument; returns the exit code.
int RunMain(const TTrimHooks& hooks = {});
// The usage text on standard output.
void WriteUsage();

// Where the option parser stands.
struct TArgumentState {
  int Index = 0;  // the current argument
};
// The value of the option at the current position: the next argument becomes current.
// Without one, "<option> needs a value" on standard error and false.
bool NextArgument(TArgumentState& state, std::string& value);

// Parses the arguments from position first on (1-based, as Utf8ParamStr counts) with the
// options allowed by mask. On false a message is on standard error.
bool ParseCommandLine(int first, uint32_t mask, TCommandLine& commandLine);

// "keep", "single", "split", ignoring ASCII case; false sets olKeep.
bool ParseLayoutName(const std::string& text, TOutputLayout& layout);
// "512K", "1M", "2m", "32MB", "1gb", "4096": a count with an optional K, M or G suffix
// (and an optional B). False (size 0) otherwise.
bool ParseByteSize(const std::string& text, int64_t& size);
// Comma-separated "page"/"pagefile", "hiber"/"hibernation", "swap", "all", added to the
// selection; an empty piece is refused, an empty text accepted.
bool ParseDiscardList(const std::string& text, TDiscardSelection& selection);
// True when fileName + ".tmp" can be created (it is deleted again).
bool CanWriteReportFile(const std::string& fileName);

}  // namespace pelmor
