#pragma once
// VMDK hosted sparse extents: the text descriptor, the reader of a monolithic sparse disk
// (also used for each piece of a split disk, see vmdksplit.h), and the writers of sparse
// extents. The reader accepts only disks a rebuild can copy faithfully: stream-optimized,
// unclean, differencing and inconsistent disks are refused with the reason.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/container.h"
#include "engine/containers/vmdkname.h"
#include "engine/core/bits.h"
#include "engine/core/buffer.h"

namespace pelmor {

// Fields of the sparse extent header (sector 0, little-endian), shared by the reader,
// the writer and the tests.
namespace VmdkHeader {
inline constexpr int64_t kMagic = 0;               // 4
inline constexpr int64_t kVersion = 4;             // 4
inline constexpr int64_t kFlags = 8;               // 4
inline constexpr int64_t kCapacity = 12;           // 8, sectors
inline constexpr int64_t kGrainSize = 20;          // 8, sectors
inline constexpr int64_t kDescriptorOffset = 28;   // 8, sectors, 0 = none
inline constexpr int64_t kDescriptorSize = 36;     // 8, sectors
inline constexpr int64_t kGtEntries = 44;          // 4, entries per grain table
inline constexpr int64_t kRedundantDirOffset = 48; // 8, sectors
inline constexpr int64_t kDirOffset = 56;          // 8, sectors; all ones: stream-optimized
inline constexpr int64_t kOverhead = 64;           // 8, sectors
inline constexpr int64_t kUncleanShutdown = 72;    // 1
inline constexpr int64_t kLineEnding = 73;         // 4: LF, space, CR, LF
inline constexpr int64_t kCompression = 77;        // 2
inline constexpr int64_t kSize = 512;
}  // namespace VmdkHeader

inline constexpr uint32_t VmdkMagic = 0x564D444B;  // "KDMV" on disk
inline constexpr char VmdkLineEndingBytes[] = "\n \r\n";
inline constexpr uint32_t VmdkMaxVersion = 3;

// Header flags.
inline constexpr uint32_t VmdkFlagLineTest = 1u << 0;
inline constexpr uint32_t VmdkFlagRedundantDir = 1u << 1;
inline constexpr uint32_t VmdkFlagZeroGrains = 1u << 2;  // an entry of 1 is a zero grain
inline constexpr uint32_t VmdkFlagCompressed = 1u << 16;
inline constexpr uint32_t VmdkFlagMarkers = 1u << 17;
inline constexpr uint32_t VmdkKnownFlags = VmdkFlagLineTest | VmdkFlagRedundantDir |
                                           VmdkFlagZeroGrains | VmdkFlagCompressed |
                                           VmdkFlagMarkers;

inline constexpr int64_t VmdkMaxCapacity = 0x8000000000;   // sectors
inline constexpr int64_t VmdkMaxGrainSectors = 0x80000;
inline constexpr int64_t VmdkMaxDescriptorSectors = 0x5000;
inline constexpr int64_t VmdkMaxTableEntries = 512;
inline constexpr int64_t VmdkMaxDirEntries = 0x2000000;
inline constexpr int64_t VmdkMaxPieces = 8192;
inline constexpr int64_t VmdkPieceSectors = 0x400000;      // 2 GiB pieces
inline constexpr int64_t VmdkMaxDescriptorFile = 0xA00000; // 10 MiB
inline constexpr int64_t VmdkPieceDescriptorSectors = 20;  // empty area left in each piece
inline constexpr int64_t VmdkMaxExtentFileSectors = 0x100000000;  // 2 TiB
inline constexpr int64_t VmdkMinGrainBytes = 4096;
inline constexpr int64_t VmdkMaxGrainBytes = 0x400000;
inline constexpr int64_t VmdkDefaultGrainBytes = 0x10000;

inline constexpr char VmdkDescriptorHeading[] = "# Disk DescriptorFile";
inline constexpr char VmdkCreateTypeMonolithic[] = "monolithicSparse";
inline constexpr char VmdkCreateTypeSplit[] = "twoGbMaxExtentSparse";

using TLongWordArray = std::vector<uint32_t>;
using TIntegerArray = std::vector<int32_t>;
using TInt64Array = std::vector<int64_t>;

// ---------------------------------------------------------------------------------
// Descriptor

struct TVmdkDescriptorEntry {
  std::string Key;
  std::string Value;
};
using TVmdkDescriptorEntries = std::vector<TVmdkDescriptorEntry>;

// One extent line: RW 4194304 SPARSE "disk-s001.vmdk".
struct TVmdkExtent {
  std::string Access;
  std::string Kind;
  std::string FileName;
  bool Quoted = false;  // the name stood in double quotes
  int64_t Sectors = -1; // -1 when the second word is no integer
  std::string Rest;     // what follows the name, trimmed
};
using TVmdkExtents = std::vector<TVmdkExtent>;

// The parsed text of a descriptor. Lines keep comments and blank lines, so that a
// rewritten descriptor differs from its source only where a writer changes it.
class TVmdkDescriptor {
 public:
  // Parses; EParseError for a text that is no descriptor (no heading, a line that is
  // neither an extent nor key=value, no createType).
  explicit TVmdkDescriptor(const std::string& text);

