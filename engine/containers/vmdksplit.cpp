// Split VMDK reader: the descriptor file names the pieces, each opened as a sparse extent
// of its own and kept open for the container's life; block queries go to the holding piece.
#include "engine/containers/vmdksplit.h"

#include <algorithm>
#include <set>

#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"

namespace pelmor {

namespace {

class TVmdkSplitContainerClass final : public TContainerClass {
 public:
  TContainerFormat Format() const override { return TContainerFormat::cfVmdk; }
  // The size test comes first because a file shorter than the heading cannot match and has too few
  // bytes for the read.
  bool Probe(const TImageFile& file) const override {
    const auto length = static_cast<int32_t>(sizeof VmdkDescriptorHeading - 1);
    if (file.Size() < length) return false;
    return file.ReadStructure("VMDK descriptor", 0, length).HasText(0, VmdkDescriptorHeading);
  }
  std::unique_ptr<TContainer> Create(std::unique_ptr<TImageFile> file) const override {
    return std::make_unique<TVmdkSplitContainer>(std::move(file));
  }
  std::string ClassName() const override { return "TVmdkSplitContainer"; }
};

}  // namespace

// The slash is kept so that a file name can be appended directly: "/vm/disk.vmdk" gives "/vm/". A
// bare name gives an empty prefix, and the joined path stays relative to the working directory.
std::string VmdkFolderPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The local static is built at the first call and lives until the program ends, so each call
// returns the same object.
const TContainerClass& TVmdkSplitContainer::ClassObject() {
  static const TVmdkSplitContainerClass instance;
  return instance;
}

// Works in two passes: the first checks every extent line, the second opens the pieces. A bad line
// anywhere in the descriptor is thus refused before a single piece is opened.
TVmdkSplitContainer::TVmdkSplitContainer(std::unique_ptr<TImageFile> file)
    : TVmdkDisk(std::move(file)) {
  CheckVmdkLock(file_->Name());
  const int64_t size = file_->Size();
  // Checked before the read, as the whole file goes into memory and its size is narrowed to 32
  // bits below.
  if (size > VmdkMaxDescriptorFile)
    throw EParseError(Format("%s: a descriptor file of %d bytes exceeds %d",
                             {Name(), size, VmdkMaxDescriptorFile}));
  TParseBuffer whole = file_->ReadStructure("Descriptor", 0, static_cast<int32_t>(size));
  auto descriptor = std::make_unique<TVmdkDescriptor>(whole.ReadAnsiText(0, whole.Size()));
  // Tested before the extents are parsed, so a disk of another type gets the advice to convert it
  // and not a complaint about one of its extent lines.
  if (!SameTextAscii(descriptor->CreateType(), VmdkCreateTypeSplit))
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("A %s disk keeps its data in extent files of an unsupported kind; "
                           "convert it to monolithicSparse with VMware or qemu-img",
                           {descriptor->CreateType()}));
  descriptor->ParseExtents();
  const int32_t n = descriptor->ExtentCount();
  if (n == 0) throw EParseError("The descriptor names no extent");
  // Each piece keeps a file open for as long as the container lives, so their number is bounded
  // before the first is opened.
  if (n > VmdkMaxPieces)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("The disk is kept in %d pieces; no more than %d are supported",
                           {n, VmdkMaxPieces}));
  // The set starts with the descriptor's own name, so one insert below catches both a piece named
  // twice and a descriptor that names itself. Names are compared exactly, case included.
  std::set<std::string> names{LastComponent(Name())};
  int64_t total = 0;
  for (int32_t i = 0; i < n; ++i) {
    descriptor->CheckExtent(i, true);
    const TVmdkExtent& extent = descriptor->Extents[static_cast<size_t>(i)];
    if (!extent.Rest.empty())
      throw EParseError(Format("The extent line for \"%s\" carries an offset, which only a flat "
                               "extent has",
                               {extent.FileName}));
    // The name is later appended to the descriptor's folder, so a delimiter or a dot name could
    // lead out of that folder or to the folder itself.
    if (extent.FileName == "." || extent.FileName == ".." ||
        extent.FileName.find_first_of("/\\:") != std::string::npos)
      throw EDeclined(TReasonKind::rkUnsupported,
                      Format("The descriptor names \"%s\", which is not a file beside it; keep "
                             "the pieces in its folder under plain names",
                             {extent.FileName}));
    // The recovery of an interrupted trim deletes files under such names.
    const std::string suffix = WorkSuffixOf(extent.FileName);
    if (!suffix.empty())
      throw EDeclined(TReasonKind::rkUnsupported,
                      Format("The descriptor names \"%s\", a name ending in %s, which this "
                             "program keeps for its own work files; rename the piece and its "
                             "extent line",
                             {extent.FileName, suffix}));
    if (!names.insert(extent.FileName).second)
      throw EParseError(Format("The descriptor names \"%s\" twice, or as a piece of itself",
                               {extent.FileName}));
    // Comparing with the remaining room, not with the sum, keeps the addition from overflowing.
    // total never passes VmdkMaxCapacity, so the difference cannot go below zero.
    if (extent.Sectors > VmdkMaxCapacity - total)
      throw EParseError(
          Format("The extent lines add up to more than %d sectors", {VmdkMaxCapacity}));
    total += extent.Sectors;
  }
  descriptor->CheckIdentity();
  // OpenPiece reads the extents through descriptor_, so the member must be set before the second
  // pass.
  descriptor_ = std::move(descriptor);

  const std::string folder = VmdkFolderPrefix(Name());
  // One entry more than there are pieces: OpenPiece fills the first n with each piece's first
  // block, and the extra one closes the last piece's range.
  pieceStarts_.assign(static_cast<size_t>(n) + 1, 0);
  int64_t before = 0;
  for (int32_t i = 0; i < n; ++i) {
    OpenPiece(i, n, folder, before);
    before += descriptor_->Extents[static_cast<size_t>(i)].Sectors;
  }
  // The first piece's grain size serves as the block size of the whole disk; OpenPiece has already
  // refused any piece that differs from it.
  SetGeometry(TContainerFormat::cfVmdk, total * 512, 512, pieces_.front()->BlockSize());
  // The end mark can only be set now, since the block count follows from the geometry.
  pieceStarts_.back() = BlockCount();
}

