// The JSON report: its exact text form for a fixture of items in every state, the rules for
// members left out, the atomic save, and the check that keeps the report off the run's files.
#include "engine/trim/report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "engine/core/errors.h"
#include "tests/support/testtools.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TTempDir;


// Fields not set here keep the defaults of TPartition, which the expected text shows as parent 0,
// virtual false and an empty name. Start and length are in bytes.
TPartition MakePartition(int32_t index, int64_t start, int64_t length, const std::string& type) {
  TPartition partition;
  partition.Index = index;
  partition.Start = start;
  partition.Length = length;
  partition.TypeText = type;
  return partition;
}

// Builds the analysis of a single-file raw image, so the virtual size equals the file size.
// Partitioning, volumes, block counts and reclaimable bytes stay at their defaults, and callers
// fill in what they need; the in-place item leaves them alone, so it also pins how an untouched
// analysis is written. The block count is a whole-number division: 8 MiB gives 8, and a size that
// is not a multiple of 1 MiB would lose its tail.
std::unique_ptr<TAnalysis> AnalysisOf(const std::string& file, int64_t size, int64_t onDisk) {
  auto analysis = std::make_unique<TAnalysis>();
  analysis->FileName = file;
  analysis->FileSize = size;
  analysis->SizeOnDisk = onDisk;
  analysis->Files = {file};
  analysis->Format = TContainerFormat::cfRaw;
  analysis->VirtualSize = size;
  analysis->SectorSize = 512;
  analysis->BlockSize = MiB;
  analysis->BlockCount = size / MiB;
  return analysis;
}

