#pragma once
// HFS+ and HFSX volumes. The map's cluster is the allocation block; the allocation comes from
// the allocation file and must agree with the header's free count. The sleep image and swap
// files of /private/var/vm are the discardable files. Volumes that were not unmounted
// cleanly, are flagged inconsistent or whose journal holds unreplayed transactions are
// declined; plain HFS, wrapped HFS+, other versions and external journals are unsupported.
// Every structure read is claimed so that no two share a block. The catalog and extents
// overflow B-trees are read in hfsbtree.cpp.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/bits.h"
#include "engine/core/buffer.h"
#include "engine/filesystems/runs.h"
#include "engine/filesystems/volume.h"

namespace pelmor {

class TContainer;

inline constexpr uint16_t HfsSigPlus = 0x482B;  // "H+"
inline constexpr uint16_t HfsSigX = 0x4858;     // "HX"
inline constexpr uint16_t HfsSigHfs = 0x4244;   // "BD", a plain HFS master directory block
inline constexpr uint16_t HfsVersionPlus = 4;
inline constexpr uint16_t HfsVersionX = 5;

// Volume header, 512 bytes at volume offset 1024 (and the alternate 1024 before the end).
namespace HfsVh {
inline constexpr int64_t VolumeOffset = 1024;
inline constexpr int32_t Size = 512;
inline constexpr int64_t Signature = 0;
inline constexpr int64_t Version = 2;
inline constexpr int64_t Attributes = 4;
inline constexpr int64_t JournalInfoBlock = 12;
inline constexpr int64_t BlockSize = 40;
inline constexpr int64_t TotalBlocks = 44;
inline constexpr int64_t FreeBlocks = 48;
inline constexpr int64_t AllocationFork = 112;
inline constexpr int64_t ExtentsFork = 192;
inline constexpr int64_t CatalogFork = 272;
inline constexpr uint32_t AttrUnmounted = 0x100;
inline constexpr uint32_t AttrInconsistent = 0x800;
inline constexpr uint32_t AttrJournaled = 0x2000;
inline constexpr uint32_t AttrBootInconsistent = 0x4000;
}  // namespace HfsVh

// HFS master directory block (at the same place as the volume header).
namespace HfsMdb {
inline constexpr int64_t BlockSize = 20;
inline constexpr int64_t EmbedSignature = 124;
}  // namespace HfsMdb

// Fork data (80 bytes) and extent records (eight first-block/count pairs).
namespace HfsFork {
inline constexpr int64_t Size = 80;
inline constexpr int64_t LogicalSize = 0;
inline constexpr int64_t TotalBlocks = 12;
inline constexpr int64_t Extents = 16;
inline constexpr int64_t ExtentRecordSize = 64;
inline constexpr int32_t ExtentsPerRecord = 8;
}  // namespace HfsFork

// Journal info block and journal header.
namespace HfsJib {
inline constexpr int32_t ReadSize = 64;
inline constexpr int64_t Flags = 0;
inline constexpr int64_t Offset = 36;
inline constexpr int64_t Size = 44;
inline constexpr uint32_t FlagInFs = 1;
inline constexpr uint32_t FlagOtherDev = 2;
inline constexpr uint32_t FlagNeedInit = 4;
}  // namespace HfsJib
namespace HfsJh {
inline constexpr int32_t ReadSize = 48;
inline constexpr int64_t Magic = 0;
inline constexpr int64_t Endian = 4;
inline constexpr int64_t Start = 8;
inline constexpr int64_t End = 16;
inline constexpr int64_t Size = 24;
inline constexpr int64_t Checksum = 36;
inline constexpr int64_t HeaderSize = 40;
inline constexpr int32_t ChecksumLength = 44;
inline constexpr uint32_t MagicValue = 0x4A4E4C78;
inline constexpr uint32_t EndianValue = 0x12345678;
}  // namespace HfsJh

// Special file ids.
inline constexpr uint32_t HfsExtentsFileId = 3;
inline constexpr uint32_t HfsCatalogFileId = 4;
inline constexpr uint32_t HfsAllocationFileId = 6;
inline constexpr uint32_t HfsRootFolderId = 2;

// B-tree node descriptor and header record.
namespace HfsNode {
inline constexpr int64_t ForwardLink = 0;
inline constexpr int64_t Kind = 8;
inline constexpr int64_t Height = 9;
inline constexpr int64_t RecordCount = 10;
inline constexpr int64_t DescriptorSize = 14;
inline constexpr int64_t HeaderDepth = 14;
inline constexpr int64_t HeaderRoot = 16;
inline constexpr int64_t HeaderNodeSize = 32;
inline constexpr int64_t HeaderMaxKeyLength = 34;
inline constexpr int64_t HeaderTotalNodes = 36;
inline constexpr int64_t HeaderCompareType = 51;
inline constexpr int64_t HeaderAttributes = 52;
inline constexpr int32_t HeaderReadSize = 512;
inline constexpr int8_t KindLeaf = -1;
inline constexpr int8_t KindIndex = 0;
inline constexpr int8_t KindHeader = 1;
inline constexpr uint32_t AttrBigKeys = 2;
inline constexpr uint32_t AttrVariableIndexKeys = 4;
inline constexpr int32_t MinNodeSize = 512;
inline constexpr int32_t MaxNodeSize = 32768;
inline constexpr int32_t MaxDepth = 16;
}  // namespace HfsNode

// Catalog keys and records.
namespace HfsCat {
inline constexpr int64_t KeyParent = 0;
inline constexpr int64_t KeyNameLength = 4;
inline constexpr int32_t MaxKeyLength = 516;
inline constexpr int32_t MinKeyLength = 6;
inline constexpr int32_t MaxNameLength = 255;
inline constexpr uint16_t RecordFolder = 1;
inline constexpr uint16_t RecordFile = 2;
inline constexpr uint16_t RecordFolderThread = 3;
inline constexpr int64_t RecordId = 8;           // folder id, file id
inline constexpr int64_t ThreadName = 8;         // the thread's name (length, units)
inline constexpr int64_t FileMode = 42;          // BSD info: file mode
inline constexpr int64_t FileDataFork = 88;
inline constexpr int64_t FileResourceFork = 168;
inline constexpr int64_t FileRecordSize = 248;
inline constexpr uint16_t ModeTypeMask = 0xF000;
inline constexpr uint16_t ModeRegular = 0x8000;
inline constexpr uint8_t CompareCaseFolding = 0xCF;
inline constexpr uint8_t CompareBinary = 0xBC;
}  // namespace HfsCat
namespace HfsExtKey {
inline constexpr int32_t Length = 10;
inline constexpr int64_t ForkType = 0;
inline constexpr int64_t FileId = 2;
inline constexpr int64_t StartBlock = 6;
}  // namespace HfsExtKey

// Files examined in /private/var/vm, at most.
inline constexpr int32_t HfsMaxVmRecords = 4096;

class THfs;

struct TSearchKey {
  uint32_t FileId = 0;
  uint8_t ForkType = 0;
  uint32_t StartBlock = 0;
  uint32_t ParentId = 0;
  std::string Name;
};
TSearchKey ExtentSearchKey(uint32_t fileId, uint32_t startBlock);
TSearchKey CatalogSearchKey(uint32_t parentId, const std::string& name);

// Folds a UTF-16 unit for case-insensitive comparison: 0 -> 0xFFFF, A-Z -> a-z, the
// ignorable format characters -> 0, everything else unchanged.
uint16_t FoldHfsChar(uint16_t unit);
int32_t CompareInt64(int64_t a, int64_t b);

// One B-tree file of the volume, read through its runs.
class TBTree {
 public:
  virtual ~TBTree();
  TBTree(const TBTree&) = delete;
  TBTree& operator=(const TBTree&) = delete;