  // First entry with the key (ASCII case ignored).
  bool FindValue(const std::string& key, std::string& value) const;
  std::string CreateType() const;
  std::string Cid() const;
  int32_t ExtentCount() const { return static_cast<int32_t>(ExtentLines.size()); }
  // Fills Extents from ExtentLines; EParseError "Malformed extent line \"%s\"".
  void ParseExtents();
  // A sparse, read-write extent with a sector count and (needFile) a quoted name.
  void CheckExtent(int32_t index, bool needFile) const;
  // Refuses differencing disks, changed-block tracking, and a missing CID or parentCID.
  void CheckIdentity() const;
  // "VMDK content id %s, geometry %s/%s/%s[, image uuid %s, modification uuid %s]".
  std::string Details() const;
  // The name spelled in the descriptor's encoding; false (and the UTF-8 name) when it
  // cannot be.
  bool EncodeFileName(const std::string& name, std::string& text) const;
  // A raw extent name turned into UTF-8; false (and the raw text) when unreadable.
  bool DecodeFileName(const std::string& raw, std::string& name) const;
  bool AllLinesAscii() const;
  // Lines with the extent lines replaced, the createType set and optionally the UTF-8
  // encoding line added.
  std::vector<std::string> RewriteLines(const std::vector<std::string>& extentLines,
                                        const std::string& createType, bool addEncoding) const;
  // The trimmed text of an extent line (messages).
  std::string ExtentLineText(int32_t index) const;

  std::vector<std::string> Lines;
  TVmdkDescriptorEntries Entries;
  TIntegerArray ExtentLines;
  TVmdkExtents Extents;
  int32_t CreateTypeLine = -1;
  int32_t EncodingLine = -1;
};

// The first line starts with "#" and, spaces removed and upper-cased, holds
// "DISKDESCRIPTORFILE".
bool HasDescriptorHeading(const std::string& text);
// The source's descriptor lines when it is a VMDK disk with one, else the default lines
// with a new content id.
std::vector<std::string> DescriptorLinesFor(const TContainer& source);
// The 17 lines of a new monolithic sparse descriptor (placeholder extent line).
std::vector<std::string> DefaultDescriptorLines(int64_t size, const std::string& cid);
// 8 lower-case hex digits from a new GUID; EIOError "Cannot generate a content id".
std::string NewContentId();
// Each line followed by LF.
std::string JoinDescriptorLines(const std::vector<std::string>& lines);
int64_t DescriptorTextLength(const std::vector<std::string>& lines);
// "RW %d SPARSE \"%s\"".
std::string VmdkExtentLine(int64_t sectors, const std::string& name);

// ---------------------------------------------------------------------------------
// Reader

// The common base of the one-file and split readers: owns the descriptor.
class TVmdkDisk : public TContainer {
 public:
  explicit TVmdkDisk(std::unique_ptr<TImageFile> file);
  ~TVmdkDisk() override;
  // The descriptor's Details, empty without a descriptor (a piece).
  std::string Details() const override;
  // Null for a piece of a split disk.
  const TVmdkDescriptor* Descriptor() const { return descriptor_.get(); }