// Six items: analysed and trimmed into a copy with read-back; declined; still queued;
// trim stopped with a work file left over; trimmed in place without read-back; a failed
// trim of an item without analysis.
class JsonReport : public ::testing::Test {
 protected:
  // The order of the blocks is the order of the "images" array, and later tests pick items by
  // position, so moving a block means changing the expected text and those indexes too. Each block
  // has its own scope, which lets the names item, analysis and report be reused.
  void SetUp() override {
    {
      auto& item = Add("/images/disk one.img");
      item.AnalysisState = TAnalysisState::asReady;
      auto analysis = AnalysisOf("/images/disk one.img", 8 * MiB, 6 * MiB);
      // 6 present and 2 absent blocks make up the 8 of the image. The absent state is written as
      // "unallocated", and the zero state, not set here, still appears with the value 0.
      analysis->BlockCounts[TBlockState::bsPresent] = 6;
      analysis->BlockCounts[TBlockState::bsAbsent] = 2;
      analysis->Partitioning = TPartitionScheme::psMbr;
      TVolumeReport ext;
      ext.Partition = MakePartition(1, MiB, 5 * MiB, "Linux");
      ext.Kind = TFsKind::fkExt4;
      ext.Label = "root";
      ext.Version = "1.0";
      ext.ClusterSize = 4096;
      ext.TotalBytes = 5 * MiB;
      ext.UsedBytes = MiB;
      ext.FreeBytes = 4 * MiB;
      ext.Discardables.push_back({TDiscardKind::dkSwap, "/swapfile", MiB, {}, false});
      TVolumeReport unknown;
      unknown.Partition = MakePartition(2, 6 * MiB, 2 * MiB, "Linux");
      // A volume with a reason is written with "recognised" false, the reason and its kind. The
      // file system, label, sizes and discardables members are then left out.
      unknown.Reason = "No file system recognised";
      unknown.ReasonKind = TReasonKind::rkUnrecognised;
      // Set only to prove its absence: the expected text has no "note" for this volume, while the
      // FAT volume further down, which has no reason, does show one.
      unknown.Note = "never shown with a reason";
      analysis->Volumes = {ext, unknown};
      analysis->ReclaimableAtBlockSize = 3 * MiB;
      analysis->ReclaimableAtBlockSizeWithDiscards = 4 * MiB;
      // The slot number is a set of bits, with swap as 1, so slot 0 is "discard nothing" and slot
      // 1 is "discard swap". Since swap is the only kind included below, just these two slots
      // reach the report, as 3145728 and 4194304 bytes.
      analysis->ReclaimableAt1Mb = {3 * MiB, 4 * MiB, 0, 0, 0, 0, 0, 0};
      analysis->DiscardableKinds.Include(TDiscardKind::dkSwap);
      analysis->DiscardableBytes = MiB;
      // The pointer is moved from here on, so the analysis has to be complete before this call.
      item.SetAnalysis(std::move(analysis));

      auto report = std::make_unique<TTrimReport>();
      // The trim report carries an analysis of its own, and the source sizes of the "trim" member
      // come from it. Saved bytes are the source's size on disk less the output's: 6 MiB - 3 MiB =
      // 3145728.
      report->Analysis = AnalysisOf("/images/disk one.img", 8 * MiB, 6 * MiB);
      report->Output = "/out/disk one.vhdx";
      report->OutputFormat = TContainerFormat::cfVhdx;
      report->BlockSize = MiB;
      report->BlocksTotal = 8;
      report->Rebuild.OutputFiles = {"/out/disk one.vhdx"};
      report->Rebuild.OutputSize = 4 * MiB;
      report->Rebuild.OutputSizeOnDisk = 3 * MiB;
      // Written, zero and left-out blocks add up to the total: 3 + 1 + 4 = 8.
      report->Rebuild.BlocksWritten = 3;
      report->Rebuild.BlocksZero = 1;
      report->Rebuild.BlocksLeftOut = 4;
      report->Rebuild.BytesZeroed = 12288;
      // With this flag set, the two counters below are written as "bytesCompared" and
      // "bytesZeroChecked"; together they cover the image, 3 MiB + 5 MiB = 8 MiB. Without it both
      // members are left out, as the in-place item shows.
      report->Verified = true;
      report->BytesCompared = 3 * MiB;
      report->BytesZeroChecked = 5 * MiB;
      item.SetTrimReport(std::move(report));
      item.TrimState = TTrimState::tsSaved;
    }
    {
      auto& item = Add("/images/snap.vhdx");
      // A declined item has its reason next to its status at the top level and has neither an
      // "analysis" nor a "trim" member. Its outcome is "declined", not "failed".
      item.AnalysisState = TAnalysisState::asDeclined;
      item.AnalysisReason = "The image is a snapshot";
      item.AnalysisReasonKind = TReasonKind::rkSnapshot;
    }
    // Left exactly as constructed. An item that never got past the queue counts as "failed" in the
    // outcome, although its status is still "queued" and there is no reason to give.
    Add("/images/queued.qcow2");
    {
      auto& item = Add("/images/w/x.img");
      item.AnalysisState = TAnalysisState::asReady;
      item.Leftover = TLeftover::loTemp;
      auto analysis = AnalysisOf("/images/w/x.img", 2 * MiB, 2 * MiB);
      analysis->BlockCounts[TBlockState::bsPresent] = 2;
      analysis->Partitioning = TPartitionScheme::psVolume;
      TVolumeReport fat;
      fat.Partition = MakePartition(1, 0, 2 * MiB, "Bare volume");
      fat.Kind = TFsKind::fkFat16;
      fat.Label = std::string("a\"b\\c\td\x01/e\xc3\xa9", 12);
      fat.ClusterSize = 2048;
      fat.TotalBytes = 2 * MiB;
      fat.FreeBytes = 2 * MiB;
      // The line break must come out as the two characters \n, since a raw control character is
      // not allowed inside a JSON string.
      fat.Note = "Dirty\nflag";
      analysis->Volumes = {fat};
      // Only slot 0 is filled and no discardable kind is included, so "at1Mb" has a single entry
      // with an empty "discard" list.
      analysis->ReclaimableAt1Mb[0] = MiB;
      item.SetAnalysis(std::move(analysis));
      // No trim report is set, so the "trim" member holds nothing but its status. The outcome is
      // "failed" even though the analysis is ready.
      item.TrimState = TTrimState::tsStopped;
    }
    {
      auto& item = Add("/images/in place.img");
      item.AnalysisState = TAnalysisState::asReady;
      // The size on disk is 0 here but 1 MiB in the trim report's analysis below. The difference
      // shows which one is used where: "sizeOnDisk" is 0, "sourceSizeOnDisk" is 1048576, and the
      // saved bytes are 1048576 - 0.
      item.SetAnalysis(AnalysisOf("/images/in place.img", MiB, 0));
      auto report = std::make_unique<TTrimReport>();
      report->Analysis = AnalysisOf("/images/in place.img", MiB, MiB);
      report->Output = "/images/in place.img";
      report->OutputFormat = TContainerFormat::cfRaw;
      report->BlockSize = MiB;
      report->BlocksTotal = 1;
      report->DiscardedBytes = 4096;
      report->Rebuild.OutputFiles = {"/images/in place.img"};
      report->Rebuild.OutputSize = MiB;
      report->Rebuild.BlocksLeftOut = 1;
      // The flag has no member of its own in the expected text; a reader sees an in-place trim
      // from the output path being equal to the item's file.
      report->InPlace = true;
      item.SetTrimReport(std::move(report));
      item.TrimState = TTrimState::tsSaved;
    }
    {
      auto& item = Add("/images/gone.img");
      // Ready, but with no analysis object set: the "analysis" member is left out instead of being
      // written empty. The failure belongs to the trim, so its reason goes inside "trim" and not
      // beside the item's status.
      item.AnalysisState = TAnalysisState::asReady;
      item.TrimState = TTrimState::tsFailed;
      item.TrimReason = "Verification failed, output deleted: Block 3 differs";
      item.TrimReasonKind = TReasonKind::rkVerifyFailed;
    }
  }

