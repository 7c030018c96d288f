#pragma once
// The JSON report of the listed images, shared by both programs: built from the runner's
// items while the caller holds the runner's lock, then formatted (two-space indent, " : "
// between name and value) and saved atomically or printed.
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/version.h"
#include "engine/trim/jobs.h"

namespace pelmor {

using TJsonObject = nlohmann::ordered_json;

inline constexpr int ReportSchema = 1;
inline constexpr char ReportProduct[] = "Tallowbrook Pellimor";
inline constexpr const char* ReportVersion = ProductVersionText;

// "auto", "raw", "vhdx", "vhd", "vdi", "vmdk", "qcow2".
std::string ContainerFormatName(TContainerFormat format);
// "other", "inUse", ... "keptAsIs".
std::string ReasonKindName(TReasonKind kind);
// "unknown", "ntfs", ... "luks".
std::string FsKindJsonName(TFsKind kind);
// "none", "mbr", "gpt", "volume".
std::string PartitioningName(TPartitionScheme scheme);
// UTC time as 2026-01-31T09:05:07Z.
std::string ReportTimeStamp(std::time_t time);

TJsonObject VolumeToJson(const TVolumeReport& volume);
// One object per combination of the kinds the image has, page files outermost.
TJsonObject SelectionsToJson(const TAnalysis& analysis);
TJsonObject AnalysisToJson(const TAnalysis& analysis);
TJsonObject TrimToJson(const TImageItem& item);
TJsonObject ImageToJson(const TImageItem& item);
// The whole report, images in list order. The caller holds the runner's lock.
TJsonObject BuildReport(const TImageItemList& items);
TJsonObject BuildReport(const TImageItemList& items, std::time_t generated);

// The text form, without a final line end.
std::string FormatReport(const TJsonObject& report);
// Formats, appends "\n" and saves through SaveFileAtomic; save errors pass on.
void SaveReport(const TJsonObject& report, const std::string& fileName);

// The JSON report must not land on an image or an output of the run. A target ("-" is
// standard output and always fine) that is, or whose temporary ".tmp" is, the same file as
// one of them (same device and inode, or the same name in the same folder for files that do
// not exist yet) gives the message the console shows as a usage error; empty when fine.
std::string CheckJsonTarget(const std::string& path, const std::vector<std::string>& images,
                            const std::vector<std::string>& outputs);

}  // namespace pelmor
