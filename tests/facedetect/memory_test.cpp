// Detector allocator, arena and image headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lumi_face.h"
#include "mem_checks.h"

namespace {

using lumitest::ManagedBlock;

// Arena requests are rounded to words (to pointers on 64-bit hosts).
constexpr int32_t kRound = sizeof(void*) > 4 ? 8 : 4;
// 50 bytes become 56 with 8-byte rounding and 52 with 4-byte rounding, so the arena tests compute
// their expectations through this function.
constexpr int32_t rounded(int32_t n) { return (n + kRound - 1) / kRound * kRound; }

// The expected totals include 8 bytes for the pointer: 4095 + 32 + 8 = 4135, while one byte more
// gives 4096 + 64 + 8 = 4168. A request for 0 bytes still yields a real block that has to be
// freed.
TEST(FaceAlloc, AsksThePlatformForTheBlockPlusItsMarginAndAlignsTo32) {
  struct Case {
    int32_t size;
    long long asked;
  };
  // Margin 32 below 4096 bytes, 64 from there on, plus room for the platform pointer.
  const Case cases[] = {{0, 40}, {1, 41}, {4095, 4135}, {4096, 4168}, {10000, 10072}};
  ManagedBlock mem(1 << 16);
  for (const Case& c : cases) {
    // Live bytes are compared as a difference, so only this one request is measured.
    const long long before = MMemTestLiveBytes(mem);
    void* p = fpnf_nfAlloc(c.size, mem);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(MMemTestLiveBytes(mem) - before, c.asked) << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    std::memset(p, 0xA5, static_cast<size_t>(c.size));  // the whole block is usable
    fpnf_nfFree(&p, mem);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(MMemTestLiveBytes(mem), before);
  }
  // One byte above 2^30 and a negative size are both refused with null.
  EXPECT_EQ(fpnf_nfAlloc(0x40000001, mem), nullptr);
  EXPECT_EQ(fpnf_nfAlloc(-1, mem), nullptr);
}

TEST(FaceAlloc, FreeIgnoresNullRepeatedAndForeignAddresses) {
  ManagedBlock mem(1 << 14);
  void* p = fpnf_nfAlloc(100, mem);
  void* alias = static_cast<uint8_t*>(p) + 4;  // not a multiple of 32: not one of ours
  fpnf_nfFree(&alias, mem);
  // A pointer is cleared only when its block was really freed, so the ignored address keeps its
  // value and the block still counts as live.
  EXPECT_NE(alias, nullptr);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 1);
  fpnf_nfFree(&p, mem);
  fpnf_nfFree(&p, mem);  // cleared by the first call
  // Here the address of the pointer is itself null, unlike the call before, which passes a valid
  // address holding null.
  fpnf_nfFree(nullptr, mem);
  EXPECT_EQ(MMemTestLiveBlocks(mem), 0);
}

TEST(FaceAlloc, FailingPlatformGivesNull) {
  ManagedBlock mem(1 << 14);
  MMemTestFailAt(mem, 1, 0);
  EXPECT_EQ(fpnf_nfAlloc(16, mem), nullptr);
  // The failure is set up anew before the second call, so the arena's creation meets it as well.
  MMemTestFailAt(mem, 1, 0);
  EXPECT_EQ(fpnf_nfCreateMemManager(100, mem), nullptr);
  MMemTestFailAt(mem, 0, 0);
  // An arena of zero bytes is refused, whereas fpnf_nfAlloc accepts a size of zero.
  EXPECT_EQ(fpnf_nfCreateMemManager(0, mem), nullptr);
}

