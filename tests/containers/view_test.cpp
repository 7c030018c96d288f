/*
 * Checks a view that builds a virtual disk from pieces of a parent container: its size, bytes,
 * piece lookup, block states and refusals. A piece is {start in the view, start in the parent,
 * length}; a parent start of -1 makes it a gap that reads as zeros, and each piece must start
 * where the one before it ended. The fixture's patterned parent supplies both data and block
 * states, so the expected bytes are read from it directly and compared with what comes through the
 * view.
 */
#include "engine/containers/view.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "tests/support/roundtrip.h"
#include "tests/support/sizes.h"

namespace pelmor {
namespace {

using test::TPatternKind;
using test::TPatternSource;


std::string Raise(const TContainer& parent, TViewPieces pieces) {
  try {
    TContainerView v(parent, std::move(pieces), "lv");
  } catch (const EPmrError& e) {
    // The handler would also accept a derived exception, so the exact type is checked here.
    EXPECT_EQ(typeid(e), typeid(EPmrError));
    return e.Message();
  }
  // Matches no expected message, so a list wrongly accepted fails the comparison.
  return "(nothing raised)";
}

class ContainerViewTest : public ::testing::Test {
 protected:
  // 8 MiB parent in 1 MiB blocks: 0 present, 1 absent, 2 zero, 3 present, 4 absent,
  // 5 zero, 6 present, 7 absent.
  TPatternSource parent_{8 * MiB, MiB,
                         {TPatternKind::pkPresent, TPatternKind::pkAbsent, TPatternKind::pkZero,
                          TPatternKind::pkPresent, TPatternKind::pkAbsent, TPatternKind::pkZero,
                          TPatternKind::pkPresent, TPatternKind::pkAbsent}};
};

TEST_F(ContainerViewTest, PiecesFormADiskWithAPartialLastBlock) {
  // 1 MiB + 1 MiB + 512 bytes make 2097664 bytes, hence three blocks, the last holding 512 bytes.
  TContainerView v(parent_, {{0, 4 * MiB, MiB}, {MiB, -1, MiB}, {2 * MiB, 0, 512}}, "lv0");
  EXPECT_EQ(v.VirtualSize(), 2 * MiB + 512);
  EXPECT_EQ(v.BlockCount(), 3);
  EXPECT_EQ(v.Format(), parent_.Format());
  EXPECT_EQ(v.SectorSize(), 512u);
  EXPECT_EQ(v.Name(), "lv0");
  EXPECT_EQ(v.File(), nullptr);
  EXPECT_TRUE(v.Files().empty());
  EXPECT_EQ(v.FileSize(), 0);
  EXPECT_EQ(v.SizeOnDisk(), 0);
  EXPECT_EQ(TContainerView::ClassFormat(), TContainerFormat::cfAuto);

  // Across the first boundary: parent data, then zeros, then the last piece.
  std::vector<uint8_t> got(static_cast<size_t>(v.VirtualSize() - (MiB - 16)), 0xEE);
  v.ReadAt(MiB - 16, got.data(), static_cast<int32_t>(got.size()));
  // The read covers 16 + 1 MiB + 512 bytes. The 0xEE fill in got exposes gap bytes that were never
  // written.
  std::vector<uint8_t> want(got.size(), 0);
  // View offset 0 is parent offset 4 MiB, so view offset 1 MiB - 16 is parent offset 5 MiB - 16.
  parent_.ReadAt(5 * MiB - 16, want.data(), 16);
  parent_.ReadAt(0, want.data() + 16 + MiB, 512);
  EXPECT_EQ(got, want);
  EXPECT_EQ(v.PieceAt(0), 0u);
  // Piece ranges are half-open: the offset where piece 0 ends already belongs to piece 1.
  EXPECT_EQ(v.PieceAt(MiB), 1u);
  EXPECT_EQ(v.PieceAt(2 * MiB + 511), 2u);
  try {
    v.PieceAt(v.VirtualSize());
    ADD_FAILURE();
  } catch (const EPmrError& e) {
    EXPECT_EQ(e.Message(), "lv0: offset 2097664 is in no piece");
  }
  EXPECT_EQ(v.BlockOffset(0), -1);
  uint8_t b;
  EXPECT_THROW(v.ReadAt(v.VirtualSize(), &b, 1), EParseError);
}

TEST_F(ContainerViewTest, MalformedPieceListsAreRefused) {
  const std::string msg1 = "lv: piece 1 does not follow on or lies outside the disk";
  EXPECT_EQ(Raise(parent_, {{0, 0, MiB}, {MiB + 1, 0, 10}}), msg1);  // starts 1 byte late
  EXPECT_EQ(Raise(parent_, {{0, 0, MiB}, {MiB, 0, 0}}), msg1);      // length 0
  EXPECT_EQ(Raise(parent_, {{0, 0, MiB}, {MiB, 7 * MiB + 1, MiB}}), msg1);  // 1 byte past the end
  // Only -1 marks a gap; another negative parent offset is refused.
  EXPECT_EQ(Raise(parent_, {{0, -2, MiB}}), "lv: piece 0 does not follow on or lies outside the disk");
  // 1 + INT64_MAX does not fit in 64 bits, so the bounds check must not rely on that sum.
  EXPECT_EQ(Raise(parent_, {{0, 1, INT64_MAX}}), "lv: piece 0 does not follow on or lies outside the disk");
  // Lengths that would overflow the running total are refused, not wrapped.
  EXPECT_EQ(Raise(parent_, {{0, -1, INT64_MAX}, {INT64_MAX, -1, INT64_MAX}}),
            msg1);
}

TEST_F(ContainerViewTest, EmptyPieceListIsAnEmptyDisk) {
  TContainerView v(parent_, {}, "empty");
  EXPECT_EQ(v.VirtualSize(), 0);
  EXPECT_EQ(v.BlockCount(), 0);
  EXPECT_EQ(v.BlockCounts(), TBlockCounts{});
}

TEST_F(ContainerViewTest, BlockStatesFollowEveryParentBlockTouched) {
  // Each view block of 1 MiB straddles two parent blocks (pieces start mid-block).
  const int64_t h = MiB / 2;
  TContainerView v(parent_,
                   {{0, h + MiB, MiB},          // parent blocks 1 (absent) and 2 (zero) -> zero
                    {MiB, h, MiB},              // parent blocks 0 (present) and 1 (absent) -> present
                    {2 * MiB, 4 * MiB + h, MiB},  // parent blocks 4 (absent) and 5 (zero) -> zero
                    {3 * MiB, -1, MiB},          // a gap -> absent
                    {4 * MiB, 7 * MiB, h},       // parent block 7 (absent) ...
                    {4 * MiB + h, -1, h}},       // ... and a gap -> absent
                   "lv");
  // A view block takes the strongest state it touches: present before zero before absent. Block 4
  // shows that this also holds across two pieces.
  ASSERT_EQ(v.BlockCount(), 5);
  EXPECT_EQ(v.BlockState(0), TBlockState::bsZero);
  EXPECT_EQ(v.BlockState(1), TBlockState::bsPresent);
  EXPECT_EQ(v.BlockState(2), TBlockState::bsZero);
  EXPECT_EQ(v.BlockState(3), TBlockState::bsAbsent);
  EXPECT_EQ(v.BlockState(4), TBlockState::bsAbsent);
  TBlockCounts c = v.BlockCounts();
  EXPECT_EQ(c.Present(), 1);
  EXPECT_EQ(c.Zero(), 2);
  EXPECT_EQ(c.Absent(), 2);
  // Block 1 counts with its full 1 MiB, although only its first half lies on a present parent
  // block.
  EXPECT_EQ(v.StoredBytes(0, v.VirtualSize()), MiB);
  EXPECT_THROW(v.BlockState(5), EPmrError);
}

TEST_F(ContainerViewTest, AViewOfAViewReadsThroughBoth) {
  TContainerView inner(parent_, {{0, 3 * MiB, 2 * MiB}}, "inner");
  // Outer offset 0 goes to inner 1 MiB and so to parent 4 MiB; outer 1 MiB goes to inner 0 and
  // parent 3 MiB. Being declared later, outer is destroyed before the inner view it was built on.
  TContainerView outer(inner, {{0, MiB, MiB}, {MiB, 0, 4096}}, "outer");
  std::vector<uint8_t> got(static_cast<size_t>(outer.VirtualSize()));
  outer.ReadAt(0, got.data(), static_cast<int32_t>(got.size()));
  std::vector<uint8_t> want(got.size());
  parent_.ReadAt(4 * MiB, want.data(), static_cast<int32_t>(MiB));
  parent_.ReadAt(3 * MiB, want.data() + MiB, 4096);
  EXPECT_EQ(got, want);
  EXPECT_EQ(outer.BlockState(0), TBlockState::bsAbsent);   // parent block 4
  EXPECT_EQ(outer.BlockState(1), TBlockState::bsPresent);  // parent block 3
}

}  // namespace
}  // namespace pelmor
