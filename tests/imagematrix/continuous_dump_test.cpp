/*
 * Tests the call that collects successive frames in one buffer held by a dump record. The first
 * stored frame fixes the slot size and how many slots fit the capacity; later frames must match it
 * and are dropped once the slots are full. Mode 1 stores, while the other modes tried here release
 * the buffer. A failed store also ends with no buffer, so each test can delete its record
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "lumi_imagematrix.h"
#include "mem_checks.h"
#include "test_image.h"

using lumitest::ExpectEveryAllocationFailureClean;
using lumitest::ManagedBlock;
using lumitest::TestImage;

namespace {

// The parentheses after the type value-initialise the record, so a plain struct starts with a null
// buffer and zero counts. The caller deletes it once the frames have been released.
MPLDumpRecord* NewRecord(MemHandle mem, int32_t capacity) {
  auto* r = new MPLDumpRecord();
  r->mem = mem;
  r->capacity = capacity;
  return r;
}

TEST(ImageMatrixDump, TenMebibytesHold22VgaNv21Frames) {
  lumitest::HeapLeakCheck leaks;
  // A frame takes 640 x 480 x 3 / 2 = 460800 bytes, and 10485760 / 460800 is 22.75, so 22 whole
  // slots fit.
  MPLDumpRecord* r = NewRecord(nullptr, 10485760);
  TestImage frame(0x802, 640, 480, 0, true);
  for (int k = 0; k < 23; ++k) {
    frame.FillConstant(static_cast<uint8_t>(k + 1));
    ASSERT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, "t", 1), 0) << k;
  }
  EXPECT_EQ(r->frameSize, 460800);
  EXPECT_EQ(r->maxFrames, 22);
  EXPECT_EQ(r->storedFrames, 22) << "the 23rd frame is ignored";
  EXPECT_EQ(r->frameShape.format, 0x802u);
  EXPECT_EQ(r->frameShape.pitch[0], 640);
  for (int k = 0; k < 22; ++k) {
    const uint8_t* slot = r->frameBuffer + static_cast<size_t>(k) * 460800;
    EXPECT_EQ(slot[0], k + 1);
    EXPECT_EQ(slot[460799], k + 1) << "the chroma follows the luma inside the slot";
  }
  // Closing needs no frame; the 2 returned here is the mode, not an error.
  EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(nullptr, r, nullptr, 2), 2);
  EXPECT_EQ(r->frameBuffer, nullptr);
  delete r;
}

TEST(ImageMatrixDump, ClosingModesAndFailuresReleaseTheFrames) {
  ManagedBlock mem(1 << 20);
  TestImage frame(0x701, 64, 32);
  frame.FillRandom(2);
  // Modes 2 and 3 return their own number and the others return 0, but all four release the
  // frames.
  for (uint32_t mode : {2u, 3u, 0u, 7u}) {
    MPLDumpRecord* r = NewRecord(mem, 64 * 32 * 5);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, nullptr, 1), 0);
    EXPECT_EQ(std::memcmp(r->frameBuffer + 2 * 64 * 32, frame.get()->plane[0], 64 * 32), 0);
    const int expect = (mode == 2 || mode == 3) ? static_cast<int>(mode) : 0;
    EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, nullptr, mode), expect);
    EXPECT_EQ(r->frameBuffer, nullptr);
    EXPECT_EQ(r->storedFrames, 3) << "the count is not reset";
    EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
    delete r;
  }
  MPLDumpRecord* r = NewRecord(mem, 64 * 32 * 5);
  ASSERT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, nullptr, 1), 0);
  EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(nullptr, r, nullptr, 1), 2);
  EXPECT_EQ(r->frameBuffer, nullptr);
  // A frame unlike the first would not fit its slot.
  ASSERT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, nullptr, 1), 0);
  // This frame needs 64 x 40 = 2560 bytes against the slot's 2048. The refusal also drops the
  // frames already stored.
  TestImage other(0x701, 64, 40);
  EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(other.get(), r, nullptr, 1), 2);
  EXPECT_EQ(r->frameBuffer, nullptr);
  TestImage bgra(0x305, 8, 8);
  EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(bgra.get(), r, nullptr, 1), 3);
  EXPECT_EQ(NLS_MPL_SaveContinuousImageToMemory(frame.get(), nullptr, nullptr, 1), 2);
  delete r;
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
}

TEST(ImageMatrixDump, AllocationFailureLeavesNoBuffer) {
  ManagedBlock mem(1 << 16);
  TestImage frame(0x802, 32, 16);
  MPLDumpRecord* r = NewRecord(mem, 32 * 24 * 4);
  // The cleanup closes the record after a successful store, as its buffer would otherwise stay
  // allocated.
  ExpectEveryAllocationFailureClean(
      mem, [&] { return NLS_MPL_SaveContinuousImageToMemory(frame.get(), r, nullptr, 1); },
      [&] { NLS_MPL_SaveContinuousImageToMemory(nullptr, r, nullptr, 0); });
  EXPECT_EQ(r->frameBuffer, nullptr);
  delete r;
}

}  // namespace