  std::unique_ptr<TParseBuffer> ReadNode(int64_t n, int8_t kind, int32_t height);
  void RecordBounds(const TParseBuffer& node, int32_t index, int64_t& start, int64_t& next) const;
  void KeyBounds(const TParseBuffer& node, int32_t index, bool indexNode, int64_t& keyStart,
                 int64_t& keyLength) const;
  void RecordKey(const TParseBuffer& node, int32_t index, int64_t& keyStart,
                 int64_t& keyLength) const {
    KeyBounds(node, index, false, keyStart, keyLength);
  }
  void DataBounds(const TParseBuffer& node, int32_t index, bool indexNode, int64_t& dataStart,
                  int64_t& recordEnd) const;
  void RecordData(const TParseBuffer& node, int32_t index, int64_t& dataStart,
                  int64_t& recordEnd) const {
    DataBounds(node, index, false, dataStart, recordEnd);
  }
  // The last leaf record whose key is not above the search key.
  bool Search(const TSearchKey& key, std::unique_ptr<TParseBuffer>& node, int32_t& index);
  bool FindExact(const TSearchKey& key, std::unique_ptr<TParseBuffer>& node, int32_t& index);
  bool NextRecord(std::unique_ptr<TParseBuffer>& node, int32_t& index);
  // The first record of the first leaf (down the first child of every index node); false
  // for an empty tree. NextRecord goes on from it, each node read at most once.
  bool FirstRecord(std::unique_ptr<TParseBuffer>& node, int32_t& index);

  virtual void CheckHeader() {}
  virtual int32_t CompareKey(const TParseBuffer& node, int64_t keyStart, int64_t keyLength,
                             const TSearchKey& key) const = 0;

  THfs* Hfs;  // not owned
  std::string Name;
  TRunArray Runs;
  int64_t FileSize = 0;
  int32_t NodeSize = 0;
  int64_t TotalNodes = 0;
  int64_t RootNode = 0;
  int32_t Depth = 0;
  int32_t MaxKeyLength = 0;
  uint32_t Attributes = 0;
  uint8_t KeyCompareType = 0;
  std::unique_ptr<TBitVector> Visited;
  int32_t MinKeyLength = 0;