// Follows one arena through requests that fit, one that does not, and a later one that fits again.
// An overflow must not close the arena to smaller requests.
TEST(FaceArena, ServesFromItsBlockAndFreesItsOverflowBlocks) {
  ManagedBlock mem(1 << 14);
  fpnfMemManager* a = fpnf_nfCreateMemManager(100, mem);
  ASSERT_NE(a, nullptr);
  uint8_t* p1 = static_cast<uint8_t*>(fpnf_nfAllocMem(50, a));
  EXPECT_EQ(p1, a->base);
  EXPECT_EQ(a->used, rounded(50));
  // The second 52 bytes do not fit: served by the platform, the arena unchanged.
  uint8_t* p2 = static_cast<uint8_t*>(fpnf_nfAllocMem(50, a));
  ASSERT_NE(p2, nullptr);
  // The overflow block must lie outside the range [base, base + capacity).
  EXPECT_TRUE(p2 < a->base || p2 >= a->base + a->capacity);
  EXPECT_EQ(a->used, rounded(50));
  std::memset(p2, 1, 50);
  // This is the largest rounded request that still fits: 40 bytes after 56 with 8-byte rounding,
  // or 48 after 52 with 4-byte rounding.
  const int32_t rest = (100 - rounded(50)) / kRound * kRound;
  uint8_t* p3 = static_cast<uint8_t*>(fpnf_nfAllocMem(rest, a));
  EXPECT_EQ(p3, a->base + rounded(50));
  EXPECT_EQ(a->used, rounded(50) + rest);
  // Fewer than kRound bytes are left by now, so even one byte has to come from the platform. Its
  // address must still be word-aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fpnf_nfAllocMem(1, a)) % 4, 0u);
  EXPECT_EQ(fpnf_nfAllocMem(4, nullptr), nullptr);
  fpnf_nfRewindMemManager(a);
  EXPECT_EQ(a->used, 0);
  fpnf_nfDestroyMemManager(&a);
  EXPECT_EQ(a, nullptr);
  // The first call cleared the pointer, and destroying a null arena does nothing.
  fpnf_nfDestroyMemManager(&a);
  // ManagedBlock: nothing left behind, every guard intact.
}

// 64 bytes can't fit in an arena of 8, so the request goes to the platform and fails there. The
// last request then takes all 8 bytes, which shows that the failure used up none of them.
TEST(FaceArena, FailedOverflowGivesNullAndKeepsTheArena) {
  ManagedBlock mem(1 << 14);
  fpnfMemManager* a = fpnf_nfCreateMemManager(8, mem);
  MMemTestFailAt(mem, 1, 0);
  EXPECT_EQ(fpnf_nfAllocMem(64, a), nullptr);
  MMemTestFailAt(mem, 0, 0);
  EXPECT_NE(fpnf_nfAllocMem(8, a), nullptr);
  fpnf_nfDestroyMemManager(&a);
}

TEST(FaceArena, CanariesShowAnOverrunIntoTheNextImage) {
  ManagedBlock mem(1 << 16);
  // The control counts at the moment an arena is created. It is switched off again before the
  // images are made, yet this arena keeps its frames.
  fpnf_TestSetArenaCanaries(1);
  fpnfMemManager* a = fpnf_nfCreateMemManager(4096, mem);
  fpnf_TestSetArenaCanaries(0);
  fpnfImageHeader* img = fpnf_nfCreateImage(30, 10, FPNF_DEPTH_8U, 1, a);
  fpnfImageHeader* next = fpnf_nfCreateImage(30, 10, FPNF_DEPTH_8U, 1, a);
  ASSERT_TRUE(img && next);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(img) % 8, 0u);
  std::memset(img->data, 1, static_cast<size_t>(img->step) * img->height);  // its own rows: fine
  std::memset(next->data, 1, static_cast<size_t>(next->step) * next->height);
  EXPECT_EQ(fpnf_TestCheckArena(a), 0);
  // Rows of 30 pixels take 32 bytes, so ten rows end at offset 320, and this write hits the first
  // byte behind them.
  img->data[img->step * img->height] = 9;  // one byte past the last row
  EXPECT_EQ(fpnf_TestCheckArena(a), 1);
  fpnf_nfDestroyMemManager(&a);
  // Arenas made with the control off carry no frames.
  fpnfMemManager* b = fpnf_nfCreateMemManager(100, mem);
  // With no frame in front of it, the first block starts right at the base.
  EXPECT_EQ(static_cast<uint8_t*>(fpnf_nfAllocMem(8, b)), b->base);
  EXPECT_EQ(fpnf_TestCheckArena(b), 0);
  fpnf_nfDestroyMemManager(&b);
}

