#pragma once
// VMDK disks split into pieces: a text descriptor file (createType
// "twoGbMaxExtentSparse") and one hosted sparse extent per piece beside it. The reader
// keeps every piece open; the writer makes 2 GiB pieces (or a split source's sizes) one
// after another, in ascending block order.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/containers/vmdk.h"

namespace pelmor {

using TVmdkPieces = std::vector<std::unique_ptr<TVmdkContainer>>;

class TVmdkSplitContainer : public TVmdkDisk {
 public:
  // Opens the descriptor file (owned) and every piece it names.
  explicit TVmdkSplitContainer(std::unique_ptr<TImageFile> file);
  ~TVmdkSplitContainer() override;

  static const TContainerClass& ClassObject();

  void ReadBlockData(int64_t index, int64_t blockOffset, int64_t offsetInBlock, void* buffer,
                     int32_t count) const override;
  TBlockState BlockState(int64_t index) const override;
  // An offset in the holding piece's file.
  int64_t BlockOffset(int64_t index) const override;
  TBlockCounts BlockCounts() const override;
  // The descriptor file, then each piece as opened.
  std::vector<std::string> Files() const override;
  int64_t FileSize() const override;
  TContainerLayout Layout() const override;
  // LargestPiece: the largest piece's virtual size.
  TContainerInfo Info() const override;

  const TVmdkPieces& Pieces() const { return pieces_; }
  const TInt64Array& PieceStarts() const { return pieceStarts_; }
  int32_t CurrentPiece() const { return currentPiece_; }
  // The piece holding block index (after the index check); moves CurrentPiece.
  int32_t PieceOf(int64_t index) const;

 private:
  void OpenPiece(int32_t i, int32_t n, const std::string& folder, int64_t sectorsBefore);

  TVmdkPieces pieces_;
  TInt64Array pieceStarts_;
  mutable int32_t currentPiece_ = 0;
};

// The folder part of a path with its trailing "/", empty for a bare name: pieces lie
// beside their descriptor.
std::string VmdkFolderPrefix(const std::string& path);

// The name of piece number (from 1) of a split output whose final name is finalName:
// copy.vmdk gives copy-s001.vmdk (the file-name part, extension dropped).
std::string VmdkPieceName(const std::string& finalName, int64_t number);

class TVmdkSplitWriter : public TVmdkWriterBase {
 public:
  TVmdkSplitWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
                   const TOutputCreated& created = {});
  // Unfinished: closes the open piece and deletes every piece it created.
  ~TVmdkSplitWriter() override;

  static const TContainerWriterClass& ClassObject();
  // Pieces of a split VMDK source (FileCount - 1), else 2 GiB pieces of the disk.
  static int64_t PieceCountFor(const TContainerInfo& info);
  // Every check of the constructor, without creating anything.
  static void CheckLimits(const TContainer& source, int64_t blockSize);

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;
  // The descriptor file's size plus the pieces already closed.
  int64_t OutputSize() const override;
  // The descriptor file, then the pieces created.
  std::vector<std::string> Files() const override;

  int64_t GrainSectors() const { return grainSectors_; }
  const TInt64Array& PieceSectors() const { return pieceSectors_; }
  const TInt64Array& PieceStarts() const { return pieceStarts_; }
  const std::vector<std::string>& PieceFiles() const { return pieceFiles_; }

 private:
  struct TPlan {
    int64_t GrainSectors = 0;
    TInt64Array PieceSectors;
    TInt64Array PieceStarts;
    std::unique_ptr<TVmdkDescriptor> Descriptor;
  };
  static TPlan PlanOutput(const TContainer& source, int64_t blockSize);
  TVmdkSplitWriter(TPlan&& plan, const std::string& fileName, const TContainer& source,
                   int64_t blockSize, const TOutputCreated& created);
  std::string PiecePath(int64_t index) const;
  void OpenNextPiece();
  void ClosePiece();
  void AdvanceTo(int64_t piece);

  int64_t grainSectors_ = 0;
  TInt64Array pieceSectors_;
  TInt64Array pieceStarts_;
  std::unique_ptr<TVmdkDescriptor> descriptor_;
  std::vector<std::string> pieceFiles_;
  std::unique_ptr<TVmdkExtentWriter> currentExtent_;
  std::unique_ptr<TImageFile> currentFile_;
  bool pieceWritten_ = false;
  int64_t closedBytes_ = 0;
};

// Registers TVmdkSplitContainer, then TVmdkSplitWriter.
void RegisterVmdkSplitClasses();

}  // namespace pelmor