 protected:
  TBTree(THfs& hfs, TRunArray runs, int64_t fileSize, std::string name);
  // Reads and checks the header node; called by the subclasses' factories.
  void Open();
};

class TExtentsTree final : public TBTree {
 public:
  static std::unique_ptr<TExtentsTree> Create(THfs& hfs, TRunArray runs, int64_t fileSize,
                                              std::string name);
  void CheckHeader() override;
  int32_t CompareKey(const TParseBuffer& node, int64_t keyStart, int64_t keyLength,
                     const TSearchKey& key) const override;

 private:
  using TBTree::TBTree;
};

class TCatalogTree final : public TBTree {
 public:
  static std::unique_ptr<TCatalogTree> Create(THfs& hfs, TRunArray runs, int64_t fileSize,
                                              std::string name);
  void CheckHeader() override;
  int32_t CompareKey(const TParseBuffer& node, int64_t keyStart, int64_t keyLength,
                     const TSearchKey& key) const override;
  int32_t NameLength(const TParseBuffer& node, int64_t position, int64_t end) const;
  std::string ReadName(const TParseBuffer& node, int64_t position, int64_t end) const;
  // Folded (on a case-insensitive volume) ASCII form; other units become 0xFF.
  std::string ReadFoldedName(const TParseBuffer& node, int64_t position, int64_t end) const;
  bool CaseSensitive = false;

 private:
  using TBTree::TBTree;
};

// The working state of one read of an HFS+ volume.
class THfs {
 public:
  THfs(const TContainer& container, int64_t start, int64_t length);
  ~THfs();
  THfs(const THfs&) = delete;
  THfs& operator=(const THfs&) = delete;

  std::unique_ptr<TVolumeMap> Run();
  void ReadVolumeHeader();
  std::unique_ptr<TParseBuffer> ReadVolumeHeaderAt(int64_t offset, const std::string& name) const;
  void CheckAlternateHeader();
  void ReadFileBytes(const TRunArray& runs, int64_t fileSize, int64_t position, void* buffer,
                     int64_t count, const std::string& name) const;
  TRunArray ReadForkRuns(int64_t headerOffset, uint32_t fileId, const std::string& name,
                         int64_t& size);
  // Claims the fork's blocks unless claim is false (the walk of the other files reads forks
  // that may share blocks: that is what it looks for).
  TRunArray BuildForkRuns(const TParseBuffer& fork, uint32_t fileId, const std::string& name,
                          int64_t& size, bool claim = true);
  TExtentsTree& ExtentsTree();
  void ReadAllocationFile();
  bool LocateJournal(int64_t& offset, int64_t& size);
  void CheckJournal();
  void ReadCatalog(TVolumeMap& map);
  uint32_t FindFolder(TCatalogTree& catalog, uint32_t parent, const std::string& name);
  void FindDiscardables(TCatalogTree& catalog, uint32_t folder, TVolumeMap& map);
  bool ReadDiscardableFile(TCatalogTree& catalog, const TParseBuffer& node, int32_t index,
                           const std::string& name, TDiscardKind kind, TDiscardable& result);
  // Keeps the blocks of the discardables that another file of the catalog (data or resource
  // fork) also claims. Walks every leaf record once; a damaged record keeps them all.
  void KeepSharedDiscardables(TCatalogTree& catalog, TVolumeMap& map);

  const TContainer* Container;  // not owned
  int64_t Start;
  int64_t Length;
  std::unique_ptr<TParseBuffer> Header;
  uint16_t Signature = 0;
  uint32_t Attributes = 0;
  int32_t BlockSize = 0;
  int64_t BlockCount = 0;
  int64_t FreeBlocks = 0;
  TClusterSpace Space;
  std::unique_ptr<TClaimMap> Claims;
  std::unique_ptr<TBitVector> Allocation;
  std::unique_ptr<TExtentsTree> ExtentsOverflow;
  TRunArray CatalogRuns;
  int64_t CatalogSize = 0;
  int64_t JournalStart = -1;
  int64_t JournalSize = 0;
  std::string CaseText;
};

// The big-endian 64-bit value at position; negative raises "%s: value at %d is out of range".
int64_t ReadBe64NonNegative(const TParseBuffer& buffer, int64_t position, const std::string& name);

class THfsReader final : public TVolumeReader {
 public:
  bool Probe(const TParseBuffer& bootArea) const override;
  std::unique_ptr<TVolumeMap> Read(const TContainer& container, int64_t start,
                                   int64_t length) const override;
  static const THfsReader Instance;
};

// Registers THfsReader with the volume-reader registry (called from RegisterVolumeReaders).
void RegisterHfsReader();

}  // namespace pelmor