// Row bytes by an independent rule: bits rounded up to whole 32-bit words.
int32_t expected_step(int32_t width, int32_t channels, int32_t bits) {
  // 50 pixels of 8 bits are 400 bits, which need 13 words or 52 bytes. Three pixels of three
  // channels are 72 bits, which need 3 words or 12 bytes. The product is taken in 64 bits so that
  // it can't overflow before the division.
  const int64_t row_bits = static_cast<int64_t>(width) * channels * bits;
  return static_cast<int32_t>((row_bits + 31) / 32 * 4);
}

TEST(FaceImageHeader, StepAndLayout) {
  struct Case {
    int32_t width, height;
    uint32_t depth;
    int32_t channels, bits;
  };
  const Case cases[] = {
      {50, 50, FPNF_DEPTH_8U, 1, 8},    {51, 51, (uint32_t)FPNF_DEPTH_32S, 1, 32},
      {512, 3, (uint32_t)FPNF_DEPTH_16S, 1, 16}, {3, 2, FPNF_DEPTH_8U, 3, 8},
      {1, 1, FPNF_DEPTH_8U, 1, 8},      {7, 5, (uint32_t)FPNF_DEPTH_16S, 1, 16},
  };
  ManagedBlock mem(1 << 18);
  // The arena is large enough for all the cases together. If an image overflowed to the platform,
  // the used count would not move and the size check below would fail.
  fpnfMemManager* a = fpnf_nfCreateMemManager(1 << 17, mem);
  for (const Case& c : cases) {
    const int32_t used = a->used;
    fpnfImageHeader* h = fpnf_nfCreateImage(c.width, c.height, c.depth, c.channels, a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->step, expected_step(c.width, c.channels, c.bits)) << c.width;
    EXPECT_EQ(h->headerSize, static_cast<int32_t>(sizeof(fpnfImageHeader)));
    // Header and pixels share one arena block, with the pixels directly behind the header, so an
    // image needs no release of its own.
    EXPECT_EQ(h->data, reinterpret_cast<uint8_t*>(h) + sizeof(fpnfImageHeader));
    const int32_t bytes = static_cast<int32_t>(sizeof(fpnfImageHeader)) + c.height * h->step;
    EXPECT_EQ(a->used - used, rounded(bytes));
    // Four bytes are enough because the header only has to keep this address; no pixel is read or
    // written through it here.
    uint8_t data[4];
    fpnfImageHeader* v = fpnf_nfCreateImageHeader(c.width, c.height, c.depth, c.channels, data, a);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, data);
    EXPECT_EQ(v->step, h->step);
  }
  // These fixed numbers check the test's own rule, so an error in expected_step can't go
  // unnoticed.
  EXPECT_EQ(expected_step(50, 1, 8), 52);
  EXPECT_EQ(expected_step(51, 1, 32), 204);
  EXPECT_EQ(expected_step(512, 1, 16), 1024);
  EXPECT_EQ(fpnf_nfCreateImage(4, 4, FPNF_DEPTH_8U, 1, nullptr), nullptr);
  fpnf_nfDestroyMemManager(&a);
}

