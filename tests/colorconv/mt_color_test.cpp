/*
 * Checks that a colour conversion split into bands over worker threads gives the same bytes as one
 * whole-image call. Source frames are filled from a seed, both destinations start with equal
 * bytes, and their planes are compared after the two calls while guard bytes catch writes past a
 * plane. One table of format pairs feeds the comparisons, and its index doubles as the task number
 * the library must return. Other tests cover refused calls, which must leave the destination as it
 * was, and the alpha pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lumi_color.h"
#include "lumi_tasks.h"
#include "mem_checks.h"

namespace {

// An image of tight rows, each plane its own block followed by guard bytes. 4:2:0 chroma
// gets (height + 1) / 2 rows, so kernels that write a last odd chroma row stay inside.
class Frame {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

  // Lays out the planes for the format. The pitch equals the row bytes, so there is no padding
  // inside a plane. An unknown format records a failure and leaves the frame without planes.
  Frame(uint32_t format, int32_t w, int32_t h) {
    m_.format = format;
    m_.width = w;
    m_.height = h;
    // Rounds up: 1081 rows give 541 chroma rows, 1080 give 540.
    const int32_t ch = (h + 1) / 2;
    std::vector<std::pair<int32_t, int32_t>> shape;  // row bytes, rows
    switch (format) {
      case 0x201: case 0x204: shape = {{3 * w, h}}; break;
      case 0x302: case 0x305: shape = {{4 * w, h}}; break;
      case 0x501: shape = {{2 * w, h}}; break;
      case 0x601: shape = {{w, h}, {w / 2, ch}, {w / 2, ch}}; break;
      case 0x602: shape = {{w, h}, {w, ch}, {w, ch}}; break;
      case 0x603: shape = {{w, h}, {w / 2, h}, {w / 2, h}}; break;
      case 0x604: shape = {{w, h}, {w, h}, {w, h}}; break;
      case 0x801: case 0x802: shape = {{w, h}, {w, ch}}; break;
      case 0x803: shape = {{w, h}, {w, h}}; break;
      default: ADD_FAILURE() << "format " << format;
    }
    for (size_t k = 0; k < shape.size(); ++k) {
      sizes_.push_back(static_cast<size_t>(shape[k].first) * shape[k].second);
      // Growing store_ moves the inner vectors, which keeps their heap blocks, so the plane
      // pointers taken for earlier planes stay valid.
      store_.emplace_back(sizes_.back() + kGuard, kGuardByte);
      m_.plane[k] = store_.back().data();
      m_.pitch[k] = shape[k].first;
    }
  }
  // Checks the guards when the frame goes out of scope, after the conversions have run, and
  // reports at most one failure per plane.
  ~Frame() {
    for (size_t k = 0; k < store_.size(); ++k)
      for (size_t i = 0; i < kGuard; ++i)
        if (store_[k][sizes_[k] + i] != kGuardByte) {
          ADD_FAILURE() << "guard byte overwritten behind plane " << k;
          break;
        }
  }
  void Fill(uint64_t seed) {
    // The + 1 keeps seed 0 from giving a zero state, which the xorshift steps below could never
    // leave. The state runs on from plane to plane, so the planes do not repeat each other.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t k = 0; k < store_.size(); ++k)
      for (size_t i = 0; i < sizes_[k]; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        store_[k][i] = static_cast<uint8_t>(x >> 24);
      }
  }
  ImageMatrix* get() { return &m_; }
  size_t planes() const { return store_.size(); }
  const uint8_t* data(size_t k) const { return store_[k].data(); }
  size_t size(size_t k) const { return sizes_[k]; }

 private:
  // Points into store_, so a copied Frame would still refer to the blocks of the original.
  ImageMatrix m_{};
  // Plane sizes in bytes without the guard, which therefore starts at this offset in each block.
  std::vector<size_t> sizes_;
  std::vector<std::vector<uint8_t>> store_;
};

// Every byte of every plane, guard bytes aside.
void ExpectSamePlanes(const Frame& a, const Frame& b) {
  ASSERT_EQ(a.planes(), b.planes());
  for (size_t k = 0; k < a.planes(); ++k) {
    if (std::memcmp(a.data(k), b.data(k), a.size(k)) == 0) continue;
    // The search needs no bound, because memcmp has just found a difference within the plane.
    size_t i = 0;
    while (a.data(k)[i] == b.data(k)[i]) ++i;
    ADD_FAILURE() << "plane " << k << " differs first at byte " << i << " of " << a.size(k);
  }
}

struct Pair {
  uint32_t src, dst;
  const char* name;
};

// The pairs with a band worker, in task-number order.
const Pair kPairs[42] = {
    {0x802, 0x305, "NV21toRGBA8888"},    {0x802, 0x204, "NV21toRGB888"},       {0x802, 0x201, "NV21toBGR888"},
    {0x802, 0x601, "NV21toI420"},        {0x802, 0x302, "NV21toBGRA8888"},     {0x801, 0x601, "NV12toI420"},
    {0x801, 0x305, "NV12toRGBA8888"},    {0x801, 0x302, "NV12toBGRA8888"},     {0x601, 0x305, "I420toRGBA8888"},
    {0x601, 0x204, "I420toRGB888"},      {0x601, 0x802, "I420toNV21"},         {0x601, 0x501, "I420toYUYV"},
    {0x601, 0x302, "I420toBGRA8888"},    {0x601, 0x201, "I420toBGR888"},       {0x305, 0x802, "RGBA8888toNV21"},
    {0x305, 0x801, "RGBA8888toNV12"},    {0x305, 0x601, "RGBA8888toI420"},     {0x302, 0x802, "BGRA8888toNV21"},
    {0x302, 0x801, "BGRA8888toNV12"},    {0x302, 0x601, "BGRA8888toI420"},     {0x204, 0x601, "RGB888toI420"},
    {0x201, 0x601, "BGR888toI420"},      {0x201, 0x802, "BGR888toNV21"},       {0x603, 0x601, "I422HtoI420"},
    {0x603, 0x802, "I422HtoNV21"},       {0x603, 0x801, "I422HtoNV12"},        {0x603, 0x501, "I422HtoYUYV"},
    {0x603, 0x803, "I422HtoLPI422H"},    {0x602, 0x601, "I422VtoI420"},        {0x602, 0x802, "I422VtoNV21"},
    {0x602, 0x801, "I422VtoNV12"},       {0x602, 0x501, "I422VtoYUYV"},        {0x602, 0x803, "I422VtoLPI422H"},
    {0x604, 0x601, "I444toI420"},        {0x604, 0x802, "I444toNV21"},         {0x604, 0x801, "I444toNV12"},
    {0x604, 0x501, "I444toYUYV"},        {0x604, 0x803, "I444toLPI422H"},      {0x302, 0x803, "BGRA8888toLPI422H"},
    {0x803, 0x302, "LPI422HtoBGRA8888"}, {0x305, 0x803, "RGBA8888toLPI422H"},  {0x803, 0x305, "LPI422HtoRGBA8888"},
};

// Owns a library context for one scope. A constructor cannot use the fatal ASSERT macros, so a
// failed init is only recorded here and each test checks get() before going on.
class MtColorContext {
 public:
  MtColorContext() : ctx_(mcvColorCvtInit_MultiThreads()) { EXPECT_NE(ctx_, nullptr); }
  ~MtColorContext() {
    if (ctx_) {
      EXPECT_EQ(mcvColorCvtUnInit_MultiThreads(ctx_), MCV_OK);
    }
  }
  McvColorCvtMTContext* get() const { return ctx_; }

 private:
  McvColorCvtMTContext* ctx_;
};

// Converts one frame both ways and compares every byte of the destinations.
void ExpectSameAsOneCall(McvColorCvtMTContext* ctx, const Pair& p, int32_t w, int32_t h, uint8_t alpha) {
  SCOPED_TRACE(testing::Message() << p.name << " " << w << "x" << h);
  Frame src(p.src, w, h), one(p.dst, w, h), banded(p.dst, w, h);
  src.Fill(p.src * 7 + h);
  // Equal starting bytes in both destinations let bytes that neither call writes compare equal,
  // while a byte written by just one of them shows up.
  one.Fill(99);
  banded.Fill(99);
  ASSERT_EQ(mcvColorCvt(src.get(), one.get(), alpha), MCV_OK);
  // The banded call takes alpha by pointer, the plain call by value; both get the same byte here.
  ASSERT_EQ(mcvColorCvtProcess_MultiThreads(ctx, src.get(), banded.get(), &alpha), MCV_OK);
  ExpectSamePlanes(one, banded);
}

class MtColorPairs : public testing::TestWithParam<int> {};

TEST_P(MtColorPairs, BandsGiveTheBytesOfOneWholeImageCall) {
  // Declared before ctx, so it is destroyed after the context and its workers have been released.
  lumitest::HeapLeakCheck leaks;
  MtColorContext ctx;
  ASSERT_NE(ctx.get(), nullptr);
  const Pair& p = kPairs[GetParam()];
  // The odd height makes the last chroma row of 4:2:0 formats cover a single luma row.
  for (int32_t h : {1080, 1081}) ExpectSameAsOneCall(ctx.get(), p, 1920, h, 0x7F);
}

// The range is half open, so it yields the indices 0 to 41. The table names become test names and
// must therefore stay unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(EveryTask, MtColorPairs, testing::Range(0, 42),
                         [](const testing::TestParamInfo<int>& info) { return std::string(kPairs[info.param].name); });

// The width is 131072 / h rounded up, then made even because some formats halve it. For h = 2 it
// is 65536, exactly 131072 pixels; for h = 3 it is 43692, giving 131076.
TEST(MtColor, FewRowsLeaveBandsEmptyButConvertEverything) {
  MtColorContext ctx;
  ASSERT_NE(ctx.get(), nullptr);
  // Wide enough to be banded (2^17 pixels at least), so that most of the 16 bands are empty.
  for (int t : {3, 8, 11, 20, 27, 36})
    for (int32_t h : {2, 3, 10, 33, 101})
      ExpectSameAsOneCall(ctx.get(), kPairs[t], ((131072 + h - 1) / h + 1) & ~1, h, 0xFF);
}

// Frames below 2^17 pixels are converted by the calling thread alone, larger ones in bands:
// both sides of that size give the bytes of one call.
TEST(MtColor, EitherSideOfTheAloneSizeGivesTheSameBytes) {
  MtColorContext ctx;
  ASSERT_NE(ctx.get(), nullptr);
  // At width 512 the heights give 130560, 131072 and 131584 pixels, so the middle one sits exactly
  // on the limit.
  for (int t : {0, 1, 10, 14, 20, 41})
    for (int32_t h : {255, 256, 257}) ExpectSameAsOneCall(ctx.get(), kPairs[t], 512, h, 0x40);
}

TEST(MtColor, TaskNumbersOfThePairs) {
  for (int t = 0; t < 42; ++t) {
    // Only the formats are set; sizes and planes stay zero, so the lookup has to work from the
    // formats alone.
    ImageMatrix s{}, d{};
    s.format = kPairs[t].src;
    d.format = kPairs[t].dst;
    EXPECT_EQ(mcvColorCvtFunc(&s, &d), t) << kPairs[t].name;
  }
  // Pairs absent from the table, among them one with equal formats on both sides.
  const uint32_t none[][2] = {{0x803, 0x204}, {0x801, 0x802}, {0x802, 0x802}, {0x204, 0x201}, {0x501, 0x802}};
  for (const auto& n : none) {
    ImageMatrix s{}, d{};
    s.format = n[0];
    d.format = n[1];
    EXPECT_EQ(mcvColorCvtFunc(&s, &d), -1) << std::hex << n[0] << " " << n[1];
  }
  ImageMatrix m{};
  EXPECT_EQ(mcvColorCvtFunc(nullptr, &m), -1);
  EXPECT_EQ(mcvColorCvtFunc(&m, nullptr), -1);
}

TEST(MtColor, RefusedCallsLeaveTheDestinationAlone) {
  MtColorContext ctx;
  ASSERT_NE(ctx.get(), nullptr);
  // nv21 and ref get the same seed, so ref keeps the bytes nv21 must still hold after the refused
  // calls.
  Frame nv12(0x801, 64, 32), nv21(0x802, 64, 32), ref(0x802, 64, 32);
  nv12.Fill(1);
  nv21.Fill(2);
  ref.Fill(2);
  EXPECT_EQ(mcvColorCvtProcess_MultiThreads(nullptr, nv12.get(), nv21.get(), nullptr), MCV_ERR_NULL);
  EXPECT_EQ(mcvColorCvtProcess_MultiThreads(ctx.get(), nullptr, nv21.get(), nullptr), MCV_ERR_NULL);
  EXPECT_EQ(mcvColorCvtProcess_MultiThreads(ctx.get(), nv12.get(), nullptr, nullptr), MCV_ERR_NULL);

  // Capturing starts right before the call, so the comparison covers the output of this call
  // alone.
  testing::internal::CaptureStdout();
  EXPECT_EQ(mcvColorCvtProcess_MultiThreads(ctx.get(), nv12.get(), nv21.get(), nullptr), MCV_ERR_UNSUPPORTED);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] mcvColorCvtForBigImageProcess error funcID!! -1\n");

  // A source shorter than the destination would be read past its end by the lower bands.
  Frame i420(0x601, 64, 16), tall(0x802, 64, 32);
  i420.Fill(3);
  tall.Fill(2);
  // This format pair has a task number, so the refusal comes from the heights, 16 against 32.
  EXPECT_EQ(mcvColorCvtProcess_MultiThreads(ctx.get(), i420.get(), tall.get(), nullptr), MCV_ERR_UNSUPPORTED);
  ExpectSamePlanes(tall, ref);
  ExpectSamePlanes(nv21, ref);
  EXPECT_EQ(mcvColorCvtUnInit_MultiThreads(nullptr), MCV_ERR_NULL);
}

TEST(MtColor, AlphaByteOrZeroWithoutOne) {
  MtColorContext ctx;
  ASSERT_NE(ctx.get(), nullptr);
  Frame src(0x601, 64, 40);
  src.Fill(4);
  // The literal supplies the address of a 0xFF byte that lives as long as the program.
  for (const uint8_t* alpha : {static_cast<const uint8_t*>(nullptr), reinterpret_cast<const uint8_t*>("\xFF")}) {
    Frame dst(0x305, 64, 40);
    dst.Fill(5);
    ASSERT_EQ(mcvColorCvtProcess_MultiThreads(ctx.get(), src.get(), dst.get(), alpha), MCV_OK);
    const uint8_t want = alpha ? 0xFF : 0x00;
    int wrong = 0;
    // Alpha is the fourth byte of each pixel. Counting the mismatches gives one failure instead of
    // up to 2560.
    for (size_t i = 3; i < dst.size(0); i += 4) wrong += dst.data(0)[i] != want;
    EXPECT_EQ(wrong, 0) << "alpha " << int(want);
  }
}

}  // namespace