 protected:
  std::unique_ptr<TVmdkDescriptor> descriptor_;
};

class TVmdkClaims;

struct TVmdkGtSlot {
  int64_t Index = -1;  // directory index, -1 when empty
  TLongWordArray Table;
};

// A hosted sparse extent: a monolithic sparse disk, or one piece of a split disk.
class TVmdkContainer : public TVmdkDisk {
 public:
  // Opens a monolithic sparse disk; a sparse extent without a descriptor of its own is
  // refused as one piece of a split disk.
  explicit TVmdkContainer(std::unique_ptr<TImageFile> file);
  // Opens one piece of a split disk (no descriptor expected).
  static std::unique_ptr<TVmdkContainer> CreatePiece(std::unique_ptr<TImageFile> file);
  ~TVmdkContainer() override;

  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  // The counts of the open-time walk.
  TBlockCounts BlockCounts() const override;

  // The grain table entry of a block (0 when its directory entry names no table).
  uint32_t GrainEntry(int64_t index) const;
  // Empties the grain-table cache (the split reader, on leaving a piece).
  void ClearTableCache() const;
  // How many grain tables are cached now.
  int32_t CachedTables() const;

  int32_t Version() const { return version_; }
  uint32_t Flags() const { return flags_; }
  int64_t DescriptorSector() const { return descriptorSector_; }
  int64_t DescriptorBytes() const { return descriptorBytes_; }
  int64_t EntriesPerTable() const { return entriesPerTable_; }
  int64_t RedundantDirSector() const { return redundantDirSector_; }
  int64_t DirSector() const { return dirSector_; }
  int64_t OverheadSectors() const { return overheadSectors_; }
  bool IsPiece() const { return isPiece_; }
  const TLongWordArray& Directory() const { return directory_; }
  int64_t DirEntries() const { return dirEntries_; }

 private:
  TVmdkContainer(std::unique_ptr<TImageFile> file, bool isPiece);
  void Open();
  void ReadHeader();
  void ReadEmbeddedDescriptor();
  void ReadDirectories();
  [[noreturn]] void RefuseAsPiece() const;
  void ClaimMetadata(const std::string& name, int64_t sector, int64_t bytes);
  TLongWordArray ReadWords(const std::string& name, int64_t sector, int64_t entries) const;
  void JudgeEntry(int64_t grain, uint32_t entry);

  int32_t version_ = 0;
  uint32_t flags_ = 0;
  int64_t descriptorSector_ = 0;
  int64_t descriptorBytes_ = 0;
  int64_t entriesPerTable_ = 0;
  int64_t redundantDirSector_ = 0;
  int64_t dirSector_ = 0;
  int64_t overheadSectors_ = 0;
  bool isPiece_ = false;
  TLongWordArray directory_;
  int64_t dirEntries_ = 0;
  int64_t absentCount_ = 0;
  int64_t zeroCount_ = 0;
  int64_t presentCount_ = 0;
  // Metadata and grains claimed at open (sorted ranges, see vmdk.cpp); an overlap fails
  // soon, so a directory naming one table many times stops near the first repeat.
  std::unique_ptr<TVmdkClaims> metadataClaims_;
  std::unique_ptr<TVmdkClaims> grainClaims_;
  mutable std::array<TVmdkGtSlot, 8> tableCache_;
  mutable int32_t nextSlot_ = 0;
};

// EDeclined rkInUse "%s exists: VMware holds the disk, ..." when fileName + ".lck" exists
// (as a file or a folder).
void CheckVmdkLock(const std::string& fileName);

// ---------------------------------------------------------------------------------
// Writers

// Lays out and fills one sparse extent file: header, descriptor area, redundant and
// primary directories and tables (all of them, 512 entries each), then grains in the
// order they are written. The magic is the last write.
class TVmdkExtentWriter {
 public:
  // EDeclined rkCannotSave when the extent file could exceed 2 TB.
  TVmdkExtentWriter(int64_t capacitySectors, int64_t grainSectors, int64_t descriptorSectors);
  // Sets the file (not owned) and sizes it to the metadata area.
  void AttachFile(TImageFile* file);
  void WriteGrain(int64_t grain, const uint8_t* data, int32_t count);
  // Tables, directories, the descriptor text (when given), header, magic last.
  void Finish(const std::string* text);

