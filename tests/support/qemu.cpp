/*
 * Runs qemu-img and qemu-io through RunOrFail to build qcow2 images, and turns the JSON block map
 * that qemu-img prints into TQemuMapRun records.
 */
#include "tests/support/qemu.h"

#include <nlohmann/json.hpp>

#include "tests/support/testtools.h"

namespace pelmor::test {

// options and size go into the command unquoted, so they must be plain shell words; path and the
// io commands are quoted here.
void MakeQcow2(const std::string& path, const std::string& options, const std::string& size,
               const std::vector<std::string>& io) {
  RunOrFail("qemu-img create -q -f qcow2 " + (options.empty() ? "" : "-o " + options + " ") +
            ShellQuote(path) + " " + size);
  if (io.empty()) return;
  std::string command = "qemu-io -f qcow2";
  for (const std::string& c : io) command += " -c " + ShellQuote(c);
  RunOrFail(command + " " + ShellQuote(path));
}

std::vector<TQemuMapRun> QemuMap(const std::string& path, const std::string& format) {
  const std::string out = RunOrFail("qemu-img map --output=json " +
                                    (format.empty() ? "" : "-f " + format + " ") +
                                    ShellQuote(path));
  std::vector<TQemuMapRun> runs;
  for (const nlohmann::json& r : nlohmann::json::parse(out)) {
    TQemuMapRun run;
    run.Start = r.at("start").get<int64_t>();
    run.Length = r.at("length").get<int64_t>();
    run.Data = r.at("data").get<bool>();
    run.Present = r.at("present").get<bool>();
    // The keys above are read with at(), which throws when one is missing. This one is optional,
    // and without it Offset stays -1.
    if (r.contains("offset")) run.Offset = r.at("offset").get<int64_t>();
    runs.push_back(run);
  }
  return runs;
}

}  // namespace pelmor::test