  // Puts the item in both containers, so they keep the same order. The returned reference stays
  // valid as more items are added, because growing the vector moves the unique pointers and not
  // the items they own.
  TImageItem& Add(const std::string& name) {
    items_.push_back(std::make_unique<TImageItem>(name, TContainerFormat::cfAuto));
    list_.push_back(items_.back().get());
    return *items_.back();
  }

  // Owns the items; the list below only points at them, so an item must stay here for as long as
  // the list is used.
  std::vector<std::unique_ptr<TImageItem>> items_;
  TImageItemList list_;
};

const char* const Golden = R"json({
  "schema" : 1,
  "product" : "Tallowbrook Pellimor",
  "version" : "26.10",
  "generated" : "2026-01-31T09:05:07Z",
  "images" : [
    {
      "file" : "/images/disk one.img",
      "outcome" : "ok",
      "status" : "ready",
      "leftover" : "none",
      "analysis" : {
        "fileSize" : 8388608,
        "sizeOnDisk" : 6291456,
        "format" : "raw",
        "layout" : "single",
        "files" : [
          "/images/disk one.img"
        ],
        "virtualSize" : 8388608,
        "sectorSize" : 512,
        "blockSize" : 1048576,
        "blockCount" : 8,
        "blocks" : {
          "present" : 6,
          "zero" : 0,
          "unallocated" : 2
        },
        "partitioning" : "mbr",
        "volumes" : [
          {
            "index" : 1,
            "parent" : 0,
            "virtual" : false,
            "type" : "Linux",
            "name" : "",
            "start" : 1048576,
            "length" : 5242880,
            "recognised" : true,
            "fileSystem" : "ext4",
            "fsVersion" : "1.0",
            "label" : "root",
            "clusterSize" : 4096,
            "total" : 5242880,
            "used" : 1048576,
            "free" : 4194304,
            "discardables" : [
              {
                "kind" : "swap",
                "name" : "/swapfile",
                "size" : 1048576,
                "active" : false
              }
            ]
          },
          {
            "index" : 2,
            "parent" : 0,
            "virtual" : false,
            "type" : "Linux",
            "name" : "",
            "start" : 6291456,
            "length" : 2097152,
            "recognised" : false,
            "reason" : "No file system recognised",
            "reasonKind" : "unrecognised"
          }
        ],
        "reclaimable" : {
          "atBlockSize" : 3145728,
          "atBlockSizeWithDiscards" : 4194304,
          "at1Mb" : [
            {
              "discard" : [
              ],
              "bytes" : 3145728
            },
            {
              "discard" : [
                "swap"
              ],
              "bytes" : 4194304
            }
          ]
        },
        "discardableBytes" : 1048576
      },
      "trim" : {
        "status" : "saved",
        "output" : "/out/disk one.vhdx",
        "outputFormat" : "vhdx",
        "outputLayout" : "single",
        "outputFiles" : [
          "/out/disk one.vhdx"
        ],
        "outputSize" : 4194304,
        "sourceSize" : 8388608,
        "outputSizeOnDisk" : 3145728,
        "sourceSizeOnDisk" : 6291456,
        "saved" : 3145728,
        "blockSize" : 1048576,
        "blocksTotal" : 8,
        "blocksWritten" : 3,
        "blocksZero" : 1,
        "blocksLeftOut" : 4,
        "discardedBytes" : 0,
        "bytesZeroed" : 12288,
        "verified" : true,
        "bytesCompared" : 3145728,
        "bytesZeroChecked" : 5242880
      }
    },
    {
      "file" : "/images/snap.vhdx",
      "outcome" : "declined",
      "status" : "declined",
      "reason" : "The image is a snapshot",
      "reasonKind" : "snapshot",
      "leftover" : "none"
    },
    {
      "file" : "/images/queued.qcow2",
      "outcome" : "failed",
      "status" : "queued",
      "leftover" : "none"
    },
    {
      "file" : "/images/w/x.img",
      "outcome" : "failed",
      "status" : "ready",
      "leftover" : "temp",
      "analysis" : {
        "fileSize" : 2097152,
        "sizeOnDisk" : 2097152,
        "format" : "raw",
        "layout" : "single",
        "files" : [
          "/images/w/x.img"
        ],
        "virtualSize" : 2097152,
        "sectorSize" : 512,
        "blockSize" : 1048576,
        "blockCount" : 2,
        "blocks" : {
          "present" : 2,
          "zero" : 0,
          "unallocated" : 0
        },
        "partitioning" : "volume",
        "volumes" : [
          {
            "index" : 1,
            "parent" : 0,
            "virtual" : false,
            "type" : "Bare volume",
            "name" : "",
            "start" : 0,
            "length" : 2097152,
            "recognised" : true,
            "fileSystem" : "fat16",
            "fsVersion" : "",
            "label" : "a\"b\\c\td\u0001/eé",
            "note" : "Dirty\nflag",
            "clusterSize" : 2048,
            "total" : 2097152,
            "used" : 0,
            "free" : 2097152,
            "discardables" : [
            ]
          }
        ],
        "reclaimable" : {
          "atBlockSize" : 0,
          "atBlockSizeWithDiscards" : 0,
          "at1Mb" : [
            {
              "discard" : [
              ],
              "bytes" : 1048576
            }
          ]
        },
        "discardableBytes" : 0
      },
      "trim" : {
        "status" : "stopped"
      }
    },
    {
      "file" : "/images/in place.img",
      "outcome" : "ok",
      "status" : "ready",
      "leftover" : "none",
      "analysis" : {
        "fileSize" : 1048576,
        "sizeOnDisk" : 0,
        "format" : "raw",
        "layout" : "single",
        "files" : [
          "/images/in place.img"
        ],
        "virtualSize" : 1048576,
        "sectorSize" : 512,
        "blockSize" : 1048576,
        "blockCount" : 1,
        "blocks" : {
          "present" : 0,
          "zero" : 0,
          "unallocated" : 0
        },
        "partitioning" : "none",
        "volumes" : [
        ],
        "reclaimable" : {
          "atBlockSize" : 0,
          "atBlockSizeWithDiscards" : 0,
          "at1Mb" : [
            {
              "discard" : [
              ],
              "bytes" : 0
            }
          ]
        },
        "discardableBytes" : 0
      },
      "trim" : {
        "status" : "saved",
        "output" : "/images/in place.img",
        "outputFormat" : "raw",
        "outputLayout" : "single",
        "outputFiles" : [
          "/images/in place.img"
        ],
        "outputSize" : 1048576,
        "sourceSize" : 1048576,
        "outputSizeOnDisk" : 0,
        "sourceSizeOnDisk" : 1048576,
        "saved" : 1048576,
        "blockSize" : 1048576,
        "blocksTotal" : 1,
        "blocksWritten" : 0,
        "blocksZero" : 0,
        "blocksLeftOut" : 1,
        "discardedBytes" : 4096,
        "bytesZeroed" : 0,
        "verified" : false
      }
    },
    {
      "file" : "/images/gone.img",
      "outcome" : "failed",
      "status" : "ready",
      "leftover" : "none",
      "trim" : {
        "status" : "failed",
        "reason" : "Verification failed, output deleted: Block 3 differs",
        "reasonKind" : "verifyFailed"
      }
    }
  ]
})json";