TVmdkSplitContainer::~TVmdkSplitContainer() = default;

// Must be called for i = 0, 1, 2 and so on, because it appends to pieces_ and compares later
// pieces with the first. sectorsBefore is the sum of the extent lines before this one.
void TVmdkSplitContainer::OpenPiece(int32_t i, int32_t n, const std::string& folder,
                                    int64_t sectorsBefore) {
  const TVmdkExtent& extent = descriptor_->Extents[static_cast<size_t>(i)];
  const std::string written = folder + extent.FileName;
  std::string path = written;
  // The name exactly as written wins; decoding is tried only when nothing lies at that path. A
  // folder counts as present, so it goes on to the open below and is not reported as a missing
  // piece.
  if (!IsFilePath(path) && !IsFolderPath(path)) {
    std::string decoded;
    bool found = false;
    if (descriptor_->DecodeFileName(extent.FileName, decoded)) {
      // The constructor tested only the name as written. Decoding can produce a different one, so
      // the suffix rule is applied again to the name that will be opened.
      const std::string suffix = WorkSuffixOf(decoded);
      if (!suffix.empty())
        throw EDeclined(TReasonKind::rkUnsupported,
                        Format("The descriptor names \"%s\", a name ending in %s, which this "
                               "program keeps for its own work files; rename the piece and its "
                               "extent line",
                               {decoded, suffix}));
      path = folder + decoded;
      found = IsFilePath(path) || IsFolderPath(path);
    } else {
      std::string encoding;
      if (descriptor_->FindValue("ddb.encoding", encoding))
        throw EDeclined(TReasonKind::rkUnsupported,
                        Format("Piece %d of %d has a non-ASCII name in the %s encoding, which is "
                               "not read; convert the disk with VMware or qemu-img",
                               {i + 1, n, encoding}));
    }
    if (!found)
      throw EDeclined(TReasonKind::rkIncomplete,
                      Format("%s, piece %d of %d, is missing: the disk is incomplete",
                             {written, i + 1, n}));
  }
  std::unique_ptr<TImageFile> pieceFile;
  try {
    // The descriptor's lock stands for the whole disk: a run of ours never opens a piece
    // on its own, and a piece takes no second flock (thousands of pieces, one lock).
    pieceFile = file_->LocksProbed() ? TImageFile::OpenPiece(path) : TImageFile::OpenOwn(path);
  } catch (const EIOError& e) {
    // When the descriptor itself cannot be opened again, the process is out of files.
    bool descriptorOpens = true;
    try {
      TImageFile::Open(Name()).reset();
    } catch (const EIOError&) {
      descriptorOpens = false;
    }
    // The inner handler has ended by now, so the bare throw passes on the piece's own error
    // unchanged.
    if (descriptorOpens) throw;
    pieces_.clear();  // the files go back before anything else needs one
    throw EIOError(Format("%s; too many open files: the disk's %d pieces must all be open at "
                          "once. On Linux raise the limit with ulimit -n",
                          {e.Message(), n}));
  }
  std::unique_ptr<TVmdkContainer> piece = TVmdkContainer::CreatePiece(std::move(pieceFile));
  const int64_t sectors = piece->VirtualSize() / 512;
  // The block starts are built from the extent lines, so a piece of another size would put the
  // blocks of all later pieces in the wrong place.
  if (sectors != extent.Sectors)
    throw EParseError(Format("%s holds %d sectors, its extent line says %d",
                             {path, sectors, extent.Sectors}));
  if (i > 0 && piece->BlockSize() != pieces_.front()->BlockSize())
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("%s has %d-byte grains, the first piece %d-byte ones; pieces that "
                           "differ in grain size are not supported",
                           {path, piece->BlockSize(), pieces_.front()->BlockSize()}));
  // A block must lie within one piece, so every piece but the last has to end on a grain boundary.
  // The last may end inside a grain, where the disk ends too.
  if (i < n - 1 && piece->VirtualSize() % piece->BlockSize() != 0)
    throw EDeclined(TReasonKind::rkUnsupported,
                    Format("%s ends inside a %d-byte grain; convert the disk with VMware or "
                           "qemu-img first",
                           {path, piece->BlockSize()}));
  // With 64 KiB grains and 4194304 sectors before it, a piece starts at block 4194304 * 512 /
  // 65536 = 32768. The division leaves no remainder because the earlier pieces end on grain
  // boundaries.
  pieceStarts_[static_cast<size_t>(i)] = sectorsBefore * 512 / piece->BlockSize();
  // Added only after every check has passed, so pieces_ holds just pieces that fit together.
  pieces_.push_back(std::move(piece));
}

