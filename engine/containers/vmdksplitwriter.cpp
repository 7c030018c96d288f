// Split VMDK writer: pieces are sparse extents made one after another as blocks arrive in
// ascending order; each is flushed to disk when it is closed, and the descriptor file is
// written (and flushed by the base) only after the last piece.
#include <unistd.h>

#include <algorithm>

#include "engine/containers/vmdksplit.h"
#include "engine/core/arith.h"
#include "engine/core/errors.h"
#include "engine/core/paths.h"

namespace pelmor {

namespace {

class TVmdkSplitWriterClass final : public TVmdkWriterClassBase {
 public:
  TContainerLayout Layout() const override { return TContainerLayout::clSplit; }
  // The whole plan, so that a disk the pieces cannot hold is refused before the space
  // check (which would otherwise speak of room the format could never use).
  void CheckLimits(const TContainer& source, int64_t blockSize) const override {
    TVmdkWriterClassBase::CheckLimits(source, blockSize);
    TVmdkSplitWriter::CheckLimits(source, blockSize);
  }
  // The folder comes from fileName but the piece names from finalName, so pieces carry their final
  // names even while the descriptor is written under another one. PiecePath builds paths the same
  // way, and the two must stay in step.
  std::vector<std::string> FilesFor(const std::string& fileName, const std::string& finalName,
                                    const TContainerInfo& info) const override {
    std::vector<std::string> files{fileName};
    const int64_t n = TVmdkSplitWriter::PieceCountFor(info);
    // Such a disk is refused by PlanOutput, so no long list of names is built for it.
    if (n > VmdkMaxPieces) return files;
    const std::string folder = VmdkFolderPrefix(fileName);
    for (int64_t i = 1; i <= n; ++i) files.push_back(folder + VmdkPieceName(finalName, i));
    return files;
  }
  // Adds one block and 64 KiB for each file to the base estimate: three files with 64 KiB blocks
  // add 3 * (65536 + 65536) = 393216 bytes. The count is widened first so that the product is
  // computed in 64 bits.
  int64_t EstimateSize(const TOutputShape& shape, int32_t fileCount) const override {
    return TContainerWriterClass::EstimateSize(shape, fileCount) +
           int64_t{fileCount} * (shape.BlockSize + 0x10000);
  }
  int64_t LargestFileSize(const TOutputShape& shape, const TContainerInfo& info) const override {
    const bool splitSource = info.Format == TContainerFormat::cfVmdk &&
                             info.Layout == TContainerLayout::clSplit;
    const int64_t blockSize = shape.BlockSize;
    const int64_t pieceBytes = splitSource ? info.LargestPiece : VmdkPieceSectors * 512;
    // Allows for the data, one extra block, 16 bytes per block and 64 KiB: a 2 GiB piece with 64
    // KiB blocks gives 2147483648 + 65536 + 524288 + 65536 = 2148139008.
    const int64_t piece = pieceBytes + blockSize + 16 * (pieceBytes / blockSize) + 0x10000;
    // A small disk may need less than a full piece, so the base figure applies when it is lower.
    return std::min(TContainerWriterClass::LargestFileSize(shape, info), piece);
  }
  using TContainerWriterClass::Create;
  std::unique_ptr<TContainerWriter> Create(const std::string& fileName, const TContainer& source,
                                           int64_t blockSize,
                                           const TOutputCreated& created) const override {
    return std::make_unique<TVmdkSplitWriter>(fileName, source, blockSize, created);
  }
  std::string ClassName() const override { return "TVmdkSplitWriter"; }
};

}  // namespace

// Only the last extension is dropped: "a.b.vmdk" with number 12 gives "a.b-s012.vmdk". The result
// must keep the pattern VmdkPieceDescriptorName recognises, or pieces could no longer be traced to
// their descriptor.
std::string VmdkPieceName(const std::string& finalName, int64_t number) {
  std::string base = LastComponent(finalName);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return Format("%s-s%.3d.vmdk", {base, number});
}

const TContainerWriterClass& TVmdkSplitWriter::ClassObject() {
  static const TVmdkSplitWriterClass instance;
  return instance;
}

int64_t TVmdkSplitWriter::PieceCountFor(const TContainerInfo& info) {
  // A split source keeps its number of pieces; its file count includes the descriptor, hence the
  // minus one. Other disks are rounded up, so 5 GiB takes three pieces of 2 GiB.
  if (info.Format == TContainerFormat::cfVmdk && info.Layout == TContainerLayout::clSplit)
    return int64_t{info.FileCount} - 1;
  return CeilDiv(info.VirtualSize / 512, VmdkPieceSectors);
}

// Builds the full plan and throws it away; only the exceptions matter, so this check and the
// constructor cannot disagree.
void TVmdkSplitWriter::CheckLimits(const TContainer& source, int64_t blockSize) {
  (void)PlanOutput(source, blockSize);
}

// Works out sizes, block starts and descriptor without touching the output, so any refusal here
// comes before a file is created.
TVmdkSplitWriter::TPlan TVmdkSplitWriter::PlanOutput(const TContainer& source, int64_t blockSize) {
  CheckVmdkWriterArgs(source, blockSize);
  TPlan plan;
  plan.GrainSectors = blockSize / 512;
  const int64_t n = PieceCountFor(source.Info());
  if (n < 1)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("A disk of %d bytes cannot be cut into pieces; save it as one file",
                           {source.VirtualSize()}));
  if (n > VmdkMaxPieces)
    throw EDeclined(TReasonKind::rkCannotSave,
                    Format("The disk would take %d pieces of 2 GB, more than the %d allowed; "
                           "save it as one file",
                           {n, VmdkMaxPieces}));
  const auto* split = dynamic_cast<const TVmdkSplitContainer*>(&source);
  // The source's own sizes are used only if its pieces match the planned count. Otherwise the disk
  // is cut evenly: 5 GiB gives 4194304, 4194304 and 2097152 sectors.
  if (split != nullptr && static_cast<int64_t>(split->Pieces().size()) == n) {
    for (const auto& piece : split->Pieces()) plan.PieceSectors.push_back(piece->VirtualSize() / 512);
  } else {
    int64_t left = source.VirtualSize() / 512;
    for (int64_t i = 0; i < n; ++i) {
      plan.PieceSectors.push_back(i + 1 < n ? VmdkPieceSectors : left);
      left -= VmdkPieceSectors;
    }
  }
  // A grain cannot span two files, so each piece but the last must be a whole number of grains.
  // This matters when a split source's sizes meet a larger block size than its own.
  for (int64_t i = 0; i + 1 < n; ++i) {
    const int64_t sectors = plan.PieceSectors[static_cast<size_t>(i)];
    if (sectors % plan.GrainSectors != 0)
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("Piece %d holds %d sectors, which %d-byte grains do not divide; "
                             "choose a smaller block size, or save as one file",
                             {i + 1, sectors, blockSize}));
  }
  // Each piece's own extent limit, before any file exists.
  for (int64_t sectors : plan.PieceSectors)
    TVmdkExtentWriter(sectors, plan.GrainSectors, VmdkPieceDescriptorSectors);
  int64_t before = 0;
  for (int64_t sectors : plan.PieceSectors) {
    // Starts count in grains, not sectors: with 128-sector grains, a piece after 4194304 sectors
    // starts at 32768.
    plan.PieceStarts.push_back(before / plan.GrainSectors);
    before += sectors;
  }
  // The closing entry is rounded up so that a partial last grain still counts as a block of the
  // last piece.
  plan.PieceStarts.push_back(CeilDiv(before, plan.GrainSectors));
  plan.Descriptor =
      std::make_unique<TVmdkDescriptor>(JoinDescriptorLines(DescriptorLinesFor(source)));
  return plan;
}