// Replaces the value of "generated" after checking its form (2026-01-31T09:05:07Z).
std::string WithoutTimeStamp(const std::string& text) {
  const std::string key = "\"generated\" : \"";
  const size_t start = text.find(key);
  // Text without the key, or with a time in another form, comes back unchanged. The comparison
  // with a masked text then fails and shows the original value.
  if (start == std::string::npos) return text;
  const size_t value = start + key.size();
  // A 'd' stands for any digit and every other character for itself. The closing quote is part of
  // the form, so a value with anything after the Z, such as fractions of a second, is turned down.
  const std::string form = "dddd-dd-ddTdd:dd:ddZ\"";
  for (size_t i = 0; i < form.size(); ++i) {
    // Past the end of the text a zero character is used, which is neither a digit nor any
    // character of the form, so a cut-off time is rejected without reading out of range.
    const char c = value + i < text.size() ? text[value + i] : '\0';
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != form[i]) return text;
  }
  // The last character of the form is the closing quote; subtracting 1 keeps it in the text,
  // giving "generated" : "<time>" with the rest following.
  return text.substr(0, value) + "<time>" + text.substr(value + form.size() - 1);
}

TEST_F(JsonReport, MatchesTheGoldenTextByteForByte) {
  const std::string text = FormatReport(BuildReport(list_));
  // No time is passed to BuildReport above, so the value can't be known in advance. Both sides are
  // masked, which still checks the form of the time and every other byte.
  EXPECT_EQ(WithoutTimeStamp(text), WithoutTimeStamp(Golden));
  // The fixed time gives the golden text exactly.
  // 2026-01-31T09:05:07Z
  EXPECT_EQ(FormatReport(BuildReport(list_, 1769850307)), Golden);
}

