/*
 * Carries out the analyse, trim, batch and recover commands. The first three parse their options,
 * build a TConsoleRun, hand images to its Runner and wait in WaitForRunner until the work is done.
 * Their readable report goes to standard output, the JSON report follows, the outcome goes to
 * standard error, and FinishWithJsonReport settles the exit code. RunRecover uses neither the
 * option parser nor a runner and works on one disk directly. With "--json -" the readable report
 * is left out, so that standard output carries the JSON alone.
 */
#include "console/commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "console/cmdline.h"
#include "console/consolerun.h"
#include "console/textreport.h"
#include "engine/core/errors.h"
#include "engine/trim/analyse.h"
#include "engine/trim/jobs.h"
#include "engine/trim/recover.h"
#include "engine/trim/replace.h"
#include "engine/trim/report.h"
#include "engine/trim/space.h"

namespace pelmor {

namespace {

// A JSON target that would land on an image or an output of the run is a usage error,
// found before any work starts.
bool JsonTargetIsFine(const TCommandLine& commandLine, const std::vector<std::string>& images,
                      const std::vector<std::string>& outputs) {
  // An empty message means the target is acceptable; any other text is the complete line for the
  // user.
  const std::string message = CheckJsonTarget(commandLine.JsonFile, images, outputs);
  if (message.empty()) return true;
  std::cerr << message << '\n';
  return false;
}

// The work paths an in-place trim of the image writes beside it.
std::vector<std::string> WorkPathsOf(const std::string& image) {
  return {image + TempSuffix, image + OldSuffix};
}

// Every file of every listed image, and every file the run's trims wrote or will write.
void CollectRunFiles(TConsoleRun& run, const TTrimTargetArray* targets, bool inPlace,
                     std::vector<std::string>& images, std::vector<std::string>& outputs) {
  std::lock_guard<TJobRunner> lock(*run.Runner);
  for (const auto& item : run.Runner->Items()) {
    // An analysis can list several files for one image. Without such a list the item's own name is
    // the only file known.
    if (item->Analysis && !item->Analysis->Files.empty())
      images.insert(images.end(), item->Analysis->Files.begin(), item->Analysis->Files.end());
    else
      images.push_back(item->FileName);
    if (item->TrimReport)
      outputs.insert(outputs.end(), item->TrimReport->Rebuild.OutputFiles.begin(),
                     item->TrimReport->Rebuild.OutputFiles.end());
  }
  // A batch that only lists passes no targets: nothing will be written, so the files found so far
  // are enough.
  if (!targets) return;
  for (const auto& target : *targets) {
    if (!target.Item) continue;
    if (inPlace) {
      for (auto& path : WorkPathsOf(target.Item->FileName)) outputs.push_back(path);
    } else if (!target.Output.empty()) {
      // One output can become several files, depending on the options, so the list is worked out
      // instead of taking target.Output alone.
      const auto files = ExpectedOutputFiles(target.Output, target.Item->Analysis.get(),
                                             run.CommandLine.Options);
      outputs.insert(outputs.end(), files.begin(), files.end());
    }
  }
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that does not
// exist gives false, and RunBatch then treats it as an image.
bool IsExistingFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string WriteJsonReport(TConsoleRun& run) {
  const std::string& target = run.CommandLine.JsonFile;
  if (target.empty()) return {};
  TJsonObject report;
  {
    // The lock is held only while the report is built from the items; formatting and saving work
    // on the finished object without holding up the runner.
    std::lock_guard<TJobRunner> lock(*run.Runner);
    report = BuildReport(run.Runner->ItemList());
  }
  if (target == "-") {
    std::cout << FormatReport(report) << '\n';
    std::cout.flush();
  } else {
    // Only EInOutError becomes the returned text. Any other exception passes through to the
    // caller.
    try {
      SaveReport(report, target);
    } catch (const EInOutError& e) {
      return e.Message();
    }
  }
  return {};
}

// A failed save only worsens a good result: code 0 becomes 2, while 1 (declined) and 2 stay as
// they are.
int FinishWithJsonReport(int code, const std::string& jsonError) {
  if (jsonError.empty()) return code;
  std::cout.flush();
  std::cerr << "Error: The JSON report was not saved: " << jsonError << '\n';
  return code == ExitOk ? ExitFailed : code;
}

int RunAnalyse(int first) {
  TCommandLine commandLine;
  if (!ParseCommandLine(first, AnalyseMask, commandLine)) return ExitUsage;
  // The parser has already printed its own message when it fails; a wrong number of arguments gets
  // the usage text instead.
  if (commandLine.Args.size() != 1) {
    WriteUsage();
    return ExitUsage;
  }
  const std::string& image = commandLine.Args[0];
  if (!JsonTargetIsFine(commandLine, {image}, {})) return ExitUsage;

  TConsoleRun run(commandLine);
  // The runner keeps the item; this pointer is used only while run exists, and its results are
  // read after the wait.
  TImageItem* item = run.Runner->AddImage(image, commandLine.Format);
  run.WaitForRunner();
  if (item->AnalysisState == TAnalysisState::asReady && item->Analysis &&
      commandLine.JsonFile != "-") {
    WriteAnalysisReport(std::cout, *item->Analysis);
    std::cout.flush();
  }
  // Saved before the outcome is written, but an error is kept in jsonError so that it is printed
  // after the outcome line.
  const std::string jsonError = WriteJsonReport(run);
  run.WriteOutcome(*item, run.StopRequested);
  return FinishWithJsonReport(run.ComputeExitCode(), jsonError);
}

int RunTrim(int first, const TTrimHooks& hooks) {
  TCommandLine commandLine;
  // TrimMask 47 is 32 + 8 + 4 + 2 + 1: every option except --output-dir (16).
  if (!ParseCommandLine(first, TrimMask, commandLine)) return ExitUsage;
  commandLine.Options.Hooks = hooks;
  if (commandLine.Format != TContainerFormat::cfAuto && commandLine.Replace) {
    std::cerr << "--replace keeps the source format; drop --format\n";
    return ExitUsage;
  }
  // In place only the image is named; otherwise the image and then the output.
  const size_t wanted = commandLine.Replace ? 1 : 2;
  if (commandLine.Args.size() != wanted) {
    WriteUsage();
    return ExitUsage;
  }
  TTrimOptions options = commandLine.Options;
  // QueueTrim is given only the options, so the format asked for has to be copied into them.
  options.Format = commandLine.Format;
  const std::string& image = commandLine.Args[0];
  // Paths a user gives are stored expanded, as the image's is.
  const std::string output =
      commandLine.Replace ? std::string() : ExpandFileName(commandLine.Args[1]);
  // An in-place trim has no output name, so its two work paths take that place in the check.
  if (!JsonTargetIsFine(commandLine, {image},
                        commandLine.Replace ? WorkPathsOf(image) : std::vector{output}))
    return ExitUsage;

  TConsoleRun run(commandLine);
  // The source is always detected here: in this command --format names the form of the output,
  // whereas RunAnalyse passes it on as the form of the image.
  TImageItem* item = run.Runner->AddImage(image, TContainerFormat::cfAuto);
  run.WaitForRunner();
  // A stop during the analysis must not be followed by a new trim, so nothing is queued after one.
  if (!run.StopRequested) {
    // Refused when the analysis was declined or failed: then there is nothing to run.
    run.Runner->QueueTrim(item, options, commandLine.Replace, output, false);
    run.WaitForRunner();
  }
  if (item->TrimState == TTrimState::tsSaved && item->TrimReport) {
    if (commandLine.JsonFile != "-") {
      WriteTrimReport(std::cout, *item->TrimReport);
      std::cout.flush();
    }
    // The trim itself succeeded, so this is only a warning and the exit code is not changed by it.
    if (!item->TrimReport->LeftBehind.empty())
      std::cerr << "Warning: the trimmed disk is in place but " << item->TrimReport->LeftBehind
                << " could not be deleted; remove it by hand\n";
  }
  const std::string jsonError = WriteJsonReport(run);
  run.WriteOutcome(*item, run.StopRequested);
  return FinishWithJsonReport(run.ComputeExitCode(), jsonError);
}

int RunBatch(int first, const TTrimHooks& hooks) {
  TCommandLine commandLine;
  // BatchMask 62 is 32 + 16 + 8 + 4 + 2: every option except --format (1).
  if (!ParseCommandLine(first, BatchMask, commandLine)) return ExitUsage;
  commandLine.Options.Hooks = hooks;
  if (commandLine.Replace && !commandLine.OutputDir.empty()) {
    std::cerr << "--replace and --output-dir exclude each other\n";
    return ExitUsage;
  }
  if (commandLine.Args.empty()) {
    WriteUsage();
    return ExitUsage;
  }
  const bool inPlace = commandLine.Replace;
  // With neither --replace nor --output-dir the batch only analyses and lists what a trim would
  // free.
  const bool trimMode = inPlace || !commandLine.OutputDir.empty();

  // The images named on the command line (folders are searched later).
  std::vector<std::string> namedImages;
  std::vector<std::string> plannedOutputs;
  for (const auto& argument : commandLine.Args) {
    if (IsExistingFolder(argument)) continue;
    namedImages.push_back(argument);
    if (inPlace) {
      for (auto& path : WorkPathsOf(argument)) plannedOutputs.push_back(path);
    } else if (trimMode) {
      // The output keeps the image's file name: "/data/a.img" with the output folder "/out" is
      // planned as "/out/a.img".
      plannedOutputs.push_back(ExpandFileName(commandLine.OutputDir) + "/" +
                               std::filesystem::path(argument).filename().string());
    }
  }
  if (!JsonTargetIsFine(commandLine, namedImages, plannedOutputs)) return ExitUsage;

  // Created only after the first JSON check, so a usage error found up to there leaves no new
  // folder behind. The folder is tested again because the path must end up as a folder, whatever
  // create_directories reported.
  if (!commandLine.OutputDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(commandLine.OutputDir, error);
    if (error || !IsExistingFolder(commandLine.OutputDir))
      throw EIOError(Format("Cannot create %s", {commandLine.OutputDir}));
  }

  TConsoleRun run(commandLine);
  for (const auto& argument : commandLine.Args) {
    if (IsExistingFolder(argument))
      run.Runner->AddFolder(argument);
    else
      run.Runner->AddImage(argument, TContainerFormat::cfAuto);
  }
  // Each item gets one line only. In trim mode the lines wait until the trims are over, or they
  // would show the analysis instead of the trim's result.
  run.ListResults = !trimMode;
  run.WaitForRunner();

  if (trimMode && !run.StopRequested) {
    TImageItemList ready;
    run.Runner->CollectReady({}, ready);
    TTrimTargetArray targets = run.Runner->PlanTargetsWith(ready, inPlace, commandLine.OutputDir,
                                                          commandLine.Options, true);
    // Now every image found in the folders is known: check the JSON target once more,
    // before any trim starts.
    std::vector<std::string> images;
    std::vector<std::string> outputs;
    CollectRunFiles(run, &targets, inPlace, images, outputs);
    if (!JsonTargetIsFine(commandLine, images, outputs)) return ExitUsage;
    TSpaceReport space;
    // A tight volume only causes a warning; the batch starts all the same.
    run.Runner->SpaceCheck(space, targets, inPlace, commandLine.Options.Discards);
    for (const auto& volume : space.Volumes)
      if (volume.Verdict == svTight) std::cerr << "Warning: " << SpaceTightText(volume) << '\n';
    // A batch writes every image in the form its options give: advice on another form is
    // the trim command for that image.
    TTrimOptions options = commandLine.Options;
    options.FormatFixed = true;
    run.Runner->StartBatch(targets, options, inPlace, false);
  } else if (!commandLine.JsonFile.empty()) {
    std::vector<std::string> images;
    std::vector<std::string> outputs;
    CollectRunFiles(run, nullptr, false, images, outputs);
    if (!JsonTargetIsFine(commandLine, images, outputs)) return ExitUsage;
  }
  // Switched on for every mode. A listing batch has already printed its lines, and NextLine keeps
  // them from appearing twice; a trim batch prints them during this wait.
  run.ListResults = true;
  run.WaitForRunner();

  TJobTotals totals;
  {
    std::lock_guard<TJobRunner> lock(*run.Runner);
    totals = run.Runner->Totals(commandLine.Options.Discards);
  }
  // The lines of the single images went to standard error in the "-" case, but the totals line is
  // dropped, as the JSON must stand alone.
  if (commandLine.JsonFile != "-") {
    std::cout << '\n' << BatchTotalsLine(totals, inPlace, trimMode);
    std::cout << '\n';
    std::cout.flush();
  }
  const std::string jsonError = WriteJsonReport(run);
  if (run.StopRequested) std::cerr << "Stopped\n";
  // As trim and analyse do, for each image with an interrupted trim's files beside it: its
  // line says only what failed (a disk set aside cannot be opened, say).
  {
    std::lock_guard<TJobRunner> lock(*run.Runner);
    for (const auto& item : run.Runner->Items())
      if (item->Leftover != TLeftover::loNone) std::cerr << LeftoverPointerText(*item);
  }
  return FinishWithJsonReport(run.ComputeExitCode(), jsonError);
}

int RunRecover(int first, const TTrimHooks& hooks) {
  // The count leaves out the program but includes the command word, so equality means exactly one
  // argument: "recover disk.img" has a count of 2, and its path stands at position 2.
  if (Utf8ParamCount() != first) {
    WriteUsage();
    return ExitUsage;
  }
  const std::string path = ExpandFileName(Utf8ParamStr(first));
  // What lies beside the disk now, to say what went.
  std::vector<std::string> workPaths;
  // The link is resolved first because the work files are looked for beside the file it leads to,
  // while the messages name the path the user gave. This must run before the recovery, which may
  // remove them.
  for (const auto& work : WorkPathsOf(ResolveImageLink(path)))
    if (PathExists(work)) workPaths.push_back(work);
  // Each result that is returned ends in ExitOk, also when there was nothing to do; the number
  // only selects the message.
  switch (RecoverInterruptedTrim(path, hooks.SwapStep)) {
    case 0:
      std::cout << "Nothing is left over beside " << path << ".\n";
      return ExitOk;
    case 1:
      std::cout << path << " was in place; what the interrupted trim left beside it is removed.\n";
      return ExitOk;
    case 2:
      std::cout << "The original is back in place as " << path << ".\n";
      return ExitOk;
    case 3:
      std::cout << "The original was already wholly aside, so the trimmed disk is put in place as "
                << path << ".\n";
      return ExitOk;
    default: {
      // An unfinished copy, or a trim whose disk had gone: its work files are gone, nothing
      // of a disk was lost.
      std::string removed;
      // Only paths that were there before and are gone now are named, joined by " and " when both
      // went.
      for (const auto& work : workPaths)
        if (!PathExists(work)) removed += (removed.empty() ? "" : " and ") + work;
      std::cout << "Removed " << (removed.empty() ? "the work files" : removed)
                << ", left by an unfinished trim; there was no disk under " << path
                << " to put back.\n";
      return ExitOk;
    }
  }
}

}  // namespace pelmor