TEST(FaceImageHeader, MatrixViews) {
  uint8_t pixels[64 * 64 * 4];
  // Builds a header by hand so that steps and depths can be set which the creating functions need
  // not produce. The headers share one pixel buffer, and the views made from them are only
  // inspected, never read through.
  auto header = [&](int32_t w, int32_t h, uint32_t depth, int32_t ch, int32_t step) {
    fpnfImageHeader r{};
    r.headerSize = sizeof(fpnfImageHeader);
    r.width = w;
    r.height = h;
    r.depth = depth;
    r.channels = ch;
    r.step = step;
    r.data = pixels;
    return r;
  };
  // For valid headers, code is the low five bits of the matrix type. The view is contiguous when
  // rows follow each other without a gap: 51 x 4 = 204 matches its step, while 50 bytes in a step
  // of 52 do not.
  struct Case {
    fpnfImageHeader h;
    bool valid;
    int32_t code, step;
    bool contiguous;
  };
  const Case cases[] = {
      {header(51, 51, (uint32_t)FPNF_DEPTH_32S, 1, 204), true, 3, 204, true},
      {header(10, 1, FPNF_DEPTH_8U, 1, 12), true, 0, 0, true},         // one row: step 0
      {header(50, 4, FPNF_DEPTH_8U, 1, 52), true, 0, 52, false},       // padded rows
      {header(8, 4, FPNF_DEPTH_8U, 1, 0), true, 0, 8, true},           // step 0: the minimum
      {header(8, 4, (uint32_t)FPNF_DEPTH_16S, 2, 32), true, 10, 32, true},
      {header(8, 4, FPNF_DEPTH_8U | 0x80000000u, 1, 8), true, 1, 8, true},
      {header(8, 4, 32, 1, 32), true, 4, 32, true},                    // 32-bit unsigned
      {header(8, 4, 64, 1, 64), true, 5, 64, true},
      {header(8, 4, 64 | 0x80000000u, 1, 64), true, 6, 64, true},
      {header(8, 4, 16, 1, 16), false, 0, 0, false},                   // 16-bit unsigned: no type
      {header(8, 4, 12, 1, 16), false, 0, 0, false},
      {header(8, 4, FPNF_DEPTH_8U, 5, 40), false, 0, 0, false},
      {header(0, 4, FPNF_DEPTH_8U, 1, 4), false, 0, 0, false},
      {header(8, 0, FPNF_DEPTH_8U, 1, 8), false, 0, 0, false},
      {header(8, 4, FPNF_DEPTH_8U, 1, 7), false, 0, 0, false},         // rows overlap
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    fpnfMatHeader m;
    // Starts at -1 so that the 0 expected later must have been written by the call.
    int32_t coi = -1;
    fpnfMatHeader* r = fpnf_nfGetMat(&c.h, &m, &coi);
    if (!c.valid) {
      EXPECT_EQ(r, nullptr) << i;
      // A refused header promises nothing about m, so its fields are not looked at.
      continue;
    }
    ASSERT_EQ(r, &m) << i;
    EXPECT_EQ(m.type & 31, c.code) << i;
    EXPECT_EQ(m.type & 0xFFFF0000, 0x42420000) << i;
    EXPECT_EQ((m.type & 0x200) != 0, c.contiguous) << i;
    EXPECT_EQ(m.step, c.step) << i;
    EXPECT_EQ(m.rows, c.h.height);
    EXPECT_EQ(m.cols, c.h.width);
    EXPECT_EQ(m.data, pixels);
    // A null count marks the view as a borrower: the pixels still belong to the image.
    EXPECT_EQ(m.refcount, nullptr);
    EXPECT_EQ(coi, 0);
    // The output header is required even when the input is already a matrix.
    EXPECT_EQ(fpnf_nfGetMat(&m, nullptr, nullptr), nullptr);
    fpnfMatHeader other;
    // A matrix comes back as the same object, and the second header is not what is returned.
    EXPECT_EQ(fpnf_nfGetMat(&m, &other, nullptr), &m);  // already a matrix
  }
  fpnfImageHeader no_data = header(8, 8, FPNF_DEPTH_8U, 1, 8);
  no_data.data = nullptr;
  fpnfMatHeader m;
  EXPECT_EQ(fpnf_nfGetMat(&no_data, &m, nullptr), nullptr);
  fpnfImageHeader wrong = header(8, 8, FPNF_DEPTH_8U, 1, 8);
  // The size field is how an image header is recognised, so a wrong value makes the input unknown
  // even though the other fields are good.
  wrong.headerSize = 27;
  EXPECT_EQ(fpnf_nfGetMat(&wrong, &m, nullptr), nullptr);
  EXPECT_EQ(fpnf_nfGetMat(nullptr, &m, nullptr), nullptr);
  fpnfMatHeader empty{};
  // The type carries the matrix signature, but the data pointer is null and the size is zero, so
  // being recognised as a matrix is not enough.
  empty.type = 0x42420000;
  EXPECT_EQ(fpnf_nfGetMat(&empty, &m, nullptr), nullptr);
}

}  // namespace