TEST_F(JsonReport, ParsesAsJsonWithTheSameContent) {
  const TJsonObject report = BuildReport(list_);
  const auto parsed = nlohmann::ordered_json::parse(FormatReport(report));
  // The ordered type keeps members in sequence, so this also checks their order. Parsed whole
  // numbers may be stored as unsigned where the built report has signed ones; the library compares
  // them by value.
  EXPECT_EQ(parsed, report);
  EXPECT_EQ(parsed["images"].size(), 6u);
  // Index 3 is the stopped item. Its label has to come back as the original 12 bytes, which proves
  // that the escapes can be undone.
  EXPECT_EQ(parsed["images"][3]["analysis"]["volumes"][0]["label"].get<std::string>(),
            std::string("a\"b\\c\td\x01/e\xc3\xa9", 12));
}

TEST(JsonReportBasics, EmptyListHasAnEmptyImagesArray) {
  // Time 0 is taken as a real moment and written as the start of 1970; it does not mean "use the
  // current time".
  const std::string text = FormatReport(BuildReport({}, 0));
  EXPECT_EQ(text,
            "{\n  \"schema\" : 1,\n  \"product\" : \"Tallowbrook Pellimor\",\n"
            "  \"version\" : \"26.10\",\n  \"generated\" : \"1970-01-01T00:00:00Z\",\n"
            "  \"images\" : [\n  ]\n}");
  EXPECT_NO_THROW(nlohmann::json::parse(text));
}

TEST(JsonReportBasics, EmptyObjectsAndEscapes) {
  TJsonObject value = TJsonObject::object();
  // An explicit object is needed, because a default-constructed value would be null. An empty
  // object is written as {} on one line, unlike an empty array.
  value["empty"] = TJsonObject::object();
  value["text"] = std::string("\b\f\r\x1f\x7f/", 6);
  EXPECT_EQ(FormatReport(value),
            "{\n  \"empty\" : {},\n  \"text\" : \"\\b\\f\\r\\u001F\x7f/\"\n}");
}