// The plan is computed as an argument of the private constructor, so it is complete before the
// base class constructor runs with the output name.
TVmdkSplitWriter::TVmdkSplitWriter(const std::string& fileName, const TContainer& source,
                                   int64_t blockSize, const TOutputCreated& created)
    : TVmdkSplitWriter(PlanOutput(source, blockSize), fileName, source, blockSize, created) {}

TVmdkSplitWriter::TVmdkSplitWriter(TPlan&& plan, const std::string& fileName,
                                   const TContainer& source, int64_t blockSize,
                                   const TOutputCreated& created)
    : TVmdkWriterBase(fileName, source, blockSize, created),
      grainSectors_(plan.GrainSectors),
      pieceSectors_(std::move(plan.PieceSectors)),
      pieceStarts_(std::move(plan.PieceStarts)),
      descriptor_(std::move(plan.Descriptor)) {}

// The extent writer holds a bare pointer to currentFile_, so it goes first. The file is closed
// before the unlinks, and those touch only paths that CreateNew succeeded for.
TVmdkSplitWriter::~TVmdkSplitWriter() {
  currentExtent_.reset();
  currentFile_.reset();
  if (!Finished())
    for (const std::string& piece : pieceFiles_) ::unlink(piece.c_str());
}

const TContainerWriterClass& TVmdkSplitWriter::Class() const { return ClassObject(); }

std::string TVmdkSplitWriter::PiecePath(int64_t index) const {
  return VmdkFolderPrefix(FileName()) + VmdkPieceName(FinalName(), index + 1);
}

