#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "lumi_imagematrix.h"
#include "lumi_sweep.h"
#include "mem_checks.h"
#include "sweep_doubles.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::HeapLeakCheck;
using lumitest::LumaAt;
using lumitest::ManagedBlock;
using lumitest::SetLumaAt;
using lumitest::TestImage;
using lumitest::UVAt;

namespace {

// A large textured scene; frames are crops of it at known positions.
class Scene {
 public:
  static constexpr int32_t kSize = 900;
  static const Scene& Get() {
    static const Scene s;
    return s;
  }
  // Values stay in 30..225, so a frame brightened by up to 30 never clips.
  uint8_t At(int32_t x, int32_t y) const { return luma_[(size_t)y * kSize + x]; }

 private:
  Scene() : luma_((size_t)kSize * kSize) {
    for (int32_t y = 0; y < kSize; ++y)
      for (int32_t x = 0; x < kSize; ++x) {
        double v = 128 + 70 * lumitest::Noise(x, y, 6.0, 17) + 30 * lumitest::Noise(x, y, 2.5, 29);
        luma_[(size_t)y * kSize + x] = (uint8_t)std::lround(v < 30 ? 30 : v > 225 ? 225 : v);
      }
  }
  std::vector<uint8_t> luma_;
};

void SetChroma(ImageMatrix& m, uint8_t u, uint8_t v) {
  switch (m.format) {
    case PIXFMT_NV21:
      for (int32_t r = 0; r < m.height / 2; ++r)
        for (int32_t x = 0; x + 1 < m.width; x += 2) {
          m.plane[1][r * m.pitch[1] + x] = v;
          m.plane[1][r * m.pitch[1] + x + 1] = u;
        }
      break;
    case PIXFMT_I420:
      for (int32_t r = 0; r < m.height / 2; ++r)
        for (int32_t x = 0; x < m.width / 2; ++x) {
          m.plane[1][r * m.pitch[1] + x] = u;
          m.plane[2][r * m.pitch[2] + x] = v;
        }
      break;
    case PIXFMT_YUYV:
      for (int32_t r = 0; r < m.height; ++r)
        for (int32_t x = 0; x + 1 < m.width; x += 2) {
          m.plane[0][r * m.pitch[0] + 2 * x + 1] = u;
          m.plane[0][r * m.pitch[0] + 2 * x + 3] = v;
        }
      break;
    default: break;
  }
}

// The frame whose top-left pixel shows scene pixel (ox, oy), brightened by `lift`.
void Paint(TestImage& f, int32_t ox, int32_t oy, int32_t lift = 0, uint8_t u = 100, uint8_t v = 150) {
  const Scene& s = Scene::Get();
  ImageMatrix& m = *f;
  SetChroma(m, u, v);
  for (int32_t y = 0; y < m.height; ++y)
    for (int32_t x = 0; x < m.width; ++x) SetLumaAt(m, x, y, (uint8_t)(s.At(ox + x, oy + y) + lift));
}

ImageRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return ImageRect{l, t, r, b}; }
bool SameRect(const ImageRect& a, const ImageRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The stitch record's defaults for a w x h tracking size.
void InitStitchRecord(SweepStitchParameter* rec, int32_t w, int32_t h) {
  SweepModulePlan plan;
  std::memset(&plan, 0, sizeof(plan));
  plan.trackWidth = w;
  plan.trackHeight = h;
  NLS_InitialStitchParameter(rec, &plan);
}

// Directions: 0 right, 1 left, 2 down, 3 up. Along is the sign of the sweep's motion on its
// axis (tracker offsets: x right, y up).
struct Dir {
  int32_t d;
  bool horizontal() const { return d <= 1; }
  int32_t along() const { return (d == 0 || d == 3) ? 1 : -1; }
  // A motion of `a` along the sweep and `c` across it as a tracker offset.
  void Offset(int32_t a, int32_t c, int32_t* x, int32_t* y) const {
    *x = horizontal() ? along() * a : c;
    *y = horizontal() ? c : along() * a;
  }
};

const Dir kDirs[] = {{0}, {1}, {2}, {3}};

// One half of a one-sided sweep seeded with its first frame, pasted into directly.
class Half {
 public:
  Half(int32_t d, int32_t w, int32_t h, int32_t pw, int32_t ph, uint32_t format = PIXFMT_NV21,
       MemHandle mem = nullptr, float fullScale = 2.0f)
      : dir_{d}, w_(w), h_(h), pw_(pw), ph_(ph), scale_(fullScale), frame_(format, w, h, 4, false, TestImage::Pitches::kFromLuma),
        full_(PIXFMT_NV21, 2 * w, 2 * h, 0, false, TestImage::Pitches::kFromLuma) {
    std::memset(&rec_, 0, sizeof(rec_));
    std::memset(&sweep_, 0, sizeof(sweep_));
    std::memset(&size_, 0, sizeof(size_));
    InitStitchRecord(&rec_, w, h);
    rec_.memHandle = mem;
    rec_.direction = d;
    sweep_.memHandle = mem;
    sweep_.orientation = d <= 1 ? 2 : 3;
    sweep_.flags = (d == 0 || d == 2) ? NLS_FLAG_ONE_SIDED_A : NLS_FLAG_ONE_SIDED_B;
    sweep_.direction = sweep_.firstDirection = d;
    for (CaptureUnit& u : sweep_.units) {
      u.memHandle = mem;
      u.direction = -1;
    }
    size_.width = pw;
    size_.height = ph;
    // The first frame sits at the scene's centre; the half's coordinates follow from it.
    ox0_ = Scene::kSize / 2 - w / 2;
    oy0_ = Scene::kSize / 2 - h / 2;
    Paint(frame_, ox0_, oy0_);
    full_.FillRandom(5);
    EXPECT_EQ(0, NLS_LumisweepStartUnit(nullptr, &sweep_, frame_.get(), &size_, 1.0f, nullptr));
  }
  ~Half() {
    NLS_ReleaseCaptureUnit(&sweep_.units[0]);
    NLS_ReleaseCaptureUnit(&sweep_.units[1]);
  }

  CaptureUnit& unit() { return sweep_.units[(dir_.d == 0 || dir_.d == 2) ? 1 : 0]; }
  ImageMatrix& pano() { return *unit().panorama; }
  SweepStitchParameter& rec() { return rec_; }
  LumisweepParameter& sweep() { return sweep_; }
  TestImage& frame() { return frame_; }
  TestImage& full() { return full_; }
  int32_t w() const { return w_; }
  int32_t h() const { return h_; }

  // Where the first frame's top-left pixel lies in the half.
  int32_t baseX() const { return dir_.d == 1 ? pw_ - w_ : 0; }
  int32_t baseY() const { return dir_.d == 3 ? ph_ - h_ : 0; }
  // The scene pixel that half pixel (x, y) shows.
  int32_t SceneX(int32_t x) const { return ox0_ + x - baseX(); }
  int32_t SceneY(int32_t y) const { return oy0_ + y - baseY(); }

  // Paints the frame at tracker position (x, y) (x right, y up) and pastes it with `step`;
  // the frame itself is only read.
  int32_t Paste(int32_t x, int32_t y, int32_t stepX, int32_t stepY, int32_t lift = 0, uint8_t u = 100,
                uint8_t v = 150) {
    Paint(frame_, ox0_ + x, oy0_ - y, lift, u, v);
    const std::vector<uint8_t> before = frame_.Snapshot();
    const int32_t step[2] = {stepX, stepY};
    const ImageRect crop = Rect(0, 0, w_, h_);
    const int32_t rc =
        NLS_AddMiddleImageToBuffer(&rec_, &sweep_, frame_.get(), &crop, step, full_.get(), scale_, nullptr);
    EXPECT_EQ(before, frame_.Snapshot());
    return rc;
  }

  // copyRect of the last paste in the half's own coordinates.
  ImageRect CopyRect() const {
    const ImageRect& c = rec_.copyRect;
    const int32_t ox = dir_.d == 1 ? pw_ : 0, oy = dir_.d == 3 ? ph_ : 0;
    return Rect(c.left + ox, c.top + oy, c.right + ox, c.bottom + oy);
  }

  // Every pixel of the half is black (never written) or the scene pixel it should show, and
  // every pixel of `written` shows the scene. Returns the number of wrong pixels.
  int CheckAgainstScene(const ImageRect& written) {
    const Scene& s = Scene::Get();
    int bad = 0;
    ImageMatrix& m = pano();
    for (int32_t y = 0; y < m.height; ++y)
      for (int32_t x = 0; x < m.width; ++x) {
        const uint8_t got = LumaAt(m, x, y);
        const uint8_t want = s.At(SceneX(x), SceneY(y));
        const bool in = x >= written.left && x < written.right && y >= written.top && y < written.bottom;
        if (got != want && (in || got != 0) && bad++ < 5)
          ADD_FAILURE() << "half pixel (" << x << ", " << y << ") is " << int(got) << ", scene " << int(want);
      }
    return bad;
  }

  std::vector<uint8_t> HalfBytes() {
    ImageMatrix& m = pano();
    int32_t size = 0;
    NLS_MPL_GetPixelBufferSize(&m, &size);
    return std::vector<uint8_t>(m.plane[0], m.plane[0] + size);
  }

 private:
  Dir dir_;
  int32_t w_, h_, pw_, ph_;
  float scale_;
  SweepStitchParameter rec_;
  LumisweepParameter sweep_;
  ImageMatrix size_;
  TestImage frame_;
  TestImage full_;
  int32_t ox0_ = 0, oy0_ = 0;
};

constexpr int32_t kW = 160, kH = 120;

// Half sizes: long along the sweep, the frame's size across it.
std::unique_ptr<Half> MakeHalf(const Dir& dir, uint32_t format = PIXFMT_NV21, MemHandle mem = nullptr) {
  return std::make_unique<Half>(dir.d, kW, kH, dir.horizontal() ? 400 : kW, dir.horizontal() ? kH : 360, format,
                                mem);
}

// The covered far edge along the sweep, as a distance from the half's starting edge.
int32_t Covered(const Dir& dir, const ImageRect& c) {
  switch (dir.d) {
    case 0: return c.right;
    case 1: return -c.left;
    case 2: return c.bottom;
    default: return -c.top;
  }
}

TEST(PreviewPanorama, TexturedFramesGrowTheHalfWhereTheirOffsetsSay) {
  HeapLeakCheck leaks;
  // Along the sweep and across it, per kept frame; the last one runs past the half's end.
  // The drift across is even: the copy of a frame is an even number of rows (columns) high.
  const int32_t along[] = {37, 52, 45, 60, 41, 30};
  const int32_t across[] = {2, -4, 0, 4, -2, 0};
  for (const Dir& dir : kDirs) {
    SCOPED_TRACE(testing::Message() << "direction " << dir.d);
    auto half = MakeHalf(dir);
    const int32_t length = dir.horizontal() ? 400 : 360, size = dir.horizontal() ? kW : kH;
    int32_t a = 0, c = 0;
    for (size_t k = 0; k < sizeof(along) / sizeof(along[0]); ++k) {
      SCOPED_TRACE(k);
      int32_t px, py, sx, sy;
      dir.Offset(a, c, &px, &py);
      a += along[k];
      c += across[k];
      int32_t x, y;
      dir.Offset(a, c, &x, &y);
      sx = x - px;
      sy = y - py;
      ASSERT_EQ(0, half->Paste(x, y, sx, sy));
      // The placement is the true one (the refinement adds nothing to an exact step), and the
      // covered edge follows it until the half ends.
      EXPECT_EQ(x, half->unit().placeX);
      EXPECT_EQ(y, half->unit().placeY);
      EXPECT_EQ(std::min(size + a, length), Covered(dir, half->unit().coverRect));
      EXPECT_EQ(0, half->CheckAgainstScene(half->CopyRect()));
      EXPECT_EQ(a + size >= length ? 1 : 0, half->unit().full);
    }
    EXPECT_TRUE(half->frame().GuardsIntact());
  }
  EXPECT_EQ(0, leaks.Delta());
}

TEST(PreviewPanorama, RefinementRecoversAWrongStep) {
  // Errors of the step along and across the sweep; the pyramids work at half resolution, so
  // even errors are recovered exactly.
  const struct { int32_t along, across; } errors[] = {{4, 0}, {-4, 2}, {2, -2}, {-6, 0}};
  for (const Dir& dir : kDirs)
    for (const auto& e : errors) {
      SCOPED_TRACE(testing::Message() << "direction " << dir.d << " error " << e.along << ", " << e.across);
      auto half = MakeHalf(dir);
      int32_t x, y, sx, sy;
      dir.Offset(50, 2, &x, &y);
      dir.Offset(50 - e.along, 2 - e.across, &sx, &sy);
      ASSERT_EQ(0, half->Paste(x, y, sx, sy));
      EXPECT_EQ(x, half->unit().placeX);
      EXPECT_EQ(y, half->unit().placeY);
      EXPECT_EQ(0, half->CheckAgainstScene(half->CopyRect()));
      // The slot carries the found placement in full-frame pixels.
      EXPECT_EQ(2 * x, half->unit().slot.offsetX);
      EXPECT_EQ(2 * y, half->unit().slot.offsetY);
    }
}

// Reference cross-fade: the first image's weight falls linearly from 1 to 0 over n samples.
double Fade(double first, double second, int32_t i, int32_t n) {
  if (n <= 1) return std::floor((first + second) / 2);
  const double t = (double)i / (n - 1);
  return first * (1 - t) + second * t;
}

TEST(PreviewPanorama, BlendBandIsTheLinearCrossFadeFromTheCoveredPartIntoTheNewFrame) {
  const uint32_t formats[] = {PIXFMT_NV21, PIXFMT_GRAY, PIXFMT_I420, PIXFMT_YUYV};
  for (uint32_t fmt : formats)
    for (const Dir& dir : kDirs) {
      SCOPED_TRACE(testing::Message() << std::hex << fmt << std::dec << " direction " << dir.d);
      auto half = MakeHalf(dir, fmt);
      TestImage old(fmt, half->pano().width, half->pano().height, 0, false, TestImage::Pitches::kFromLuma);
      ASSERT_EQ(0, NLS_MPL_ScanMatrixToMatrix(&half->pano(), nullptr, old.get(), nullptr, nullptr));
      int32_t x, y;
      dir.Offset(50, 0, &x, &y);
      const int32_t lift = 25;
      ASSERT_EQ(0, half->Paste(x, y, x, y, lift, 140, 110));
      ASSERT_EQ(x, half->unit().placeX);
      // The band: 8 columns (rows) at the covered side of the copy, over the overlap's rows
      // (columns), which the cover keeps.
      const ImageRect copy = half->CopyRect();
      const ImageRect cover = half->unit().coverRect;
      ImageRect band;
      switch (dir.d) {
        case 0: band = Rect(copy.left, cover.top, copy.left + 8, cover.bottom); break;
        case 1: band = Rect(copy.right - 8, cover.top, copy.right, cover.bottom); break;
        case 2: band = Rect(cover.left, copy.top, cover.right, copy.top + 8); break;
        default: band = Rect(cover.left, copy.bottom - 8, cover.right, copy.bottom); break;
      }
      const ImageMatrix& m = half->pano();
      const int32_t n = 8;
      int bad = 0;
      for (int32_t py = 0; py < m.height; ++py)
        for (int32_t px = 0; px < m.width; ++px) {
          const double o = LumaAt(*old, px, py);
          const double s = Scene::Get().At(half->SceneX(px), half->SceneY(py)) + lift;  // the new frame
          const bool inBand = px >= band.left && px < band.right && py >= band.top && py < band.bottom;
          const bool inCopy = px >= copy.left && px < copy.right && py >= copy.top && py < copy.bottom;
          double want = inCopy ? s : o;
          if (inBand) {
            const int32_t i = dir.horizontal() ? px - band.left : py - band.top;
            // Right and down: from the half into the frame; left and up: from the frame into the half.
            want = (dir.d == 0 || dir.d == 2) ? Fade(o, s, i, n) : Fade(s, o, i, n);
          }
          const double got = LumaAt(m, px, py);
          if (std::fabs(got - want) > (inBand ? 1.0 : 0.0) && bad++ < 5)
            ADD_FAILURE() << "(" << px << ", " << py << ") " << got << " want " << want;
        }
      EXPECT_EQ(0, bad);
      // Chroma: the mean in semi-planar and packed formats; planar chroma ramps like luma.
      if (fmt == PIXFMT_GRAY) continue;
      for (int32_t py = band.top + 2; py + 2 < band.bottom; py += 2)
        for (int32_t px = band.left + 2; px + 2 < band.right; px += 2) {
          uint8_t u, v;
          UVAt(m, px, py, &u, &v);
          if (fmt == PIXFMT_I420) {
            EXPECT_GE(u, 100);
            EXPECT_LE(u, 140);
            EXPECT_GE(v, 110);
            EXPECT_LE(v, 150);
          } else {
            EXPECT_EQ(120, u) << px << ", " << py;
            EXPECT_EQ(130, v) << px << ", " << py;
          }
        }
    }
}

// The worked overlap cases of a right-going sweep.
TEST(PreviewPanorama, OverlapGeometryOfARightGoingSweep) {
  {
    SweepStitchParameter r;
    std::memset(&r, 0, sizeof(r));
    InitStitchRecord(&r, 320, 240);
    EXPECT_EQ(96, r.minOverlapHeight);
    EXPECT_EQ(32, r.maxOverlapWidth);
    InitStitchRecord(&r, 320, 900);
    EXPECT_EQ(64, r.maxOverlapWidth);
  }
  {
    // W 320 and a step of 200: the overlap is columns 44..76 of the new frame (L = 2, so a
    // step 2 short is refined); its band starts at (44 + 12 + 3) & ~3 = 56.
    Half half(0, 320, 240, 600, 240);
    ASSERT_EQ(0, half.Paste(202, 0, 200, 0));
    EXPECT_EQ(202, half.unit().placeX);
    EXPECT_EQ(56, half.CopyRect().left - 202);
    EXPECT_EQ(522, half.unit().coverRect.right);
    EXPECT_EQ(0, half.CheckAgainstScene(half.CopyRect()));
  }
  {
    // A 30-column overlap (W 160, step 130): the band starts 11 columns in, rounded up to 12.
    Half half(0, kW, kH, 400, kH);
    TestImage old(PIXFMT_NV21, 400, kH, 0, false, TestImage::Pitches::kFromLuma);
    ASSERT_EQ(0, NLS_MPL_ScanMatrixToMatrix(&half.pano(), nullptr, old.get(), nullptr, nullptr));
    ASSERT_EQ(0, half.Paste(130, 0, 130, 0, 20));
    EXPECT_EQ(12, half.CopyRect().left - 130);
    const int32_t b = 130 + 12;
    for (int32_t y = 0; y < kH; y += 7) {
      EXPECT_EQ(LumaAt(*old, b - 1, y), LumaAt(half.pano(), b - 1, y));
      EXPECT_EQ(LumaAt(*old, b, y), LumaAt(half.pano(), b, y));  // the band's first column is the half's
      EXPECT_EQ(LumaAt(*old, b + 8, y) + 20, LumaAt(half.pano(), b + 8, y));
    }
  }
  {
    // W 160, step 146: a 14-column overlap is matched on one level only, so a step 2 short
    // is not refined.
    Half half(0, kW, kH, 400, kH);
    ASSERT_EQ(0, half.Paste(148, 0, 146, 0));
    EXPECT_EQ(146, half.unit().placeX);
    EXPECT_EQ(kW + 146, half.unit().coverRect.right);
  }
  {
    // One row up: the overlap has 119 rows, and the band loses its last one.
    Half half(0, kW, kH, 400, kH);
    ASSERT_EQ(0, half.Paste(50, 1, 50, 1));
    EXPECT_TRUE(SameRect(Rect(0, 0, kW + 50, kH - 2), half.unit().coverRect));
    EXPECT_EQ(1, half.unit().srcRect.top);
    EXPECT_EQ(kH - 1, half.unit().srcRect.bottom);
    EXPECT_EQ(0, half.CheckAgainstScene(half.CopyRect()));
  }
  {
    // minOverlapHeight is 48 for H 120: 60 rows in common still paste, 40 do not.
    Half half(0, kW, kH, 400, kH);
    EXPECT_EQ(0, half.Paste(50, 60, 50, 60));
    EXPECT_EQ(0, half.CheckAgainstScene(half.CopyRect()));
    const ImageRect cover = half.unit().coverRect, src = half.unit().srcRect;
    EXPECT_EQ(0x7107, half.Paste(100, 100, 50, 40));
    EXPECT_TRUE(SameRect(cover, half.unit().coverRect));
    EXPECT_TRUE(SameRect(src, half.unit().srcRect));
  }
}

TEST(PreviewPanorama, RefinedOverlapOutsideTheCoverIsRefusedAndCoverageStays) {
  // Tiny frames, so that the refinement can push the overlap out of the covered part: the
  // step says 2 forward, the frame really moved 6 back.
  const int32_t kCodes[] = {0x7104, 0x7106, 0x7106, 0x7106};
  for (const Dir& dir : kDirs) {
    SCOPED_TRACE(dir.d);
    Half half(dir.d, 40, 40, dir.horizontal() ? 200 : 40, dir.horizontal() ? 40 : 200, PIXFMT_NV21, nullptr, 2.5f);
    const ImageRect cover = half.unit().coverRect, src = half.unit().srcRect;
    const std::vector<uint8_t> before = half.HalfBytes();
    int32_t x, y, sx, sy;
    dir.Offset(-6, 0, &x, &y);
    dir.Offset(2, 0, &sx, &sy);
    EXPECT_EQ(kCodes[dir.d], half.Paste(x, y, sx, sy));
    EXPECT_TRUE(SameRect(cover, half.unit().coverRect));
    EXPECT_TRUE(SameRect(src, half.unit().srcRect));
    EXPECT_EQ(before, half.HalfBytes());
    EXPECT_EQ(0, half.unit().full);
    // The placement had been found before the refusal; the buffered frame carries it.
    EXPECT_EQ(x, half.unit().placeX);
    EXPECT_EQ(y, half.unit().placeY);
    EXPECT_EQ((int32_t)std::lrint(x * 2.5f), half.unit().slot.offsetX);
    EXPECT_EQ((int32_t)std::lrint(y * 2.5f), half.unit().slot.offsetY);
    // The next frame pastes from the unchanged coverage.
    int32_t nx, ny;
    dir.Offset(10, 0, &nx, &ny);
    EXPECT_EQ(0, half.Paste(nx, ny, nx, ny));
  }
}

TEST(PreviewPanorama, SlotOffsetsFollowThePlacement) {
  Half half(0, kW, kH, 400, kH, PIXFMT_NV21, nullptr, 2.5f);
  // 45 x 2.5 = 112.5 and -3 x 2.5 = -7.5 round to the even neighbours.
  ASSERT_EQ(0, half.Paste(45, -3, 45, -3));
  EXPECT_EQ(112, half.unit().slot.offsetX);
  EXPECT_EQ(-8, half.unit().slot.offsetY);
  EXPECT_EQ(0, std::memcmp(half.full().matrix().plane[0], half.unit().slot.image.plane[0], 2 * kW));
  // A frame that fails before it is placed (no rows in common) still replaced the buffered
  // frame; it carries the placement its step predicts, the unit's stays.
  half.full().FillRandom(9);
  EXPECT_EQ(0x7107, half.Paste(75, 197, 30, 200));
  EXPECT_EQ(45, half.unit().placeX);
  EXPECT_EQ(-3, half.unit().placeY);
  EXPECT_EQ(188, half.unit().slot.offsetX);  // 75 x 2.5 = 187.5
  EXPECT_EQ(492, half.unit().slot.offsetY);  // 197 x 2.5 = 492.5
  EXPECT_EQ(0, std::memcmp(half.full().matrix().plane[0], half.unit().slot.image.plane[0], 2 * kW));
  // In host-capture mode nothing is buffered, the paste goes on.
  half.sweep().flags |= NLS_FLAG_HOST_CAPTURE;
  const ImageMatrix slot = half.unit().slot.image;
  ASSERT_EQ(0, half.Paste(90, -3, 45, 0));
  EXPECT_EQ(90, half.unit().placeX);
  EXPECT_EQ(188, half.unit().slot.offsetX);
  EXPECT_EQ(slot.plane[0], half.unit().slot.image.plane[0]);
}

TEST(PreviewPanorama, FullHalfTakesNoMoreFramesAndKeepsItsBufferedFrame) {
  for (const Dir& dir : kDirs) {
    SCOPED_TRACE(dir.d);
    auto half = MakeHalf(dir);
    int32_t a = 0, x = 0, y = 0;
    while (!half->unit().full) {
      int32_t px = x, py = y;
      a += 60;
      dir.Offset(a, 0, &x, &y);
      ASSERT_EQ(0, half->Paste(x, y, x - px, y - py));
      ASSERT_LT(a, 600);
    }
    EXPECT_EQ(dir.horizontal() ? 400 : 360, Covered(dir, half->unit().coverRect));
    const std::vector<uint8_t> pixels = half->HalfBytes();
    const CaptureUnit kept = half->unit();
    const std::vector<uint8_t> buffered(kept.slot.image.plane[0], kept.slot.image.plane[0] + 4 * kW * kH);
    half->full().FillRandom(77);
    int32_t nx, ny;
    dir.Offset(a + 30, 0, &nx, &ny);
    EXPECT_EQ(0, half->Paste(nx, ny, nx - x, ny - y));
    EXPECT_EQ(pixels, half->HalfBytes());
    EXPECT_EQ(kept.placeX, half->unit().placeX);
    EXPECT_EQ(kept.placeY, half->unit().placeY);
    EXPECT_EQ(kept.slot.offsetX, half->unit().slot.offsetX);
    EXPECT_EQ(kept.slot.offsetY, half->unit().slot.offsetY);
    EXPECT_TRUE(SameRect(kept.coverRect, half->unit().coverRect));
    EXPECT_EQ(buffered, std::vector<uint8_t>(half->unit().slot.image.plane[0],
                                             half->unit().slot.image.plane[0] + 4 * kW * kH));
  }
}

TEST(PreviewPanorama, EveryAllocationFailingLeavesTheHalfAsItWas) {
  for (const Dir& dir : kDirs) {
    SCOPED_TRACE(dir.d);
    ManagedBlock mem(4 << 20);
    {
      auto half = MakeHalf(dir, PIXFMT_NV21, mem);
      // The unit's one-frame buffer is made once and reused, so a paste allocates only its own
      // work memory.
      ASSERT_EQ(0, NLS_LumisweepAddFrameToBuffer(half->full().get(), &half->unit(), 2.0f));
      const CaptureUnit start = half->unit();
      const std::vector<uint8_t> pixels = half->HalfBytes();
      int32_t x, y, sx, sy;
      dir.Offset(50, 2, &x, &y);
      dir.Offset(46, 0, &sx, &sy);  // a wrong step, so that the refinement has work to do
      const int made = lumitest::ExpectEveryAllocationFailureClean(
          mem,
          [&] {
            half->unit().coverRect = start.coverRect;
            half->unit().srcRect = start.srcRect;
            half->unit().placeX = start.placeX;
            half->unit().placeY = start.placeY;
            half->unit().full = 0;
            std::memcpy(half->pano().plane[0], pixels.data(), pixels.size());
            const int32_t rc = half->Paste(x, y, sx, sy);
            if (rc != 0) {
              EXPECT_TRUE(SameRect(start.coverRect, half->unit().coverRect));
              EXPECT_TRUE(SameRect(start.srcRect, half->unit().srcRect));
              EXPECT_EQ(pixels, half->HalfBytes());
            }
            return rc;
          },
          [] {});
      EXPECT_GE(made, 8);  // pyramids, match buffers, band (and weights of a horizontal ramp)
      EXPECT_EQ(x, half->unit().placeX);
      EXPECT_EQ(0, half->CheckAgainstScene(half->CopyRect()));
    }
  }
}

TEST(PreviewPanorama, BadInputsPasteNothing) {
  auto half = MakeHalf(kDirs[0]);
  const ImageRect cover = half->unit().coverRect;
  const int32_t step[2] = {40, 0};
  ImageRect crop = Rect(0, 0, kW + 4, kH);  // reaches outside the tracking image
  SweepStitchParameter& r = half->rec();
  LumisweepParameter& s = half->sweep();
  ImageMatrix* f = half->frame().get();
  EXPECT_EQ(2, NLS_AddMiddleImageToBuffer(&r, &s, f, &crop, step, half->full().get(), 2.0f, nullptr));
  crop = Rect(0, 0, kW, kH);
  TestImage gray(PIXFMT_GRAY, kW, kH, 0, false, TestImage::Pitches::kFromLuma);
  EXPECT_EQ(2, NLS_AddMiddleImageToBuffer(&r, &s, gray.get(), &crop, step, half->full().get(), 2.0f, nullptr));
  const int32_t huge[2] = {INT32_MAX, INT32_MIN};
  EXPECT_EQ(0x7107, NLS_AddMiddleImageToBuffer(&r, &s, f, &crop, huge, half->full().get(), 2.0f, nullptr));
  EXPECT_EQ(2, NLS_AddMiddleImageToBuffer(&r, &s, f, nullptr, step, half->full().get(), 2.0f, nullptr));
  EXPECT_EQ(2, NLS_AddMiddleImageToBuffer(&r, &s, f, &crop, nullptr, half->full().get(), 2.0f, nullptr));
  // A frame beyond the half: nothing overlaps.
  const int32_t far[2] = {kW + 10, 0};
  EXPECT_NE(0, NLS_AddMiddleImageToBuffer(&r, &s, f, &crop, far, half->full().get(), 2.0f, nullptr));
  EXPECT_TRUE(SameRect(cover, half->unit().coverRect));
  // A half whose plane start cannot be moved to its far edge (4:4:4) keeps its rectangles.
  Half left444(1, kW, kH, 400, kH, PIXFMT_I444);
  const ImageRect cover444 = left444.unit().coverRect, src444 = left444.unit().srcRect;
  EXPECT_EQ(3, left444.Paste(-40, 0, -40, 0));
  EXPECT_TRUE(SameRect(cover444, left444.unit().coverRect));
  EXPECT_TRUE(SameRect(src444, left444.unit().srcRect));
  // Directions outside 0..3 paste nothing.
  r.direction = 7;
  EXPECT_EQ(0, NLS_AddMiddleImageToBuffer(&r, &s, f, &crop, step, half->full().get(), 2.0f, nullptr));
  EXPECT_TRUE(SameRect(cover, half->unit().coverRect));
}

// Through the kept-frame step of a two-sided engine: the hand-offs go to a recording hook.
class EnginePaste : public ::testing::Test {
 protected:
  static int32_t Hook(void* user, RseContext*, ImageMatrix*, int32_t x, int32_t) {
    static_cast<std::vector<int32_t>*>(user)->push_back(x);
    return 0;
  }
  void SetUp() override { NLS_TestSetHandOffHook(&Hook, &offers_); }
  void TearDown() override { NLS_TestSetHandOffHook(nullptr, nullptr); }
  std::vector<int32_t> offers_;
};

TEST_F(EnginePaste, KeptFramesGrowTheCurrentHalfAndReportItsCoverage) {
  HeapLeakCheck leaks;
  SweepEngine engine;
  LumisweepParameter sweep;
  SweepTrackParameter track;
  SweepStitchParameter stitch;
  ImageMatrix size;
  sweeptest::LinkTwoSidedEngine(&engine, &sweep, &track, &stitch, 100);
  InitStitchRecord(&stitch, kW, kH);
  std::memset(&size, 0, sizeof(size));
  size.width = 700;
  size.height = kH;
  const int32_t halfWidth = (700 + kW) / 4 * 2;
  TestImage frame(PIXFMT_NV21, kW, kH, 0, false, TestImage::Pitches::kFromLuma);
  TestImage full(PIXFMT_NV21, 2 * kW, 2 * kH, 0, false, TestImage::Pitches::kFromLuma);
  full.FillRandom(3);
  const int32_t ox = 100, oy = 300;
  const ImageRect crop = Rect(0, 0, kW, kH);
  int32_t progress = -1, accum = 0;
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    const int32_t step = k == 0 ? 0 : 43;
    accum += step;
    track.accumX = accum;
    track.stepX = step;
    if (k == 1) sweep.direction = sweep.firstDirection = 0;  // the selection has decided the direction
    Paint(frame, ox + accum, oy);
    ASSERT_EQ(0, NPLS_AddImage(&engine, frame.get(), full.get(), &crop, &size, &progress));
    const CaptureUnit& u = sweep.units[1];
    EXPECT_EQ(accum, u.placeX);
    EXPECT_EQ(kW + accum, u.coverRect.right);
    EXPECT_EQ(100 * (kW + accum) / halfWidth / 2, progress);
    if (k > 0) {
      EXPECT_EQ(2 * accum, u.slot.offsetX);
    }
    // Everything the half holds shows the scene.
    const Scene& s = Scene::Get();
    int bad = 0;
    for (int32_t y = 0; y < kH; ++y)
      for (int32_t x = 0; x < u.coverRect.right; ++x)
        if (LumaAt(*u.panorama, x, y) != s.At(ox + x, oy + y)) ++bad;
    EXPECT_EQ(0, bad);
  }
  EXPECT_EQ((std::vector<int32_t>{0, 2 * 129, 2 * 215}), offers_);  // the first frame and slots 1 and 2
  NLS_ReleaseCaptureUnit(&sweep.units[0]);
  NLS_ReleaseCaptureUnit(&sweep.units[1]);
}

}  // namespace