// A label that is not UTF-8 (a Latin-1 "café", an overlong slash) must not make the
// report invalid JSON: malformed sequences become U+FFFD.
TEST(JsonReportBasics, MalformedUtf8BecomesReplacementCharacters) {
  TJsonObject value = TJsonObject::object();
  value["label"] = std::string("caf\xE9 \xC0\xAF \xC3\xA9");
  const std::string text = FormatReport(value);
  // The lone E9 starts a sequence that the space breaks off, so it becomes one replacement
  // character and the space survives. The overlong C0 AF becomes two, one for each byte. The valid
  // C3 A9 is kept.
  EXPECT_EQ(text, "{\n  \"label\" : \"caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9\"\n}");
  nlohmann::json parsed;
  // The parser refuses malformed UTF-8, so this would throw if a bad byte had got through. The
  // assertion stops the test before the empty value is examined.
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(text));
  EXPECT_EQ(parsed["label"], "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD \xC3\xA9");
}

TEST(JsonReportBasics, SelectionsRunPageOutermostAndSwapInnermost) {
  TAnalysis analysis;
  // Each slot holds 100 plus its own index, so the bytes in a result tell which slot was read.
  for (size_t i = 0; i < analysis.ReclaimableAt1Mb.size(); ++i)
    analysis.ReclaimableAt1Mb[i] = static_cast<int64_t>(100 + i);
  analysis.DiscardableKinds.Include(TDiscardKind::dkPageFile);
  analysis.DiscardableKinds.Include(TDiscardKind::dkSwap);
  const TJsonObject selections = SelectionsToJson(analysis);
  // Swap counts 1, hibernation 2 and page 4 in the slot number. With hibernation not included,
  // slots 2, 3, 6 and 7 are skipped, and page with swap reads slot 4 + 1 = 5, hence 105. Swap
  // changes fastest from one entry to the next.
  const std::vector<std::pair<std::vector<std::string>, int64_t>> expected = {
      {{}, 100}, {{"swap"}, 101}, {{"page"}, 104}, {{"page", "swap"}, 105}};
  // An assertion rather than an expectation, because the loop below indexes the selections by the
  // expected count.
  ASSERT_EQ(selections.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(selections[i]["discard"].get<std::vector<std::string>>(), expected[i].first);
    EXPECT_EQ(selections[i]["bytes"].get<int64_t>(), expected[i].second);
  }
  // With all three kinds included no slot is skipped, so the position of an entry equals its slot:
  // entry 3 is 2 + 1, hibernation with swap, and entry 7 holds 107 bytes.
  analysis.DiscardableKinds.Include(TDiscardKind::dkHibernation);
  const TJsonObject all = SelectionsToJson(analysis);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[3]["discard"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"hibernation", "swap"}));
  EXPECT_EQ(all[7]["bytes"].get<int64_t>(), 107);
}

// Readers of the report depend on these exact strings. The styles differ by group: reason kinds
// are in camel case, while a file system kind can have a hyphen, and the name need not follow the
// enumerator, as with "hfsplus".
TEST(JsonReportBasics, NamesOfValues) {
  EXPECT_EQ(ContainerFormatName(TContainerFormat::cfAuto), "auto");
  EXPECT_EQ(ContainerFormatName(TContainerFormat::cfQcow2), "qcow2");
  EXPECT_EQ(ReasonKindName(TReasonKind::rkOther), "other");
  EXPECT_EQ(ReasonKindName(TReasonKind::rkInUse), "inUse");
  EXPECT_EQ(ReasonKindName(TReasonKind::rkNothingToFree), "nothingToFree");
  EXPECT_EQ(ReasonKindName(TReasonKind::rkKeptAsIs), "keptAsIs");
  EXPECT_EQ(FsKindJsonName(TFsKind::fkHfs), "hfsplus");
  EXPECT_EQ(FsKindJsonName(TFsKind::fkThinPool), "thin-pool");
  EXPECT_EQ(FsKindJsonName(TFsKind::fkLuks), "luks");
  EXPECT_EQ(PartitioningName(TPartitionScheme::psGpt), "gpt");
  // A leap day in a century year: 2000 is divisible by 400, so it has a 29 February, which a
  // simple "no leap year in centuries" rule would miss.
  EXPECT_EQ(ReportTimeStamp(951782400), "2000-02-29T00:00:00Z");
}

