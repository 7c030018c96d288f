// HFS+ B-trees: header checks, bounded node reads, key orders and catalog names.
#include <algorithm>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/utf8.h"
#include "engine/filesystems/hfsplus.h"

namespace pelmor {

// Builds search keys and walks HFS+ B-trees one checked node at a time. Each Create runs Open,
// which parses the header node and lets the subclass settle its key limits before any lookup.
// Search descends from the root, FindExact adds an equality test, and FirstRecord with NextRecord
// scans the leaves along their links. ReadNode marks nodes in the shared Visited bits, which
// Search and FirstRecord clear, so a scan must not be mixed with another lookup on the same tree.
// CompareKey gives each tree its order: numeric fields for extents, parent id and then name for
// the catalog.
TSearchKey ExtentSearchKey(uint32_t fileId, uint32_t startBlock) {
  TSearchKey key;
  key.FileId = fileId;
  key.StartBlock = startBlock;
  return key;
}

TSearchKey CatalogSearchKey(uint32_t parentId, const std::string& name) {
  TSearchKey key;
  key.ParentId = parentId;
  key.Name = name;
  return key;
}

// Returns the unit as it counts in a case-folding comparison, with 0 meaning "ignore this
// character". A real NUL must therefore become 0xFFFF, or it would be taken for an ignorable one.
// Only A to Z are lowered, so 0x41 gives 0x61; accented letters come back unchanged.
uint16_t FoldHfsChar(uint16_t u) {
  if (u == 0) return 0xFFFF;
  if (u >= 0x41 && u <= 0x5A) return static_cast<uint16_t>(u + 0x20);
  if ((u >= 0x200C && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) ||
      (u >= 0x206A && u <= 0x206F) || u == 0xFEFF)
    return 0;
  return u;
}

// Compares instead of subtracting, because a 64-bit difference narrowed to int32_t could lose its
// sign.
int32_t CompareInt64(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---------------------------------------------------------------------------------------
// TBTree

TBTree::TBTree(THfs& hfs, TRunArray runs, int64_t fileSize, std::string name)
    : Hfs(&hfs), Name(std::move(name)), Runs(std::move(runs)), FileSize(fileSize) {}

TBTree::~TBTree() = default;

void TBTree::Open() {
  if (FileSize < HfsNode::HeaderReadSize)
    throw EParseError(Format("%s of %d bytes cannot hold a header node", {Name, FileSize}));
  TBytes bytes(HfsNode::HeaderReadSize);
  Hfs->ReadFileBytes(Runs, FileSize, 0, bytes.data(), HfsNode::HeaderReadSize, Name + " header node");
  const TParseBuffer h(Name + " header node", std::move(bytes), 0);
  if (static_cast<int8_t>(h.ReadU8(HfsNode::Kind)) != HfsNode::KindHeader || h.ReadU8(HfsNode::Height) != 0)
    throw EParseError(Format("%s does not start with a header node", {Name}));
  Depth = h.ReadBe16(HfsNode::HeaderDepth);
  RootNode = h.ReadBe32(HfsNode::HeaderRoot);
  NodeSize = h.ReadBe16(HfsNode::HeaderNodeSize);
  MaxKeyLength = h.ReadBe16(HfsNode::HeaderMaxKeyLength);
  TotalNodes = h.ReadBe32(HfsNode::HeaderTotalNodes);
  KeyCompareType = h.ReadU8(HfsNode::HeaderCompareType);
  Attributes = h.ReadBe32(HfsNode::HeaderAttributes);
  // Record offsets are computed back from NodeSize, so it has to be settled before any other node
  // is read.
  if (NodeSize < HfsNode::MinNodeSize || NodeSize > HfsNode::MaxNodeSize || !IsPowerOfTwo(NodeSize))
    throw EParseError(Format("%s node size %d is invalid", {Name, NodeSize}));
  // With this bound, any node number below TotalNodes lies wholly inside the file. A 1 MiB file
  // with 8192-byte nodes can count at most 128.
  if (TotalNodes <= 0 || TotalNodes * NodeSize > FileSize)
    throw EParseError(Format("%s counts %d nodes of %d bytes, more than its %d bytes hold",
                             {Name, TotalNodes, NodeSize, FileSize}));
  // KeyBounds reads key lengths as 16-bit values, so a tree with 8-bit lengths would be misparsed.
  if ((Attributes & HfsNode::AttrBigKeys) == 0)
    throw EParseError(Format("%s uses 8-bit key lengths", {Name}));
  if (Depth > HfsNode::MaxDepth) throw EParseError(Format("%s of depth %d is implausible", {Name, Depth}));
  // Root 0 stands for an empty tree, and lookups then return false. Any other root needs a depth
  // of at least 1, since the descent stops on reaching height 1 and would never meet it from 0.
  if (RootNode != 0 && (RootNode >= TotalNodes || Depth == 0))
    throw EParseError(Format("%s root node %d lies outside its %d nodes", {Name, RootNode, TotalNodes}));
  // Must follow the header reads: the subclass judges MaxKeyLength and KeyCompareType, and sets
  // the MinKeyLength that KeyBounds relies on.
  CheckHeader();
  Visited = std::make_unique<TBitVector>(TotalNodes);
}

std::unique_ptr<TParseBuffer> TBTree::ReadNode(int64_t n, int8_t kind, int32_t height) {
  // Node 0 is refused along with numbers past the end, as it is the header node and never a valid
  // child or sibling.
  if (n <= 0 || n >= TotalNodes)
    throw EParseError(Format("%s node %d lies outside its %d nodes", {Name, n, TotalNodes}));
  // A child pointer or forward link that leads back to a node already read ends in an error here
  // instead of an endless walk.
  if (Visited->Get(n)) throw EParseError(Format("%s node %d is reached twice", {Name, n}));
  Visited->SetBit(n);
  TBytes bytes(static_cast<size_t>(NodeSize));
  Hfs->ReadFileBytes(Runs, FileSize, n * NodeSize, bytes.data(), NodeSize, Name);
  auto node = std::make_unique<TParseBuffer>(Format("%s node %d", {Name, n}), std::move(bytes), n * NodeSize);
  const uint8_t k = node->ReadU8(HfsNode::Kind);
  // HFS+ marks leaf nodes with kind -1, stored as 0xFF, so the byte must be compared as signed.
  if (static_cast<int8_t>(k) != kind)
    throw EParseError(Format("%s node %d has kind %d, expected %d", {Name, n, k, kind}));
  const int32_t h = node->ReadU8(HfsNode::Height);
  if (h != height)
    throw EParseError(Format("%s node %d sits at height %d, expected %d", {Name, n, h, height}));
  const int32_t records = node->ReadBe16(HfsNode::RecordCount);
  // Each record needs at least a 2-byte key length and a 2-byte table entry, and 16 bytes go to
  // the descriptor and the free-space entry. A 4096-byte node thus holds at most (4096 - 16) / 4 =
  // 1020 records.
  if (records < 1 || records > (NodeSize - 16) / 4)
    throw EParseError(Format("%s node %d holds %d records", {Name, n, records}));
  // The offset table grows backwards from the node's end, with one entry per record and a last one
  // for the free space. With 4096 bytes and 3 records, the entries sit at 4094, 4092, 4090 and
  // 4088, so the table starts at 4088.
  const int64_t tableStart = NodeSize - 2 * (records + 1);
  int64_t previous = 0;
  for (int32_t i = 0; i <= records; ++i) {
    const int64_t offset = node->ReadBe16(NodeSize - 2 * (i + 1));
    // The first record must directly follow the descriptor, and each later offset must leave the
    // record before it at least 2 bytes, enough for its key length. The free-space offset may
    // equal tableStart, which is a full node.
    const bool ok = (i == 0 ? offset == HfsNode::DescriptorSize : offset >= previous + 2) &&
                    offset <= tableStart;
    if (!ok) throw EParseError(Format("%s node %d record offset %d is out of order", {Name, n, i}));
    previous = offset;
  }
  return node;
}

void TBTree::RecordBounds(const TParseBuffer& node, int32_t index, int64_t& start,
                          int64_t& next) const {
  // Valid for any index below the record count: the entry after the last record is the free-space
  // offset, so the last record has an end too.
  start = node.ReadBe16(NodeSize - 2 * (index + 1));
  next = node.ReadBe16(NodeSize - 2 * (index + 2));
}

void TBTree::KeyBounds(const TParseBuffer& node, int32_t index, bool indexNode, int64_t& keyStart,
                       int64_t& keyLength) const {
  int64_t start = 0;
  int64_t next = 0;
  RecordBounds(node, index, start, next);
  keyLength = node.ReadBe16(start);
  // The stored length is tested before it may be replaced below, so a bad length is caught in
  // index nodes as well.
  if (keyLength < MinKeyLength || keyLength > MaxKeyLength)
    throw EParseError(Format("%s record %d key of %d bytes is outside %d..%d",
                             {node.Name(), index, keyLength, MinKeyLength, MaxKeyLength}));
  // Without the variable-key attribute, index keys occupy MaxKeyLength bytes whatever their stored
  // length, and the child pointer comes after that full space.
  if (indexNode && (Attributes & HfsNode::AttrVariableIndexKeys) == 0) keyLength = MaxKeyLength;
  keyStart = start + 2;
  if (keyStart + keyLength > next)
    throw EParseError(Format("%s record %d key of %d bytes does not fit", {node.Name(), index, keyLength}));
}

void TBTree::DataBounds(const TParseBuffer& node, int32_t index, bool indexNode, int64_t& dataStart,
                        int64_t& recordEnd) const {
  int64_t keyStart = 0;
  int64_t keyLength = 0;
  KeyBounds(node, index, indexNode, keyStart, keyLength);
  dataStart = keyStart + keyLength;
  // Record data starts on an even offset. A record at 14 with an 11-byte key has its key at 16,
  // which ends at 27, so its data starts at 28.
  if (dataStart % 2 != 0) ++dataStart;
  int64_t start = 0;
  RecordBounds(node, index, start, recordEnd);
}

bool TBTree::Search(const TSearchKey& key, std::unique_ptr<TParseBuffer>& node, int32_t& index) {
  // Finds the last record whose key is not greater than the wanted one, so true does not mean an
  // exact match. Among leaf keys 10, 20 and 30, a search for 25 gives index 1, and one for 5
  // returns false. On false, node is null and index is -1.
  node.reset();
  index = -1;
  if (RootNode == 0) return false;
  Visited->SetRange(0, Visited->Count(), false);
  int64_t n = RootNode;
  int32_t height = Depth;
  // Every node is read at most once per search and the height falls by one each step.
  for (;;) {
    std::unique_ptr<TParseBuffer> current =
        height == 1 ? ReadNode(n, HfsNode::KindLeaf, 1) : ReadNode(n, HfsNode::KindIndex, height);
    const int32_t records = current->ReadBe16(HfsNode::RecordCount);
    int32_t found = -1;
    for (int32_t i = 0; i < records; ++i) {
      int64_t keyStart = 0;
      int64_t keyLength = 0;
      KeyBounds(*current, i, height > 1, keyStart, keyLength);
      // Keys ascend within a node, so the first greater key ends the scan and found stays on the
      // record before it.
      if (CompareKey(*current, keyStart, keyLength, key) > 0) break;
      found = i;
    }
    if (found < 0) return false;
    if (height == 1) {
      node = std::move(current);
      index = found;
      return true;
    }
    int64_t dataStart = 0;
    int64_t recordEnd = 0;
    DataBounds(*current, found, true, dataStart, recordEnd);
    // The child node number takes 4 bytes, and these must belong to this record, not to the next
    // one.
    if (recordEnd - dataStart < 4)
      throw EParseError(Format("%s record %d has no child pointer", {current->Name(), found}));
    n = current->ReadBe32(dataStart);
    --height;
  }
}

bool TBTree::FindExact(const TSearchKey& key, std::unique_ptr<TParseBuffer>& node, int32_t& index) {
  // Search only promises a key at or below the wanted one, so the key is compared again for
  // equality. A near miss clears node and index, which makes it look the same to the caller as
  // finding nothing.
  if (!Search(key, node, index)) return false;
  int64_t keyStart = 0;
  int64_t keyLength = 0;
  RecordKey(*node, index, keyStart, keyLength);
  if (CompareKey(*node, keyStart, keyLength, key) == 0) return true;
  node.reset();
  index = -1;
  return false;
}

bool TBTree::FirstRecord(std::unique_ptr<TParseBuffer>& node, int32_t& index) {
  node.reset();
  index = -1;
  if (RootNode == 0) return false;
  Visited->SetRange(0, Visited->Count(), false);
  int64_t n = RootNode;
  // Follows record 0 at every level down to the leftmost leaf. Record 0 exists because ReadNode
  // refuses nodes without records.
  for (int32_t height = Depth;; --height) {
    std::unique_ptr<TParseBuffer> current =
        height == 1 ? ReadNode(n, HfsNode::KindLeaf, 1) : ReadNode(n, HfsNode::KindIndex, height);
    if (height == 1) {
      node = std::move(current);
      index = 0;
      return true;
    }
    int64_t dataStart = 0;
    int64_t recordEnd = 0;
    DataBounds(*current, 0, true, dataStart, recordEnd);
    if (recordEnd - dataStart < 4)
      throw EParseError(Format("%s record %d has no child pointer", {current->Name(), 0}));
    n = current->ReadBe32(dataStart);
  }
}

bool TBTree::NextRecord(std::unique_ptr<TParseBuffer>& node, int32_t& index) {
  // Needs the node and index of a successful lookup. At the end of the last leaf it returns false
  // and leaves both on the final record.
  if (index + 1 < node->ReadBe16(HfsNode::RecordCount)) {
    ++index;
    return true;
  }
  const int64_t next = node->ReadBe32(HfsNode::ForwardLink);
  if (next == 0) return false;
  node.reset();
  // Visited is not cleared here, so the marks from the lookup and earlier steps still expose a
  // loop in the leaf chain.
  node = ReadNode(next, HfsNode::KindLeaf, 1);
  index = 0;
  return true;
}

// ---------------------------------------------------------------------------------------
// Extents overflow tree

std::unique_ptr<TExtentsTree> TExtentsTree::Create(THfs& hfs, TRunArray runs, int64_t fileSize,
                                                   std::string name) {
  std::unique_ptr<TExtentsTree> tree(new TExtentsTree(hfs, std::move(runs), fileSize, std::move(name)));
  // Open calls the subclass's CheckHeader, which a base constructor could not reach, hence the
  // separate step after construction.
  tree->Open();
  return tree;
}

void TExtentsTree::CheckHeader() {
  if (MaxKeyLength != HfsExtKey::Length)
    throw EParseError(Format("%s has a maximum key length of %d", {Name, MaxKeyLength}));
  // The minimum equals the maximum, so KeyBounds accepts exactly one key length in this tree.
  MinKeyLength = HfsExtKey::Length;
}

int32_t TExtentsTree::CompareKey(const TParseBuffer& node, int64_t keyStart, int64_t /*keyLength*/,
                                 const TSearchKey& key) const {
  // Orders by file id, then fork, then start block, so file 19 block 5000 comes before file 20
  // block 100. The fixed offsets can be read without a length test because KeyBounds has already
  // enforced the single key size.
  int32_t c = CompareInt64(node.ReadBe32(keyStart + HfsExtKey::FileId), key.FileId);
  if (c == 0) c = CompareInt64(node.ReadU8(keyStart + HfsExtKey::ForkType), key.ForkType);
  if (c == 0) c = CompareInt64(node.ReadBe32(keyStart + HfsExtKey::StartBlock), key.StartBlock);
  return c;
}

// ---------------------------------------------------------------------------------------
// Catalog tree

std::unique_ptr<TCatalogTree> TCatalogTree::Create(THfs& hfs, TRunArray runs, int64_t fileSize,
                                                   std::string name) {
  std::unique_ptr<TCatalogTree> tree(new TCatalogTree(hfs, std::move(runs), fileSize, std::move(name)));
  tree->Open();
  return tree;
}

void TCatalogTree::CheckHeader() {
  if (MaxKeyLength != HfsCat::MaxKeyLength)
    throw EParseError(Format("%s has a maximum key length of %d", {Name, MaxKeyLength}));
  MinKeyLength = HfsCat::MinKeyLength;
  // Only HFSX lets the header choose the comparison. Any other signature gets case folding,
  // whatever KeyCompareType says.
  if (Hfs->Signature != HfsSigX) {
    CaseSensitive = false;
  } else if (KeyCompareType == HfsCat::CompareBinary) {
    CaseSensitive = true;
  } else if (KeyCompareType == HfsCat::CompareCaseFolding) {
    CaseSensitive = false;
  } else {
    throw EParseError(Format("%s has key comparison type 0x%x", {Name, KeyCompareType}));
  }
}

int32_t TCatalogTree::NameLength(const TParseBuffer& node, int64_t position, int64_t end) const {
  // Reads the 16-bit character count at position and makes sure the units after it stay before
  // end. A 5-character name needs 2 + 10 = 12 bytes.
  const int32_t count = node.ReadBe16(position);
  if (count > HfsCat::MaxNameLength || position + 2 + 2 * count > end)
    throw EParseError(
        Format("%s holds a name of %d characters that does not fit its record", {node.Name(), count}));
  return count;
}

int32_t TCatalogTree::CompareKey(const TParseBuffer& node, int64_t keyStart, int64_t keyLength,
                                 const TSearchKey& key) const {
  // Search names are taken byte by byte against UTF-16 units, so they must be ASCII and, for the
  // folding order, already lower case: only the stored side is folded.
  const int32_t count = NameLength(node, keyStart + HfsCat::KeyNameLength, keyStart + keyLength);
  // The key is a 4-byte parent id, a 2-byte count and the name, with nothing left over. "private"
  // has 7 characters and so needs 20 bytes.
  if (keyLength != 6 + 2 * count)
    throw EParseError(Format("%s has a key of %d bytes for a %d-character name",
                             {node.Name(), keyLength, count}));
  const int32_t c = CompareInt64(node.ReadBe32(keyStart + HfsCat::KeyParent), key.ParentId);
  if (c != 0) return c;
  const int64_t units = keyStart + HfsCat::KeyNameLength + 2;
  const int32_t searchLength = static_cast<int32_t>(key.Name.size());
  if (CaseSensitive) {
    const int32_t common = std::min(count, searchLength);
    for (int32_t i = 0; i < common; ++i) {
      const int32_t d = CompareInt64(node.ReadBe16(units + 2 * i),
                                     static_cast<uint8_t>(key.Name[static_cast<size_t>(i)]));
      if (d != 0) return d;
    }
    // When one name is a prefix of the other, the shorter sorts first, as "var" before "vars".
    return CompareInt64(count, searchLength);
  }
  int32_t i = 0;
  int32_t j = 0;
  for (;;) {
    // A value of 0 marks the end of either name. Ignorable stored characters are skipped, so a
    // name with nothing else left counts as ended, and stored "VM" equals "vm".
    uint16_t a = 0;
    while (i < count) {
      a = FoldHfsChar(node.ReadBe16(units + 2 * i++));
      if (a != 0) break;
    }
    const uint16_t b = j < searchLength ? static_cast<uint8_t>(key.Name[static_cast<size_t>(j++)]) : 0;
    if (a != b) return CompareInt64(a, b);
    if (a == 0) return 0;
  }
}

std::string TCatalogTree::ReadName(const TParseBuffer& node, int64_t position, int64_t end) const {
  const int32_t count = NameLength(node, position, end);
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t c = node.ReadBe16(position + 2 + 2 * i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      const uint32_t low = node.ReadBe16(position + 2 + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 + 0xF400 +
        // 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUtf8(out, c);
  }
  return out;
}

std::string TCatalogTree::ReadFoldedName(const TParseBuffer& node, int64_t position,
                                         int64_t end) const {
  const int32_t count = NameLength(node, position, end);
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    uint16_t u = node.ReadBe16(position + 2 + 2 * i);
    if (!CaseSensitive) {
      u = FoldHfsChar(u);
      if (u == 0) continue;
    }
    // Meant for matching against ASCII names, not for display. Units outside 1 to 127 become 0xFF,
    // which no ASCII name contains. On a case-sensitive volume nothing is folded or dropped first.
    out += u >= 1 && u <= 127 ? static_cast<char>(u) : static_cast<char>(0xFF);
  }
  return out;
}

}  // namespace pelmor
