/*
 * Turns listed images into an ordered JSON tree and renders that tree as text. BuildReport calls
 * ImageToJson for each item, which nests the results of AnalysisToJson and TrimToJson;
 * FormatReport then walks the finished tree recursively through AppendValue. The tree keeps
 * insertion order, so the order of the assignments in the builders is the order of the names in
 * the output. Optional names are left out rather than written as null, so a consumer has to test
 * for them. CheckJsonTarget stands apart: it compares paths and writes nothing.
 */
#include "engine/trim/report.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "engine/core/arith.h"
#include "engine/core/imagefile.h"
#include "engine/core/paths.h"
#include "engine/core/utf8.h"

namespace pelmor {

namespace {

using nlohmann::ordered_json;

// NameOf picks the entry by the enum's numeric value, so the order here has to follow TReasonKind.
// A kind inserted in the middle of the enum without an entry here would shift the names of the
// kinds after it.
constexpr std::array<std::string_view, 18> ReasonKindNames = {
    "other",         "inUse",   "unclean",    "busy",       "snapshot", "encrypted",
    "unsupported",   "incomplete", "notImage", "damaged",   "nothingToFree", "noSpace",
    "cannotSave",    "inTheWay", "io",        "verifyFailed", "unrecognised", "keptAsIs"};

// A value outside the table gives "unknown" instead of a read past its end. With the 18 reason
// names, 17 gives "keptAsIs" and 18 gives "unknown"; a negative value becomes a huge size_t in the
// cast and fails the same test.
template <size_t N, typename E>
std::string NameOf(const std::array<std::string_view, N>& names, E value) {
  const auto index = static_cast<size_t>(value);
  return std::string(index < N ? names[index] : std::string_view("unknown"));
}

// A default-constructed value would be null, not an object, and would be written as null if no
// name were ever added to it.
ordered_json EmptyObject() { return ordered_json::object(); }

ordered_json StringArray(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as an array and not as null.
  ordered_json array = ordered_json::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

// --- text form ---

void AppendString(std::string& out, const std::string& raw) {
  // Labels and names from an image may be any bytes: the report holds only valid UTF-8.
  const std::string text = ValidUtf8(raw);
  out += '"';
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character below; the unsigned copy keeps it at 195, so it is written as it is.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes the value at the current end of the text, with no indent before it, because the caller
// has already placed it after a name or an array indent. The indent argument is that of the line
// the value starts on; it is used for the closing bracket, while the members get two spaces more.
void AppendValue(std::string& out, const ordered_json& value, size_t indent) {
  const std::string own(indent, ' ');
  const std::string inner(indent + 2, ' ');
  switch (value.type()) {
    case ordered_json::value_t::object: {
      // Without this case an empty object would take two lines. Arrays have no such case: an empty
      // one is written as an opening bracket, a line end and the indented closing bracket.
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      size_t i = 0;
      for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        out += inner;
        AppendString(out, it.key());
        out += " : ";
        AppendValue(out, it.value(), indent + 2);
        // JSON forbids a comma after the last member, so the position is counted beside the
        // iterator: with three members, commas follow positions 0 and 1 only.
        if (i + 1 < value.size()) out += ',';
        out += '\n';
      }
      out += own;
      out += '}';
      return;
    }
    case ordered_json::value_t::array: {
      out += "[\n";
      for (size_t i = 0; i < value.size(); ++i) {
        out += inner;
        AppendValue(out, value[i], indent + 2);
        if (i + 1 < value.size()) out += ',';
        out += '\n';
      }
      out += own;
      out += ']';
      return;
    }
    case ordered_json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return;
    case ordered_json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case ordered_json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    // Kept apart from the signed case because an unsigned value above the int64_t maximum would
    // come out negative if it were read as int64_t.
    case ordered_json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case ordered_json::value_t::null:
      out += "null";
      return;
    default:
      // The report holds no floating-point numbers or binary values.
      out += value.dump();
      return;
  }
}

// --- the JSON target check ---

// Both name one file: the same device and inode when both exist; otherwise the same name
// in the same folder (the folder compared by identity, else by expanded path).
bool NameTheSameFile(const std::string& a, const std::string& b) {
  TFileIdentity ia, ib;
  const bool haveA = GetFileIdentity(a, ia);
  const bool haveB = GetFileIdentity(b, ib);
  // When both files exist their identity settles the matter, so two hard links to one file match
  // although their names differ, and the name comparison below is not reached.
  if (haveA && haveB) return ia == ib;
  const std::string fa = ExpandFileName(a);
  const std::string fb = ExpandFileName(b);
  if (fa == fb) return true;
  // From here at least one of the files could not be identified, so the names must be equal byte
  // for byte before the folders are compared. The folder test lets a file not yet written match
  // when its folder is reached by two routes, such as directly and through a symbolic link.
  if (LastComponent(fa) != LastComponent(fb)) return false;
  return SameFile(FolderOf(fa), FolderOf(fb));
}

}  // namespace

// The container's own format name in lower case ("Unknown" out of range becomes "unknown").
std::string ContainerFormatName(TContainerFormat format) { return LowerAscii(FormatName(format)); }
std::string ReasonKindName(TReasonKind kind) { return NameOf(ReasonKindNames, kind); }
std::string FsKindJsonName(TFsKind kind) { return NameOf(FsKindJsonNames, kind); }
std::string PartitioningName(TPartitionScheme scheme) { return NameOf(SchemeJsonNames, scheme); }

std::string ReportTimeStamp(std::time_t time) {
  std::tm utc{};
  // gmtime_r fills the local struct, so unlike gmtime it shares no static buffer with other
  // threads.
  gmtime_r(&time, &utc);
  // Six ints of at most 11 characters, six separators and the NUL need 73 bytes, so even odd field
  // values fit. In the call below tm_year counts from 1900 and tm_mon from 0: 126 and 0 are
  // printed as 2026-01.
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

// An empty Reason is what marks a volume as recognised, and it also decides which half of the
// object is written.
TJsonObject VolumeToJson(const TVolumeReport& volume) {
  ordered_json object = EmptyObject();
  const TPartition& partition = volume.Partition;
  object["index"] = partition.Index;
  object["parent"] = partition.Parent;
  object["virtual"] = partition.Virtual;
  object["type"] = partition.TypeText;
  object["name"] = partition.Name;
  object["start"] = partition.Start;
  object["length"] = partition.Length;
  object["recognised"] = volume.Reason.empty();
  if (VolumeReportIsPlain(volume)) {
    object["fileSystem"] = FsKindJsonName(volume.Kind);
    object["fsVersion"] = volume.Version;
    object["label"] = volume.Label;
  }
  // A volume with a reason ends here: it has no note, sizes or discardables, so a consumer should
  // look at "recognised" before reading those.
  if (!volume.Reason.empty()) {
    object["reason"] = volume.Reason;
    object["reasonKind"] = ReasonKindName(volume.ReasonKind);
    return object;
  }
  if (!volume.Note.empty()) object["note"] = volume.Note;
  object["clusterSize"] = volume.ClusterSize;
  object["total"] = volume.TotalBytes;
  object["used"] = volume.UsedBytes;
  object["free"] = volume.FreeBytes;
  ordered_json discardables = ordered_json::array();
  for (const auto& file : volume.Discardables) {
    ordered_json entry = EmptyObject();
    // Unlike NameOf, at() throws std::out_of_range for a kind that has no name in the table.
    entry["kind"] = std::string(DiscardKindNames.at(static_cast<size_t>(file.Kind)));
    entry["name"] = file.Name;
    entry["size"] = file.Size;
    entry["active"] = file.Active;
    discardables.push_back(std::move(entry));
  }
  object["discardables"] = std::move(discardables);
  return object;
}

TJsonObject SelectionsToJson(const TAnalysis& analysis) {
  ordered_json selections = ordered_json::array();
  const TDiscardKinds& kinds = analysis.DiscardableKinds;
  // A kind the image lacks gets the upper bound 0, so its loop runs once with the kind switched
  // off. An image with page and swap files but no hibernation file gives 2 * 1 * 2 = 4 selections:
  // none, swap, page, and page with swap.
  const int pageLast = kinds.Contains(TDiscardKind::dkPageFile) ? 1 : 0;
  const int hiberLast = kinds.Contains(TDiscardKind::dkHibernation) ? 1 : 0;
  const int swapLast = kinds.Contains(TDiscardKind::dkSwap) ? 1 : 0;
  for (int page = 0; page <= pageLast; ++page)
    for (int hiber = 0; hiber <= hiberLast; ++hiber)
      for (int swap = 0; swap <= swapLast; ++swap) {
        ordered_json discard = ordered_json::array();
        if (page) discard.push_back("page");
        if (hiber) discard.push_back("hibernation");
        if (swap) discard.push_back("swap");
        ordered_json selection = EmptyObject();
        selection["discard"] = std::move(discard);
        // The three choices form a bit index: page counts 4, hibernation 2 and swap 1. Page with
        // swap reads entry 5, and entry 0 is the selection that discards nothing. The weights must
        // stay in step with the code that fills ReclaimableAt1Mb.
        selection["bytes"] = analysis.ReclaimableAt1Mb.at(static_cast<size_t>(page * 4 + hiber * 2 + swap));
        selections.push_back(std::move(selection));
      }
  return selections;
}

TJsonObject AnalysisToJson(const TAnalysis& analysis) {
  ordered_json object = EmptyObject();
  object["fileSize"] = analysis.FileSize;
  object["sizeOnDisk"] = analysis.SizeOnDisk;
  object["format"] = ContainerFormatName(analysis.Format);
  object["layout"] = LayoutName(analysis.Layout);
  object["files"] = StringArray(analysis.Files);
  object["virtualSize"] = analysis.VirtualSize;
  object["sectorSize"] = analysis.SectorSize;
  object["blockSize"] = analysis.BlockSize;
  object["blockCount"] = analysis.BlockCount;
  ordered_json blocks = EmptyObject();
  blocks["present"] = analysis.BlockCounts.Present();
  blocks["zero"] = analysis.BlockCounts.Zero();
  blocks["unallocated"] = analysis.BlockCounts.Absent();
  object["blocks"] = std::move(blocks);
  object["partitioning"] = PartitioningName(analysis.Partitioning);
  ordered_json volumes = ordered_json::array();
  for (const auto& volume : analysis.Volumes) volumes.push_back(VolumeToJson(volume));
  object["volumes"] = std::move(volumes);
  ordered_json reclaimable = EmptyObject();
  reclaimable["atBlockSize"] = analysis.ReclaimableAtBlockSize;
  reclaimable["atBlockSizeWithDiscards"] = analysis.ReclaimableAtBlockSizeWithDiscards;
  reclaimable["at1Mb"] = SelectionsToJson(analysis);
  object["reclaimable"] = std::move(reclaimable);
  object["discardableBytes"] = analysis.DiscardableBytes;
  return object;
}

TJsonObject TrimToJson(const TImageItem& item) {
  ordered_json object = EmptyObject();
  object["status"] = std::string(TrimStateName(item.TrimState));
  if (!item.TrimReason.empty()) {
    object["reason"] = item.TrimReason;
    object["reasonKind"] = ReasonKindName(item.TrimReasonKind);
  }
  // The output fields exist only for a saved trim whose report is present; in other states the
  // object holds the status and, if there is one, the reason.
  if (item.TrimState != TTrimState::tsSaved || !item.TrimReport) return object;
  const TTrimReport& report = *item.TrimReport;
  const TRebuildResult& rebuild = report.Rebuild;
  object["output"] = report.Output;
  object["outputFormat"] = ContainerFormatName(report.OutputFormat);
  object["outputLayout"] = LayoutName(report.OutputLayout);
  object["outputFiles"] = StringArray(rebuild.OutputFiles);
  object["outputSize"] = rebuild.OutputSize;
  // The source sizes come from the report's own analysis and are written as 0 when it holds none,
  // so the names are present in either case.
  object["sourceSize"] = report.Analysis ? report.Analysis->FileSize : 0;
  object["outputSizeOnDisk"] = rebuild.OutputSizeOnDisk;
  object["sourceSizeOnDisk"] = report.Analysis ? report.Analysis->SizeOnDisk : 0;
  object["saved"] = SavedBytes(report);
  object["blockSize"] = report.BlockSize;
  object["blocksTotal"] = report.BlocksTotal;
  object["blocksWritten"] = rebuild.BlocksWritten;
  object["blocksZero"] = rebuild.BlocksZero;
  object["blocksLeftOut"] = rebuild.BlocksLeftOut;
  object["discardedBytes"] = report.DiscardedBytes;
  object["bytesZeroed"] = rebuild.BytesZeroed;
  if (!rebuild.Notes.empty()) object["notes"] = StringArray(rebuild.Notes);
  object["verified"] = report.Verified;
  // The comparison counters are left out when nothing was verified, so that a 0 cannot be mistaken
  // for a check that found nothing to compare.
  if (report.Verified) {
    object["bytesCompared"] = report.BytesCompared;
    object["bytesZeroChecked"] = report.BytesZeroChecked;
  }
  return object;
}

TJsonObject ImageToJson(const TImageItem& item) {
  ordered_json object = EmptyObject();
  object["file"] = item.FileName;
  object["outcome"] = std::string(OutcomeName(item.Outcome()));
  object["status"] = std::string(AnalysisStateName(item.AnalysisState));
  if (!item.AnalysisReason.empty()) {
    object["reason"] = item.AnalysisReason;
    object["reasonKind"] = ReasonKindName(item.AnalysisReasonKind);
  }
  object["leftover"] = LeftoverName(item.Leftover);
  // RecordFailure leaves an earlier analysis on the item, so this object can stand beside a failed
  // status and its reason.
  if (item.Analysis) object["analysis"] = AnalysisToJson(*item.Analysis);
  if (item.TrimState != TTrimState::tsNone) object["trim"] = TrimToJson(item);
  return object;
}

TJsonObject BuildReport(const TImageItemList& items) { return BuildReport(items, std::time(nullptr)); }

TJsonObject BuildReport(const TImageItemList& items, std::time_t generated) {
  ordered_json report = EmptyObject();
  report["schema"] = ReportSchema;
  report["product"] = ReportProduct;
  report["version"] = ReportVersion;
  report["generated"] = ReportTimeStamp(generated);
  ordered_json images = ordered_json::array();
  // Null entries are skipped, so the images array can be shorter than the list.
  for (const TImageItem* item : items)
    if (item) images.push_back(ImageToJson(*item));
  report["images"] = std::move(images);
  return report;
}

std::string FormatReport(const TJsonObject& report) {
  std::string out;
  AppendValue(out, report, 0);
  return out;
}

void SaveReport(const TJsonObject& report, const std::string& fileName) {
  SaveFileAtomic(fileName, FormatReport(report) + "\n");
}

std::string CheckJsonTarget(const std::string& path, const std::vector<std::string>& images,
                            const std::vector<std::string>& outputs) {
  if (path.empty() || path == "-") return std::string();
  // The save writes path + ".tmp" first and replaces an existing one, so that name counts too.
  const std::string temporary = path + ".tmp";
  // Images are tested before outputs, so a file in both lists gets the image message. The
  // temporary name matters on its own: a report saved to /d/a would first write /d/a.tmp and
  // replace an image of that name.
  for (const auto& image : images) {
    if (image.empty()) continue;
    if (NameTheSameFile(path, image) || NameTheSameFile(temporary, image))
      return Format("The JSON report cannot be written to %s: it would overwrite the image %s",
                    {path, image});
  }
  for (const auto& output : outputs) {
    if (output.empty()) continue;
    if (NameTheSameFile(path, output) || NameTheSameFile(temporary, output))
      return Format("The JSON report cannot be written to %s: it would overwrite the output %s",
                    {path, output});
  }
  return std::string();
}

}  // namespace pelmor
