#pragma once
// Raw images: the virtual disk byte for byte in one (sparse) file, read in 1 MiB blocks
// with holes as absent blocks, written with holes for every all-zero 4 KiB run.
#include <memory>
#include <string>

#include "engine/containers/container.h"
#include "engine/core/bits.h"
#include "engine/core/extents.h"

namespace pelmor {

class TRawContainer : public TContainer {
 public:
  // "%s is empty" / "%s is %d bytes, not a whole number of %d-byte sectors" (EDeclined,
  // rkNotImage); otherwise 1 MiB blocks, holes as absent blocks.
  explicit TRawContainer(std::unique_ptr<TImageFile> file);
  ~TRawContainer() override;

  // The reader's class object.
  static const TContainerClass& ClassObject();

  TBlockState BlockState(int64_t index) const override;
  int64_t BlockOffset(int64_t index) const override;
  // From the hole map: a run of present blocks always lies at its own disk offset.
  TBlockRun BlockRun(int64_t index, int64_t maxCount) const override;
  // Runs lie one block after another in the one file.
  bool ReadsRunsAtOnce() const override { return true; }
  TBlockCounts BlockCounts() const override;
  int64_t StoredBytes(int64_t offset, int64_t length) const override;
  int64_t SizeOnDisk() const override;

  // Null when the file has no holes (every block present).
  const TExtentList* DataExtents() const { return dataExtents_.get(); }
  const TBitVector* DataBlocks() const { return dataBlocks_.get(); }

 private:
  std::unique_ptr<TExtentList> dataExtents_;
  std::unique_ptr<TBitVector> dataBlocks_;
};

class TRawWriter : public TContainerWriter {
 public:
  // Refuses a source whose sectors are not 512 bytes before anything is created
  // (EDeclined rkCannotSave).
  TRawWriter(const std::string& fileName, const TContainer& source, int64_t blockSize,
             const TOutputCreated& created = {});

  // The writer's class object.
  static const TContainerWriterClass& ClassObject();

  void DoWriteBlock(int64_t index, const uint8_t* data, int32_t count) override;
  void DoWriteZeroBlock(int64_t index) override;
  void DoFinish() override;
  const TContainerWriterClass& Class() const override;
  bool SupportsZeroBlocks() const override;
  int64_t OutputSizeOnDisk() const override;

  int64_t HighWater() const { return highWater_; }

 private:
  int64_t highWater_ = 0;
};

// Registers TRawContainer, then TRawWriter (first in the registries).
void RegisterRawClasses();

}  // namespace pelmor
