// A host of the burst engine for the tests: the init record of a run, the block sized by the
// planning call with guard bytes behind it, host preview and frame images.
#ifndef LUMI_TESTS_BURST_HOST_H
#define LUMI_TESTS_BURST_HOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "burst_internal.h"
#include "burst_runs.h"
#include "lumi_burst.h"
#include "mmem_testing.h"
#include "test_image.h"

namespace bursttest {

// Runs an engine inside one block that the host owns: the constructor asks for the size, allocates
// it with the guard behind it and stores the address in the parameters. Create has to succeed
// before Process is called, and its code is left to the test. Process falls back on the host's own
// constant images when given null. The destructor releases the engine first and then checks the
// guard, so writes during the release are caught too. Pointers into the block end with the host.
class BurstHost {
 public:
  static constexpr size_t kGuard = 256;
  static constexpr uint8_t kGuardByte = 0xA7;

  explicit BurstHost(BurstEngineInitParam p) : param_(p) {
    int32_t size = 0;
    EXPECT_EQ(0, NPSL_GetMemorySize(&param_, &size));
    size_ = static_cast<size_t>(size);
    block_.assign(size_ + kGuard, 0);
    for (size_t i = 0; i < kGuard; ++i) block_[size_ + i] = kGuardByte;
    // The address is taken after the last resize of block_; resizing it later would leave the
    // engine with a dangling pointer.
    param_.pMem = block_.data();
    preview_ = std::make_unique<lumitest::TestImage>(PIXFMT_NV21, p.i32PreviewWidth, p.i32PreviewHeight, 8);
    preview_->FillConstant(100);
    frame_ = std::make_unique<lumitest::TestImage>(p.u32ImageFormat, p.i32ImageWidth, p.i32ImageHeight);
    frame_->FillConstant(90);
  }
  ~BurstHost() {
    if (engine_) {
      EXPECT_EQ(0, NPSL_ReleaseEngine(&engine_));
    }
    for (size_t i = 0; i < kGuard; ++i) {
      if (block_[size_ + i] != kGuardByte) {
        ADD_FAILURE() << "the engine wrote past the planned block at byte " << i;
        // One report is enough; an overrun would otherwise add up to 256 failures.
        break;
      }
    }
  }

  int32_t Create() { return NPSL_InitialEngine(&param_, &engine_); }
  BurstEngine* engine() { return engine_; }
  BurstEngineHandle* handle() { return &engine_; }
  const BurstEngineInitParam& param() const { return param_; }
  lumitest::TestImage& preview() { return *preview_; }
  lumitest::TestImage& frame() { return *frame_; }
  size_t size() const { return size_; }
  const uint8_t* begin() const { return block_.data(); }

  // Everything one call hands out; -77 marks what it did not write.
  struct Out {
    int32_t code = -77;
    // Null is a value a call may write, so the mark is an impossible address. Compare with it
    // before dereferencing.
    ImageMatrix* ui = reinterpret_cast<ImageMatrix*>(-77);
    ImageRect rect = {-77, -77, -77, -77};
    ImageMatrix* result = reinterpret_cast<ImageMatrix*>(-77);
    int32_t offset[2] = {-77, -77};
    int32_t direction = -77;
    int32_t progress = -77;
  };
  Out Process(int32_t command, const ImageMatrix* preview = nullptr, const ImageMatrix* frame = nullptr) {
    Out o;
    o.code = NPSL_ProcessImage(engine_, preview ? preview : preview_->get(), frame ? frame : frame_->get(), nullptr,
                               command, &o.ui, &o.rect, &o.result, o.offset, &o.direction, &o.progress);
    return o;
  }

 private:
  BurstEngineInitParam param_;
  size_t size_ = 0;
  std::vector<uint8_t> block_;
  BurstEngineHandle engine_ = nullptr;
  std::unique_ptr<lumitest::TestImage> preview_;
  std::unique_ptr<lumitest::TestImage> frame_;
};

}  // namespace bursttest

#endif