void TVmdkSplitWriter::OpenNextPiece() {
  const auto c = static_cast<int64_t>(pieceFiles_.size());
  // Tested once, before the first piece exists: later names differ only in their digits. An
  // unspellable name is refused only if the descriptor already has non-ASCII lines; a pure ASCII
  // one can still be given an encoding in DoFinish.
  if (c == 0) {
    std::string spelled;
    if (!descriptor_->EncodeFileName(VmdkPieceName(FinalName(), 1), spelled) &&
        !descriptor_->AllLinesAscii())
      throw EDeclined(TReasonKind::rkCannotSave,
                      Format("The descriptor's encoding cannot spell the name %s; give the copy "
                             "a name in plain letters and digits",
                             {LastComponent(FinalName())}));
  }
  // Built before the file, so an exception here leaves nothing on disk.
  auto extent = std::make_unique<TVmdkExtentWriter>(pieceSectors_[static_cast<size_t>(c)],
                                                    grainSectors_, VmdkPieceDescriptorSectors);
  const std::string path = PiecePath(c);
  currentFile_ = TImageFile::CreateNew(path, false);
  // Recorded only once the file has been created, so that the destructor deletes this piece but
  // never a file that was already there and made CreateNew fail.
  pieceFiles_.push_back(path);
  currentExtent_ = std::move(extent);
  pieceWritten_ = false;
  currentExtent_->AttachFile(currentFile_.get());
}

void TVmdkSplitWriter::ClosePiece() {
  // Nothing is open before the first piece, and AdvanceTo calls this then as well.
  if (!currentExtent_) return;
  currentExtent_->Finish(nullptr);
  // Every piece reaches the disk before the descriptor names it, written or not.
  currentFile_->Flush();
  // The size is taken after Finish, which may still add to the file.
  closedBytes_ += currentFile_->Size();
  currentExtent_.reset();
  currentFile_.reset();
}

// The length of pieceFiles_ is the open piece's index plus one. Pieces passed over are still
// created and finished, because the descriptor lists every piece, including those that received no
// block.
void TVmdkSplitWriter::AdvanceTo(int64_t piece) {
  while (static_cast<int64_t>(pieceFiles_.size()) < piece + 1) {
    ClosePiece();
    OpenNextPiece();
  }
}

void TVmdkSplitWriter::DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) {
  // Before the first write no piece exists; the maximum turns -1 into 0.
  const int64_t c = std::max<int64_t>(static_cast<int64_t>(pieceFiles_.size()) - 1, 0);
  if (index < pieceStarts_[static_cast<size_t>(c)])
    throw EPmrError(Format("Block %d lies in a piece already finished; a split VMDK is written "
                           "in ascending order",
                           {index}));
  // With starts 0, 32768, 65536 and 81920, block 40000 moves p from 0 to 1 and becomes grain 40000
  // - 32768 = 7232 there. index must be below the closing entry, or the loop would run past the
  // array.
  int64_t p = c;
  while (index >= pieceStarts_[static_cast<size_t>(p) + 1]) ++p;
  AdvanceTo(p);
  currentExtent_->WriteGrain(index - pieceStarts_[static_cast<size_t>(p)], data, count);
  pieceWritten_ = true;
}

void TVmdkSplitWriter::DoFinish() {
  const auto n = static_cast<int64_t>(pieceSectors_.size());
  // Creates the pieces after the last written block too, so that a disk with an empty tail still
  // gets all its files.
  AdvanceTo(n - 1);
  ClosePiece();
  std::vector<std::string> lines;
  bool addEncoding = false;
  for (int64_t i = 0; i < n; ++i) {
    std::string spelled;
    // Failure here means that the descriptor's lines are all ASCII, since OpenNextPiece has
    // refused the other case. An encoding entry can then be added without changing how the
    // existing lines read.
    if (!descriptor_->EncodeFileName(VmdkPieceName(FinalName(), i + 1), spelled)) addEncoding = true;
    lines.push_back(VmdkExtentLine(pieceSectors_[static_cast<size_t>(i)], spelled));
  }
  const std::string text =
      JoinDescriptorLines(descriptor_->RewriteLines(lines, VmdkCreateTypeSplit, addEncoding));
  file_->WriteAt(0, text.data(), static_cast<int32_t>(text.size()));
}

int64_t TVmdkSplitWriter::OutputSize() const { return file_->Size() + closedBytes_; }

std::vector<std::string> TVmdkSplitWriter::Files() const {
  std::vector<std::string> files{FileName()};
  files.insert(files.end(), pieceFiles_.begin(), pieceFiles_.end());
  return files;
}

}  // namespace pelmor