  int64_t CapacitySectors() const { return capacitySectors_; }
  int64_t GrainSectors() const { return grainSectors_; }
  int64_t DescriptorSectors() const { return descriptorSectors_; }
  int64_t TableCount() const { return tableCount_; }
  int64_t DirSectors() const { return dirSectors_; }
  int64_t RedundantDirSector() const { return redundantDirSector_; }
  int64_t DirSector() const { return dirSector_; }
  int64_t OverheadSectors() const { return overheadSectors_; }
  int64_t NextFree() const { return nextFree_; }

 private:
  void SetEntry(int64_t grain, uint32_t sector);
  void FlushTable();
  void WriteDirectory(int64_t dirSector);

  TImageFile* file_ = nullptr;
  int64_t capacitySectors_ = 0;
  int64_t grainSectors_ = 0;
  int64_t descriptorSectors_ = 0;
  int64_t tableCount_ = 0;
  int64_t dirSectors_ = 0;
  int64_t redundantDirSector_ = 0;
  int64_t dirSector_ = 0;
  int64_t overheadSectors_ = 0;
  TLongWordArray table_;
  int64_t tableIndex_ = -1;
  int64_t nextFree_ = 0;
};

// EPmrError for a grain size outside 4 KB..4 MB or not a power of two; EDeclined
// rkCannotSave for a source whose sectors are not 512 bytes.
void CheckVmdkWriterArgs(const TContainer& source, int64_t blockSize);

// The base of both VMDK writers: no zero grains.
class TVmdkWriterBase : public TContainerWriter {
 public:
  using TContainerWriter::TContainerWriter;
  // EPmrError "VMDK zero grains are not written: VirtualBox does not read them".
  void DoWriteZeroBlock(int64_t index) override;
  bool SupportsZeroBlocks() const override;
};

// The class-level side shared by both VMDK writers.
class TVmdkWriterClassBase : public TContainerWriterClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVmdk; }
  int64_t DefaultBlockSize() const override { return VmdkDefaultGrainBytes; }
};

// What a monolithic writer settles before its file exists.
struct TVmdkWriterPlan {
  std::unique_ptr<TVmdkDescriptor> Descriptor;
  std::unique_ptr<TVmdkExtentWriter> Extent;
};

// A monolithic sparse disk: one extent whose embedded descriptor is the source's (or a
// new one) with its extent line, createType and, when needed, encoding rewritten.
class TVmdkWriter : public TVmdkWriterBase {
 public:
  TVmdkWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
              const TOutputCreated& created = {});
  ~TVmdkWriter() override;

  static const TContainerWriterClass& ClassObject();
  // Every check of the constructor, without creating anything.
  static TVmdkWriterPlan PlanOutput(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;

  const TVmdkDescriptor& Descriptor() const { return *descriptor_; }
  const TVmdkExtentWriter& Extent() const { return *extent_; }

 private:
  TVmdkWriter(TVmdkWriterPlan&& plan, const std::string& fileName, const TContainer& source,
              int64_t blockSize, const TOutputCreated& created);
  std::unique_ptr<TVmdkDescriptor> descriptor_;
  std::unique_ptr<TVmdkExtentWriter> extent_;
};

// Registers TVmdkContainer, then TVmdkWriter.
void RegisterVmdkClasses();

}  // namespace pelmor