// Neighbouring blocks mostly share a piece, so the last answer is tried before the binary search.
// The call is const but moves currentPiece_ and may clear a cache, so concurrent readers of one
// container would need a lock.
int32_t TVmdkSplitContainer::PieceOf(int64_t index) const {
  const auto at = [&](int32_t p) { return pieceStarts_[static_cast<size_t>(p)]; };
  if (index >= at(currentPiece_) && index < at(currentPiece_ + 1)) return currentPiece_;
  // The last piece whose start is at or below the block.
  const auto upper = std::upper_bound(pieceStarts_.begin(), pieceStarts_.end() - 1, index);
  // With starts 0, 100, 200 and the end mark 250, block 150 gives an upper bound at position 2,
  // hence piece 1. The end mark is left out of the search, so the result is at most the last
  // piece.
  const auto found = static_cast<int32_t>(upper - pieceStarts_.begin()) - 1;
  // The piece being left drops its cached tables, so a pass over a disk of many pieces does not
  // pile them up.
  pieces_[static_cast<size_t>(currentPiece_)]->ClearTableCache();
  currentPiece_ = std::max(found, 0);
  return currentPiece_;
}

void TVmdkSplitContainer::ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock,
                                        void* buffer, int32_t count) const {
  const int32_t p = PieceOf(index);
  // blockOffset already counts from the start of the piece's file, as BlockOffset returns it;
  // index serves only to choose the file.
  pieces_[static_cast<size_t>(p)]->File()->ReadAt(blockOffset + offsetInBlock, buffer, count);
}

TBlockState TVmdkSplitContainer::BlockState(int64_t index) const {
  CheckBlockIndex(index);
  const int32_t p = PieceOf(index);
  // A piece numbers its blocks from 0, so its start is taken off: block 150 in a piece starting at
  // 100 is that piece's block 50.
  return pieces_[static_cast<size_t>(p)]->BlockState(index - pieceStarts_[static_cast<size_t>(p)]);
}

int64_t TVmdkSplitContainer::BlockOffset(int64_t index) const {
  CheckBlockIndex(index);
  const int32_t p = PieceOf(index);
  return pieces_[static_cast<size_t>(p)]->BlockOffset(index - pieceStarts_[static_cast<size_t>(p)]);
}

TBlockCounts TVmdkSplitContainer::BlockCounts() const {
  TBlockCounts total;
  for (const auto& piece : pieces_) {
    const TBlockCounts counts = piece->BlockCounts();
    // Plain sums are right because no block is shared between two pieces.
    for (int s = 0; s < 3; ++s) total.Counts[s] += counts.Counts[s];
  }
  return total;
}

std::vector<std::string> TVmdkSplitContainer::Files() const {
  std::vector<std::string> files{file_->Name()};
  for (const auto& piece : pieces_) files.push_back(piece->File()->Name());
  return files;
}

int64_t TVmdkSplitContainer::FileSize() const {
  int64_t total = file_->Size();
  for (const auto& piece : pieces_) total += piece->File()->Size();
  return total;
}

TContainerLayout TVmdkSplitContainer::Layout() const { return TContainerLayout::clSplit; }

TContainerInfo TVmdkSplitContainer::Info() const {
  TContainerInfo info = TContainer::Info();
  // The split writer uses this figure to bound its largest file when it copies the source's piece
  // sizes.
  for (const auto& piece : pieces_) info.LargestPiece = std::max(info.LargestPiece, piece->VirtualSize());
  return info;
}

void RegisterVmdkSplitClasses() {
  RegisterContainerClass(TVmdkSplitContainer::ClassObject());
  RegisterWriterClass(TVmdkSplitWriter::ClassObject());
}

}  // namespace pelmor