TEST_F(JsonReport, SaveWritesTheTextAndALineEnd) {
  TTempDir dir;
  const std::string target = dir / "report.json";
  // The target already exists with other content, so the save has to replace it completely and not
  // add to it or refuse.
  test::WriteFileBytes(target, {'o', 'l', 'd'});
  const TJsonObject report = BuildReport(list_, 1769850307);
  SaveReport(report, target);
  const auto bytes = test::ReadFileBytes(target);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(Golden) + "\n");
  // The name next to the target with ".tmp" added must not remain after a successful save. The
  // target check relies on the same name when it refuses a report whose ".tmp" is an image.
  EXPECT_FALSE(test::FileExists(target + ".tmp"));

  // A missing folder: the save's error, nothing written.
  const std::string missing = dir / "no such folder/report.json";
  EXPECT_ANY_THROW(SaveReport(report, missing));
  EXPECT_FALSE(test::FileExists(missing));
}

// The report's file is compared with the images and outputs by identity, never by its
// extension.
TEST(JsonTarget, RefusesImagesAndOutputsByIdentity) {
  TTempDir dir;
  const std::string image = dir / "disk.img";
  const std::string jsonNamedImage = dir / "disk.json";
  test::WriteFileBytes(image, {1, 2, 3});
  test::WriteFileBytes(jsonNamedImage, {4, 5, 6});
  // The links are set up with assertions, since the cases below would prove nothing if one of them
  // were missing. A hard link shares the file itself, so no path comparison can reveal it.
  ASSERT_EQ(::link(image.c_str(), (dir / "hard.json").c_str()), 0);
  ASSERT_EQ(::symlink(image.c_str(), (dir / "soft.json").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // Points at the test folder itself, so "alias/out.vhdx" and "out.vhdx" are the same place under
  // two paths.
  ASSERT_EQ(::symlink(dir.Path().c_str(), (dir / "alias").c_str()), 0);
  test::WriteFileBytes(dir / "other.img", {7});
  test::WriteFileBytes(dir / "x.tmp", {8});

  const std::vector<std::string> images = {image, jsonNamedImage, dir / "x.tmp"};
  // Neither output is created, so there is no file to compare; a match has to come from the
  // folder, which does exist, together with the file name.
  const std::vector<std::string> outputs = {dir / "out.vhdx", dir / "sub/piece-s001.vmdk"};
  struct TCase {
    std::string target;
    bool refused;
  };
  // Accepted and refused targets are mixed so that a check that is too strict fails as well as one
  // that is too loose. The last two cases differ only in the file name: sharing a folder with an
  // output is no reason to refuse.
  const TCase cases[] = {
      {"-", false},
      {"", false},
      {dir / "report.json", false},
      {dir / "other.img", false},       // an image's extension, but not an image of the run
      {image, true},
      {jsonNamedImage, true},           // a JSON extension does not make it safe
      {dir / "hard.json", true},        // a hard link to an image
      {dir / "soft.json", true},        // a symbolic link to an image
      {dir / "sub/../disk.img", true},  // another spelling
      {dir / "x", true},                // its ".tmp" would replace an image
      {dir / "out.vhdx", true},         // an output that does not exist yet
      {dir / "./sub/piece-s001.vmdk", true},
      {dir / "alias/out.vhdx", true},   // the same folder through a link
      {dir / "alias/out2.vhdx", false},
  };
  for (const auto& c : cases) {
    // Adds the target to any failure message; without it a failing loop pass would not show which
    // case it was.
    SCOPED_TRACE(c.target);
    const std::string message = CheckJsonTarget(c.target, images, outputs);
    // An empty message means the target is accepted, and any text is the refusal.
    EXPECT_EQ(!message.empty(), c.refused) << message;
    if (c.refused) {
      // The refusal has to quote the target as it was passed in, not a resolved path, so that the
      // user recognises it.
      EXPECT_NE(message.find(c.target), std::string::npos);
    }
  }
  // The files are untouched by the check.
  EXPECT_EQ(test::ReadFileBytes(image), (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace pelmor
