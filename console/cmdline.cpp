/*
 * Keeps the program's arguments, runs the command that the first one names and parses options for
 * the commands. SetProgramArguments has to come before RunProgram, because every lookup reads the
 * one shared list, in which entry 0 is the program itself. RunProgram wraps RunMain and turns
 * exceptions into an exit code; RunMain gives each command the index where its own arguments
 * start. ParseCommandLine walks the list from such an index, accepts only the options its mask
 * allows and reports what is wrong, while the small value parsers just return false.
 */
#include "console/cmdline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>

#include "engine/core/arith.h"
#include "console/commands.h"
#include "engine/trim/analyse.h"
#include "engine/trim/discovery.h"

namespace pelmor {

namespace {

// Built on the first call, so it is ready whatever the order in which static objects are
// initialised. Nothing locks it: set the arguments before other threads read them.
std::vector<std::string>& ProgramArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

// Changes only a to z, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unaltered.
std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Spaces and control characters off both ends.
std::string TrimText(const std::string& text) {
  // The text kept is [first, last): " a b " ends with 1 and 4 and gives "a b", and a blank text
  // ends with both equal and gives an empty string. The casts matter where char is signed: UTF-8
  // bytes from 0x80 up would be negative and be cut off as control characters.
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

// Goes to standard error, so complaints stay out of output that is piped or saved.
void Complain(const std::string& message) { std::cerr << message << '\n'; }

// One entry is one printed line. Literals with no comma between them join into a single line, as
// some long entries here do on purpose, so a forgotten comma silently merges two lines.
// PELMOR_VERSION must be a string literal for the same joining to work.
const char* const UsageLines[] = {
    "Tallowbrook Pellimor " PELMOR_VERSION,
    "",
    "Usage: pelmor analyse [--format <fmt>] [--json <file>] <image>",
    "       pelmor trim [options] <image> <output>",
    "       pelmor trim --replace [options] <image>",
    "       pelmor batch [options] <image or folder>...",
    "       pelmor batch --replace [options] <image or folder>...",
    "       pelmor batch --output-dir <folder> [options] <image or folder>...",
    "       pelmor recover <image>",
    "       pelmor --version",
    "",
    "  --format <fmt>     auto (default), raw, vhdx, vhd, vdi, vmdk, qcow2;",
    "                     for trim: the output format, default by extension",
    "  --block-size <n>   output block size, e.g. 512K, 1M, 2M, 32M;",
    "                     default: the format's own (raw 1M, VHDX 1M, VHD 2M, VDI 1M, VMDK "
    "64K, qcow2 64K)",
    "  --layout <how>     keep (default), single or split: a VMware disk kept in pieces stays "
    "so as",
    "                     VMDK unless single is asked; split cuts any VMDK copy into pieces of "
    "2 GB",
    "  --discard <list>   page, hiber, swap or all; separated by commas",
    "  --zero-free        zero the free space inside kept blocks",
    "  --no-verify        skip the read-back comparison (never with --replace)",
    "  --replace          write beside the image in its own format, verify, swap it in",
    "  --output-dir <f>   batch: write each trimmed copy into this folder under its own name",
    "  --json <file>      also write the report as JSON; - prints it instead of the text",
    "  --progress         trim, batch: show the percentage done on standard error",
    "",
    "batch lists every image named or found under a folder (searched in depth) with what",
    "a trim would free; with --replace or --output-dir it trims them one after another",
    "and carries on past an image that is declined or fails.",
    "",
    "Ctrl+C stops a run cleanly: the unfinished output is removed, the image untouched.",
    "recover puts a disk back in order after a --replace that was killed: the original",
    "comes back, or the trimmed disk is put in place if the original was already wholly "
    "aside.",
    "",
    "Exit codes: 0 ok, 1 declined, 2 error, 3 usage",
};

}  // namespace

void SetProgramArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // A null entry becomes an empty string, as a std::string must not be built from a null pointer;
  // keeping its place leaves the later indices right.
  for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
  SetProgramArguments(std::move(arguments));
}

void SetProgramArguments(std::vector<std::string> arguments) {
  ProgramArguments() = std::move(arguments);
}

// Leaves out the program's name: three entries give 2, which is also the last valid index. An
// empty list gives 0 rather than -1.
int Utf8ParamCount() {
  const auto& arguments = ProgramArguments();
  return arguments.empty() ? 0 : static_cast<int>(arguments.size()) - 1;
}

// Index 0 is the program's name. An index outside the list gives an empty string instead of an
// error, so a caller that must tell a missing argument from an empty one compares with
// Utf8ParamCount first.
std::string Utf8ParamStr(int index) {
  const auto& arguments = ProgramArguments();
  if (index < 0 || static_cast<size_t>(index) >= arguments.size()) return {};
  return arguments[static_cast<size_t>(index)];
}

int RunProgram(const TTrimHooks& hooks) {
  int code = ExitFailed;
  try {
    code = RunMain(hooks);
  } catch (const std::exception& e) {
    // Flushed first, so that what the command had already printed comes before the error when both
    // streams go to one place.
    std::cout.flush();
    std::cerr << "Error: " << e.what() << '\n';
    code = ExitFailed;
  }
  std::cout.flush();
  return code;
}

// Command names are matched exactly, case included. The 2 passed on is the index just after the
// command; a missing or unknown command prints the usage and returns ExitUsage.
int RunMain(const TTrimHooks& hooks) {
  if (Utf8ParamCount() < 1) {
    WriteUsage();
    return ExitUsage;
  }
  const std::string command = Utf8ParamStr(1);
  if (command == "--version") {
    std::cout << ProductName << ' ' << ProductVersion << '\n';
    return ExitOk;
  }
  if (command == "analyse") return RunAnalyse(2);
  if (command == "trim") return RunTrim(2, hooks);
  if (command == "batch") return RunBatch(2, hooks);
  if (command == "recover") return RunRecover(2, hooks);
  WriteUsage();
  return ExitUsage;
}

void WriteUsage() {
  for (const char* line : UsageLines) std::cout << line << '\n';
  std::cout.flush();
}

// Moves state.Index onto the value, so the caller's loop then steps past it: with the option at 3
// the value is read at 4 and parsing goes on at 5. The value is taken as it is, even if it looks
// like an option. When none is left the index stays put, so the message names the option.
bool NextArgument(TArgumentState& state, std::string& value) {
  if (state.Index < Utf8ParamCount()) {
    ++state.Index;
    value = Utf8ParamStr(state.Index);
    return true;
  }
  Complain(Utf8ParamStr(state.Index) + " needs a value");
  return false;
}

// Starts from a fresh TCommandLine, so nothing carries over from an earlier call; after false it
// may be partly filled. Options and plain arguments may come in any order, and a repeated option
// overwrites its earlier value, except that discard lists add up.
bool ParseCommandLine(int first, uint32_t mask, TCommandLine& commandLine) {
  commandLine = TCommandLine{};
  TArgumentState state;
  for (state.Index = first; state.Index <= Utf8ParamCount(); ++state.Index) {
    const std::string argument = Utf8ParamStr(state.Index);
    std::string value;
    if (argument == "--format" && (mask & OptFormat)) {
      if (!NextArgument(state, value)) return false;
      if (!ParseFormatName(value, commandLine.Format)) {
        Complain("Unknown format: " + value);
        return false;
      }
    } else if (argument == "--json" && (mask & OptJson)) {
      if (!NextArgument(state, value)) return false;
      commandLine.JsonFile = value;
    } else if (argument == "--block-size" && (mask & OptTrim)) {
      if (!NextArgument(state, value)) return false;
      int64_t size = 0;
      // A size that parses may still be refused here: 3M is a valid number of bytes but not a
      // power of two.
      if (!ParseByteSize(value, size) || !IsValidBlockSize(size)) {
        Complain("Invalid block size " + value + ": a power of two from " +
                 FormatByteSize(MinBlockSize) + " to " + FormatByteSize(MaxBlockSize) +
                 " is needed");
        return false;
      }
      commandLine.Options.BlockSize = size;
    } else if (argument == "--layout" && (mask & OptTrim)) {
      if (!NextArgument(state, value)) return false;
      if (!ParseLayoutName(value, commandLine.Options.Layout)) {
        Complain("Unknown layout: " + value + "; keep, single or split is needed");
        return false;
      }
    } else if (argument == "--discard" && (mask & OptTrim)) {
      if (!NextArgument(state, value)) return false;
      if (!ParseDiscardList(value, commandLine.Options.Discards)) {
        Complain("Invalid discard list: " + value);
        return false;
      }
    } else if (argument == "--zero-free" && (mask & OptTrim)) {
      commandLine.Options.ZeroFree = true;
    } else if (argument == "--no-verify" && (mask & OptTrim)) {
      commandLine.Options.Verify = false;
    } else if (argument == "--replace" && (mask & OptReplace)) {
      commandLine.Replace = true;
    } else if (argument == "--output-dir" && (mask & OptOutputDir)) {
      if (!NextArgument(state, value)) return false;
      commandLine.OutputDir = value;
    } else if (argument == "--progress" && (mask & OptProgress)) {
      commandLine.Progress = true;
    } else if (argument.size() > 1 && argument[0] == '-') {
      // An option outside the mask fails its own test above and ends here too, like a misspelt
      // one. A lone "-" counts as a plain argument, and a file whose name starts with a dash has
      // to be given as ./-name.
      Complain("Unknown option: " + argument);
      return false;
    } else {
      commandLine.Args.push_back(argument);
    }
  }

  // Checked after the loop, so the order in which the two options were given makes no difference.
  if (commandLine.Replace && !commandLine.Options.Verify) {
    Complain("--replace always verifies; drop --no-verify");
    return false;
  }
  if (commandLine.Replace && commandLine.Options.Layout != TOutputLayout::olKeep) {
    Complain("--replace keeps the layout of the image; drop --layout");
    return false;
  }
  const std::string& json = commandLine.JsonFile;
  // Empty means no report was asked for and "-" means standard output; neither has a file to
  // check.
  if (!json.empty() && json != "-") {
    // Catches a slip such as --json disk.vhdx, where the report would take the name of a disk
    // image.
    if (IsImageFileName(json)) {
      Complain("--json needs a file name; " + json + " is an image");
      return false;
    }
    // Tried before the command does its work, so that a long run does not end with a report it
    // cannot save.
    if (!CanWriteReportFile(json)) {
      Complain("Cannot write the report to " + json);
      return false;
    }
  }
  return true;
}

bool ParseLayoutName(const std::string& text, TOutputLayout& layout) {
  const std::string name = LowerAscii(text);
  if (name == "keep") {
    layout = TOutputLayout::olKeep;
  } else if (name == "single") {
    layout = TOutputLayout::olSingle;
  } else if (name == "split") {
    layout = TOutputLayout::olSplit;
  } else {
    // Unknown text still sets a defined value, so layout never keeps what it held before.
    layout = TOutputLayout::olKeep;
    return false;
  }
  return true;
}

// Splits after the last digit: "512K" gives 512 and K, so 524288. One trailing B is dropped, so
// "2mb" is 2097152 and "12B" is 12. A space before the suffix is refused, and size is 0 whenever
// the result is false.
bool ParseByteSize(const std::string& text, int64_t& size) {
  size = 0;
  std::string number = TrimText(text);
  size_t end = number.size();
  while (end > 0 && !(number[end - 1] >= '0' && number[end - 1] <= '9')) --end;
  std::string suffix = UpperAscii(number.substr(end));
  number.resize(end);
  if (!suffix.empty() && suffix.back() == 'B') suffix.pop_back();
  int64_t multiplier = 0;
  if (suffix.empty()) {
    multiplier = 1;
  } else if (suffix == "K") {
    multiplier = 1024;
  } else if (suffix == "M") {
    multiplier = 1048576;
  } else if (suffix == "G") {
    multiplier = 1073741824;
  } else {
    return false;
  }
  if (number.empty()) return false;
  int64_t value = 0;
  for (char c : number) {
    // The split looked only for the last digit, so other characters can still stand before it:
    // "1.5M" and "-1" fail here.
    if (c < '0' || c > '9') return false;
    // The builtins return true when the result does not fit, so too many digits are refused
    // instead of wrapping round.
    if (__builtin_mul_overflow(value, int64_t{10}, &value) ||
        __builtin_add_overflow(value, int64_t{c - '0'}, &value))
      return false;
  }
  // Dividing the limit first keeps the multiplication below from overflowing: with K,
  // 9007199254740991 is the largest number accepted.
  if (value > std::numeric_limits<int64_t>::max() / multiplier) return false;
  size = value * multiplier;
  return true;
}

// Only adds to selection, so names from an earlier list stay set, and an empty text changes
// nothing. On false, the names before the bad one have already been applied.
bool ParseDiscardList(const std::string& text, TDiscardSelection& selection) {
  if (text.empty()) return true;
  const std::string lower = LowerAscii(text);
  size_t pos = 0;
  while (true) {
    // For "page,swap" the first piece ends at comma 4 and the next starts at 5. An empty piece, as
    // in "page,,swap" or after a trailing comma, matches no name and is refused.
    size_t comma = lower.find(',', pos);
    const std::string piece =
        TrimText(lower.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (piece == "page" || piece == "pagefile") {
      selection.Page = true;
    } else if (piece == "hiber" || piece == "hibernation") {
      selection.Hibernation = true;
    } else if (piece == "swap") {
      selection.Swap = true;
    } else if (piece == "all") {
      selection = AllDiscards;
    } else {
      return false;
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Probes a neighbouring name with .tmp added, so a report already saved under fileName is neither
// opened nor changed.
bool CanWriteReportFile(const std::string& fileName) {
  const std::string probe = fileName + ".tmp";
  // O_EXCL makes the call fail if the name exists, so the file unlinked below is certain to be the
  // one just created.
  int handle = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (handle >= 0) {
    ::close(handle);
    ::unlink(probe.c_str());
    return true;
  }
  // Any other error, such as a missing folder or no permission, means that nothing can be created
  // there.
  if (errno != EEXIST) return false;
  // A file of that name is there already: it may be something precious (even one of the
  // images), so it is only opened for writing, never truncated or deleted here.
  handle = ::open(probe.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // O_NONBLOCK makes the open fail at once on a pipe that nobody reads, where it would otherwise
  // wait, and O_NOCTTY keeps a terminal device from becoming the controlling one.
  if (handle < 0) return false;
  ::close(handle);
  return true;
}

}  // namespace pelmor
