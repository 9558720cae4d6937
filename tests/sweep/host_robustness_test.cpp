// Whole sweeps driven by a seeded random host: the motion speeds up, stops, reverses and
// jitters, frames are textured, the host asks for any subset of outputs, captures when asked
// and sometimes when not, and now and then passes a frame the engine must refuse. Every call
// is checked against the rules a host relies on, whatever the sweep does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lumi_sweep.h"
#include "mem_checks.h"
#include "plat_sensor_testing.h"
#include "sweep_doubles.h"
#include "test_image.h"
#include "value_noise.h"

using lumitest::TestImage;
using sweeptest::StitchDouble;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kW = 640, kH = 480;
constexpr int64_t kEventNs = 10000000;  // 100 Hz
constexpr int32_t kProgressDip = 3;

bool Documented(int32_t status) {
  return status == 0 || status == 2 || status == 3 || status == 4 || (status >= 0x7001 && status <= 0x7007) ||
         status == 0x8001 || status == 0x8002 || status == 0x8020;
}

// A textured scene the camera pans over: frames are windows of it, so a turn of the device
// and the picture agree. It repeats along x without a seam, since the host may turn further
// than any finite strip; a window that stopped at the strip's end would stand still while the
// gyroscope still reports the turn.
class Scene {
 public:
  static constexpr int32_t kPeriod = 3800;  // full px, a whole number of cells of both noises
  static constexpr int32_t kMarginY = 48;
  static const Scene& Get() {
    static const Scene scene;
    return scene;
  }
  // Luma of the window whose top-left corner lies (dx, dy) from the start, at full size or
  // every other pixel for a frame of half the size; the chroma stays as the frame holds it.
  void Paint(ImageMatrix& m, int32_t dx, int32_t dy) const {
    const int32_t x0 = Wrap(dx);
    const int32_t y0 = std::clamp(kMarginY + dy, 0, height_ - kH);
    const int32_t step = kW / m.width;
    for (int32_t y = 0; y < m.height; ++y) {
      const uint8_t* src = &luma_[(size_t)(y0 + step * y) * kPeriod];
      uint8_t* dst = m.plane[0] + (size_t)y * m.pitch[0];
      for (int32_t x = 0; x < m.width; ++x) dst[x] = src[Wrap(x0 + step * x)];
    }
  }

 private:
  static int32_t Wrap(int32_t x) { return ((x % kPeriod) + kPeriod) % kPeriod; }
  // Value noise whose lattice repeats every kPeriod / cell cells along x.
  static double Noise(int32_t x, int32_t y, int32_t cell, unsigned seed) {
    const long cells = kPeriod / cell;
    const double u = (double)x / cell, v = (double)y / cell;
    const long i = (long)std::floor(u), j = (long)std::floor(v);
    double a = u - i, b = v - j;
    a = a * a * (3 - 2 * a);
    b = b * b * (3 - 2 * b);
    const long i0 = i % cells, i1 = (i + 1) % cells;
    const double p = lumitest::Lattice(i0, j, seed) * (1 - a) + lumitest::Lattice(i1, j, seed) * a;
    const double q = lumitest::Lattice(i0, j + 1, seed) * (1 - a) + lumitest::Lattice(i1, j + 1, seed) * a;
    return p * (1 - b) + q * b;
  }
  Scene() : height_(kH + 2 * kMarginY), luma_((size_t)kPeriod * height_) {
    static_assert(kPeriod % 19 == 0 && kPeriod % 5 == 0, "the noise cells must tile the period");
    for (int32_t y = 0; y < height_; ++y)
      for (int32_t x = 0; x < kPeriod; ++x) {
        const double v = 0.65 * Noise(x, y, 19, 7u) + 0.35 * Noise(x, y, 5, 8u);
        luma_[(size_t)y * kPeriod + x] = (uint8_t)std::clamp(128.0 + 110.0 * v, 0.0, 255.0);
      }
  }
  int32_t height_;
  std::vector<uint8_t> luma_;
};

// Hand-offs are only counted: the bytes are the stitch engine's business.
struct CountingHandOff {
  int offers = 0;
  static int32_t Hook(void* user, RseContext*, ImageMatrix* m, int32_t, int32_t) {
    auto* c = static_cast<CountingHandOff*>(user);
    ++c->offers;
    // Every offered frame must be readable over its whole size.
    unsigned sum = 0;
    for (int32_t r = 0; r < m->height && m->plane[0]; ++r) sum += m->plane[0][(size_t)r * m->pitch[0] + m->width - 1];
    return sum == 0xFFFFFFFFu ? 2 : 0;
  }
};

// What the host hands a call and what it gets back; -77 marks what was not written.
struct Outs {
  ImageMatrix* preview = nullptr;
  ImageRect rect{-77, -77, -77, -77};
  int32_t offset[2] = {-77, -77};
  int32_t guide[2] = {-77, -77};
  int32_t outline[8] = {};
  int32_t capture = -77;
  ImageMatrix* result = nullptr;
  int32_t direction = -77;
  int32_t progress = -77;
};

// Which outputs a call asks for.
struct Asks {
  bool preview, rect, offset, guide, outline, capture, result, direction, progress;
};

// Frames the engine must refuse, and the status each gets.
enum class Bad { kNone, kNullPreview, kNullFull, kFullSize, kPreviewGray, kPreviewOther, kPreviewPitch, kFullPitch,
                 kUnknownFormat };

struct Case {
  int32_t mode;
  uint32_t seed;
};

const Case kCases[] = {{0, 101}, {0, 102}, {0, 103}, {1, 201}, {1, 202}, {2, 301}, {2, 302},
                       {4, 401}, {4, 402}, {4, 403}};

#if defined(__SANITIZE_THREAD__)
#define LUMI_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMI_TEST_TSAN 1
#endif
#endif

// The first seed of its mode in the table.
bool FirstOfItsMode(const Case& c) {
  for (const Case& k : kCases)
    if (k.mode == c.mode) return k.seed == c.seed;
  return false;
}

class HostRobustness : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    limit_ = i32LimitMaxCount;
    flip_ = gFlipType;
    PlatSensorTestReset();
  }
  void TearDown() override {
    NLS_TestSetHandOffHook(nullptr, nullptr);
    NLS_TestSetStitchHook(nullptr, nullptr);
    if (h_) {
      EXPECT_EQ(0, NLS_Uninit(&h_));
    }
    i32LimitMaxCount = limit_;
    gFlipType = flip_;
    PlatSensorTestReset();
  }

  // One whole sweep, the host's choices drawn from seed. doubles: the hand-off and the
  // stitch go to the recording doubles. hostBlock: the engine works in the host's block.
  void Sweep(int32_t mode, uint32_t seed, bool doubles, bool hostBlock) {
    SCOPED_TRACE(testing::Message() << "mode " << mode << " seed " << seed << (doubles ? " doubles" : " engine")
                                    << (hostBlock ? " block" : " heap"));
    rng_.seed(seed);
    mode_ = mode;
    doubles_ = doubles;
    float angle = 0.0f;
    int32_t count = 0, length = 0, memory = 0;
    ASSERT_EQ(0, NLS_UserConfig(kW, kH, 60.0f, 0, 180.0f, 0, 0, 7, 0, &angle, &count, &length, &memory));
    block_.assign(hostBlock ? (size_t)memory : 0, 0);
    SweepInitParam p{};
    p.memoryBlock = hostBlock ? block_.data() : nullptr;
    p.memorySize = hostBlock ? memory : 0;
    p.mode = mode;
    p.viewAngleH = 60.0f;
    p.viewAngleV = 45.0f;
    // Frames in any of the layouts hosts stream; the luma plane carries the scene.
    static const uint32_t kFormats[] = {PIXFMT_NV21, PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420};
    format_ = kFormats[Pick(0, 3)];
    p.frameFormat = p.previewFormat = format_;
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << format_);
    p.frameWidth = kW;
    p.frameHeight = kH;
    p.trackWidth = kW / 2;
    p.trackHeight = kH / 2;
    p.resultLength = length;
    p.displaySize = 240;
    p.switchDistance = 20;
    // Some hosts cut the live preview across the sweep.
    static const float kRatios[] = {0.0f, 0.0f, 0.2f, 0.35f};
    p.rangeRatio = kRatios[Pick(0, 3)];
    stitch_ = StitchDouble{};
    stitch_.FillRandom(seed);
    handOffs_ = CountingHandOff{};
    if (doubles) {
      NLS_TestSetHandOffHook(&CountingHandOff::Hook, &handOffs_);
      NLS_TestSetStitchHook(&StitchDouble::Hook, &stitch_);
    }
    ASSERT_EQ(0, NLS_Init(&p, &h_));
    canvasW_ = h_->previewCanvas.width;
    canvasH_ = h_->previewCanvas.height;
    ASSERT_GT(canvasW_, 0);
    ASSERT_GT(canvasH_, 0);
    full_ = std::make_unique<TestImage>(format_, kW, kH, 16);
    // Previews come at the tracking size, as hosts usually stream them.
    preview_ = std::make_unique<TestImage>(format_, kW / 2, kH / 2, 8);
    full_->FillRandom(seed + 1);  // chroma and padding random; the luma is painted per frame
    preview_->FillRandom(seed + 2);
    focal_ = (kW / 2) / (2.0 * std::tan(30.0 * kPi / 180.0));
    position_ = cross_ = 0.0;
    maxProgress_[0] = maxProgress_[1] = 0;
    stitchedResult_ = nullptr;
    stitchedOnce_ = false;

    RunFrames();
    if (HasFatalFailure()) return;
    Finish();
    if (HasFatalFailure()) return;

    EXPECT_LE(stitch_.calls, 1);
    EXPECT_TRUE(full_->GuardsIntact());
    EXPECT_TRUE(preview_->GuardsIntact());
    if (hostBlock) {
      EXPECT_EQ(0, MMemTestErrors(h_->memHandle));
    }
    EXPECT_EQ(0, NLS_Uninit(&h_));
    EXPECT_EQ(nullptr, h_);
    EXPECT_EQ(0, MMemTestLastDestroyLeaks());
    EXPECT_EQ(0, PlatSensorTestLiveQueues());  // the sensors are released
    NLS_TestSetHandOffHook(nullptr, nullptr);
    NLS_TestSetStitchHook(nullptr, nullptr);
  }

  // Drawn from the generator's raw output, whose sequence the standard fixes, so that every
  // platform runs the same sweeps.
  double Uniform(double a, double b) { return a + (b - a) * (static_cast<double>(rng_()) / 4294967296.0); }
  bool Chance(double p) { return Uniform(0.0, 1.0) < p; }
  int32_t Pick(int32_t a, int32_t b) { return a + static_cast<int32_t>(rng_() % static_cast<uint32_t>(b - a + 1)); }

  // Gyroscope events that turn the device so that the frame moves (px, py) tracking pixels,
  // spread over `events` events.
  void Turn(double px, double py, int events) {
    if (events == 0) return;
    const double dt = 0.01 * events;
    const float rx = static_cast<float>(-(px / focal_) / dt);
    const float ry = static_cast<float>(-(py / focal_) / dt);
    for (int k = 0; k < events; ++k) PlatSensorTestPushGyro(t_ += kEventNs, rx, ry, 0.0f);
    position_ += px;
    cross_ += py;
  }

  // The sign the host moves in: toward the next guide in host capture, else as the side code
  // says (1 forward, 0 back), else the way it started.
  double Heading() {
    if (mode_ == 4) {
      // Before a side is chosen the guide is the start; the host picks a way to go.
      if (lastGuide_ == -77 || lastGuide_ == 0) return startSign_;
      const double d = -lastGuide_ - position_;
      return std::fabs(d) <= 4.0 ? 0.0 : (d > 0 ? 1.0 : -1.0);
    }
    if (lastSide_ == 1) return 1.0;
    if (lastSide_ == 0) return -1.0;
    return startSign_;
  }

  // Motion of the next frame: cruise at a speed that drifts, stop, reverse, jitter or jump.
  double NextStep() {
    if (phaseLeft_ <= 0) {
      const double r = Uniform(0.0, 1.0);
      phaseLeft_ = Pick(2, 9);
      if (r < 0.5) phase_ = 0, speed_ = Uniform(6.0, 24.0);
      else if (r < 0.65) phase_ = 1;
      else if (r < 0.75) phase_ = 2, phaseLeft_ = Pick(1, 4), speed_ = Uniform(4.0, 16.0);
      else if (r < 0.9) phase_ = 3;
      else phase_ = 4, phaseLeft_ = Pick(1, 2), speed_ = Uniform(30.0, 70.0);
    }
    --phaseLeft_;
    const double heading = Heading();
    if (mode_ == 4) {
      // Near the guide the host holds still, as a user waiting for the shutter.
      if (heading == 0.0) return Chance(0.2) ? Uniform(-1.5, 1.5) : 0.0;
      const double d = lastGuide_ == -77 || lastGuide_ == 0 ? 30.0 : std::fabs(-lastGuide_ - position_);
      const double v = phase_ == 1 ? 0.0 : std::min(phase_ == 4 ? speed_ : Uniform(6.0, 22.0), d);
      return heading * v + (phase_ == 3 ? Uniform(-3.0, 3.0) : 0.0);
    }
    switch (phase_) {
      case 0: speed_ = std::clamp(speed_ + Uniform(-3.0, 4.0), 2.0, 30.0); return heading * speed_;
      case 1: return 0.0;
      case 2: return -heading * speed_;
      case 3: return Uniform(-6.0, 6.0) + heading * Uniform(0.0, 8.0);
      default: return heading * speed_;
    }
  }

  Asks DrawAsks() {
    Asks a;
    a.preview = Chance(0.75);
    a.rect = Chance(0.3);
    a.offset = Chance(0.85);
    a.guide = Chance(0.85);
    a.outline = Chance(0.5);
    a.capture = Chance(0.9);
    a.result = Chance(0.7);
    a.direction = Chance(0.85);
    a.progress = Chance(0.85);
    return a;
  }

  // One NLS_Process call with the outputs asked for, checked against the rules of every call.
  int32_t Call(int32_t mode, const ImageMatrix* full, const ImageMatrix* preview, const Asks& a, Outs& o) {
    const int32_t status = NLS_Process(&h_, full, preview, mode, a.preview ? &o.preview : nullptr,
                                       a.rect ? &o.rect : nullptr, a.offset ? o.offset : nullptr,
                                       a.guide ? o.guide : nullptr, a.outline ? o.outline : nullptr,
                                       a.capture ? &o.capture : nullptr, a.result ? &o.result : nullptr,
                                       a.direction ? &o.direction : nullptr, a.progress ? &o.progress : nullptr);
    EXPECT_TRUE(Documented(status)) << std::hex << status;
    EXPECT_TRUE(Unchanged(*full_, fullCopy_)) << "full frame written";
    EXPECT_TRUE(Unchanged(*preview_, previewCopy_)) << "preview frame written";
    if (a.progress) {
      EXPECT_GE(o.progress, 0);
      EXPECT_LE(o.progress, 100);
      // Progress belongs to a half: it may start over at the switch, never fall inside one.
      // In host capture the switch also sets the count of frames sent to the first half's
      // share, whatever the host captured beyond the requests.
      const LumisweepParameter* s = h_->sweepParam;
      if (s && mode_ == 0) half_ = s->direction != s->firstDirection ? 1 : 0;
      if (s && mode_ == 4) half_ = s->secondHalf == 1 ? 1 : 0;
      // The covered edge is that of the last paste, and a kept frame placed a little behind
      // it moves it back: progress may dip by a point or two inside a half, never more. In
      // host capture it counts the frames sent and never falls.
      EXPECT_GE(o.progress, maxProgress_[half_] - (mode_ == 4 ? 0 : kProgressDip)) << "half " << half_;
      if (half_ == 1) {
        EXPECT_GE(o.progress, 50);
      }
      maxProgress_[half_] = std::max(maxProgress_[half_], o.progress);
      lastProgress_ = o.progress;
    }
    if (a.preview && o.preview) CheckPreview(*o.preview);
    if (a.capture) {
      EXPECT_TRUE(o.capture == -77 || o.capture == 0 || o.capture == 1) << o.capture;
    }
    if (a.direction) {
      EXPECT_TRUE(o.direction == -77 || (o.direction >= -1 && o.direction <= 1)) << o.direction;
      if (o.direction != -77) lastSide_ = o.direction;
    }
    if (a.guide && o.guide[0] != -77) lastGuide_ = o.guide[0];
    if (a.result && stitchedOnce_) {
      EXPECT_EQ(stitchedResult_, o.result) << "the result changed after the stitch";
    }
    return status;
  }

  // A live preview a host can read in full and that fits the preview canvas.
  void CheckPreview(const ImageMatrix& m) {
    ASSERT_EQ(format_, m.format);
    ASSERT_GT(m.width, 0);
    ASSERT_GT(m.height, 0);
    EXPECT_LE(m.width, canvasW_);
    EXPECT_LE(m.height, canvasH_);
    ASSERT_NE(nullptr, m.plane[0]);
    ASSERT_NE(nullptr, m.plane[1]);
    const bool planar = format_ == PIXFMT_I420;
    const int32_t chroma = planar ? m.width / 2 : m.width;
    ASSERT_GE(m.pitch[0], m.width);
    ASSERT_GE(m.pitch[1], chroma);
    if (planar) {
      ASSERT_NE(nullptr, m.plane[2]);
      ASSERT_GE(m.pitch[2], chroma);
    }
    unsigned sum = 0;
    for (int32_t y = 0; y < m.height; ++y) {
      const uint8_t* row = m.plane[0] + (size_t)y * m.pitch[0];
      sum += row[0] + row[m.width - 1];
    }
    for (int32_t y = 0; y < m.height / 2; ++y) {
      sum += m.plane[1][(size_t)y * m.pitch[1] + chroma - 1];
      if (planar) sum += m.plane[2][(size_t)y * m.pitch[2] + chroma - 1];
    }
    previewSum_ += sum;
  }

  // A refused frame: the preview or the full frame, or both, broken in one way.
  struct Broken {
    Bad kind;
    const ImageMatrix* full;
    const ImageMatrix* preview;
    int32_t status;  // -1: any documented status (the frame is not read)
  };
  Broken Break() {
    static const Bad kinds[] = {Bad::kNullPreview, Bad::kNullFull,    Bad::kFullSize,  Bad::kPreviewGray,
                                Bad::kPreviewOther, Bad::kPreviewPitch, Bad::kFullPitch, Bad::kUnknownFormat};
    const Bad k = kinds[Pick(0, 7)];
    const bool fullRead = mode_ != 4;  // host capture takes the full frames through the captures
    shortPitch_ = preview_->matrix();
    shortPitch_.pitch[0] = kW / 2 - 40;
    fullShortPitch_ = full_->matrix();
    fullShortPitch_.pitch[1] = 8;
    unknown_ = preview_->matrix();
    unknown_.format = 0x7E57;
    switch (k) {
      case Bad::kNullPreview: return {k, full_->get(), nullptr, 2};
      case Bad::kNullFull: return {k, nullptr, preview_->get(), fullRead ? 2 : -1};
      case Bad::kFullSize: return {k, small_.get(), preview_->get(), fullRead ? 2 : -1};
      case Bad::kPreviewGray: return {k, full_->get(), gray_.get(), 3};
      case Bad::kPreviewOther: return {k, full_->get(), format_ == PIXFMT_I420 ? nv21_.get() : i420_.get(), 3};
      case Bad::kPreviewPitch: return {k, full_->get(), &shortPitch_, 2};
      case Bad::kFullPitch: return {k, &fullShortPitch_, preview_->get(), fullRead ? 2 : -1};
      default: return {k, full_->get(), &unknown_, 3};
    }
  }

  // The host's copy of a frame's bytes, padding included, and the check against it.
  static void Keep(const TestImage& f, std::vector<uint8_t>& out) {
    out.clear();
    const ImageMatrix& m = f.matrix();
    for (int k = 0; k < f.planes(); ++k)
      out.insert(out.end(), m.plane[k], m.plane[k] + (size_t)m.pitch[k] * f.shape(k).rows);
  }
  static bool Unchanged(const TestImage& f, const std::vector<uint8_t>& copy) {
    const ImageMatrix& m = f.matrix();
    size_t at = 0;
    for (int k = 0; k < f.planes(); ++k) {
      const size_t bytes = (size_t)m.pitch[k] * f.shape(k).rows;
      if (at + bytes > copy.size() || std::memcmp(m.plane[k], copy.data() + at, bytes) != 0) return false;
      at += bytes;
    }
    return true;
  }

  void Paint() {
    const int32_t dx = static_cast<int32_t>(std::lrint(2.0 * position_));
    const int32_t dy = static_cast<int32_t>(std::lrint(2.0 * cross_));
    Scene::Get().Paint(**preview_, dx, dy);
    Scene::Get().Paint(**full_, dx, dy);
    Keep(*full_, fullCopy_);
    Keep(*preview_, previewCopy_);
  }

  void RunFrames() {
    startSign_ = Chance(0.5) ? 1.0 : -1.0;
    lastSide_ = lastGuide_ = -77;
    lastProgress_ = 0;
    half_ = 0;
    phaseLeft_ = 0;
    int32_t face = 0;
    Paint();
    if (Chance(0.3)) {
      // A bad first call: nothing has been kept yet, the outputs must still be sound.
      Broken b = Break();
      Outs bo;
      const int32_t status = Call(0, b.full, b.preview, DrawAsks(), bo);
      if (b.status >= 0) {
        EXPECT_EQ(b.status, status) << "bad first frame " << static_cast<int>(b.kind);
      }
    }
    // The first good frame starts the sensors; the warm-up events they send move nothing.
    Outs o;
    Call(0, full_->get(), preview_->get(), DrawAsks(), o);
    for (int k = 0; k < 30; ++k) PlatSensorTestPushGyro(t_ += kEventNs, 0.0f, 0.0f, 0.0f);
    if (mode_ == 4 && o.capture == 1) {
      EXPECT_EQ(0, NLS_Capture(&h_, full_->get()));
    }

    const int32_t frames = Pick(70, 130);
    int32_t afterFull = Pick(2, 8);
    for (int32_t i = 0; i < frames; ++i) {
      SCOPED_TRACE(testing::Message() << "frame " << i);
      if (Chance(0.06)) {
        // A bad call: refused with its code, and the sweep goes on.
        Broken b = Break();
        Outs bo;
        const int32_t index = h_->frameIndex;
        const int32_t status = Call(0, b.full, b.preview, DrawAsks(), bo);
        if (b.status >= 0) {
          EXPECT_EQ(b.status, status) << "bad frame " << static_cast<int>(b.kind);
        }
        EXPECT_EQ(index + 1, h_->frameIndex);
        continue;
      }
      if (Chance(0.05)) {
        EXPECT_EQ(0, NLS_Prepare(&h_, &face, nullptr, nullptr));
      }
      const double step = NextStep();
      const double jitter = Uniform(-0.6, 0.6);
      // A fast frame comes after a single gyroscope event, or none when the device holds.
      Turn(step, jitter, step == 0.0 && Chance(0.3) ? 0 : Chance(0.1) ? 1 : Pick(2, 4));
      Paint();
      Outs fo;
      Call(0, full_->get(), preview_->get(), DrawAsks(), fo);
      if (HasFatalFailure()) return;
      const bool asked = fo.capture == 1;
      if (asked || Chance(0.06)) {
        const ImageMatrix* f = full_->get();
        int32_t expect = 0;
        if (!asked && Chance(0.3)) {
          f = Chance(0.5) ? small_.get() : nullptr;
          expect = mode_ == 4 ? 2 : 0;  // captures outside host capture take nothing
          if (!f) expect = 2;
        }
        const int32_t status = NLS_Capture(&h_, f);
        EXPECT_EQ(expect, status);
        EXPECT_TRUE(Unchanged(*full_, fullCopy_)) << "captured frame written";
      }
      if (lastProgress_ == 100 && --afterFull <= 0) break;
    }
  }

  void Finish() {
    static const int32_t kFinish[] = {3, 1, -1};
    const int32_t mode = kFinish[Pick(0, 2)];
    Outs o;
    Asks a = DrawAsks();
    a.result = true;
    Paint();
    const int32_t sent = h_->sweepParam ? h_->sweepParam->framesSent : 0;
    const bool withFrame = Chance(0.7);
    const int32_t status = Call(mode, withFrame ? full_->get() : nullptr, nullptr, a, o);
    if (mode & 1) {
      if (sent > 0 && doubles_) {
        // The double's NV21 panorama itself, trimmed and packed, or its planar copy.
        EXPECT_EQ(1, stitch_.calls);
        EXPECT_EQ(0, status);
        if (format_ == PIXFMT_I420) {
          ASSERT_NE(nullptr, o.result);
          EXPECT_EQ((uint32_t)PIXFMT_I420, o.result->format);
        } else {
          EXPECT_EQ(&stitch_.m, o.result);
        }
      } else if (sent == 0) {
        // Nothing reached the stitch engine: a copy of the call's frame, if it gave one.
        EXPECT_EQ(withFrame ? 0 : 2, status);
        EXPECT_EQ(withFrame, o.result != nullptr);
      }
    }
    stitchedResult_ = o.result;
    stitchedOnce_ = true;
    if (mode & 2) {
      EXPECT_EQ(0, PlatSensorTestLiveQueues());
    }
    if (o.result) {
      // A result the host can read in full.
      const ImageMatrix& r = *o.result;
      ASSERT_NE(nullptr, r.plane[0]);
      ASSERT_GT(r.width, 0);
      ASSERT_GE(r.pitch[0], r.width);
      unsigned sum = 0;
      for (int32_t y = 0; y < r.height; ++y) sum += r.plane[0][(size_t)y * r.pitch[0] + r.width - 1];
      previewSum_ += sum;
    }
    // The host keeps calling after the stitch: nothing changes any more, nothing is taken.
    const long live = MMemTestLiveBlocks(h_->memHandle);
    static const int32_t kAfter[] = {0, 1, 3, -1, 2, 4, 5};
    const int32_t calls = Pick(2, 6);
    for (int32_t k = 0; k < calls; ++k) {
      Outs later;
      const bool bad = Chance(0.3);
      Broken b = bad ? Break() : Broken{Bad::kNone, full_->get(), preview_->get(), -1};
      const int32_t index = h_->frameIndex;
      Call(kAfter[Pick(0, 6)], b.full, b.preview, DrawAsks(), later);
      EXPECT_EQ(index + 1, h_->frameIndex);
      if (Chance(0.5)) {
        EXPECT_EQ(0, NLS_Capture(&h_, full_->get()));
      }
    }
    EXPECT_EQ(live, MMemTestLiveBlocks(h_->memHandle));
  }

  NLSHandle h_ = nullptr;
  int32_t mode_ = 0;
  bool doubles_ = true;
  std::mt19937 rng_;
  std::vector<uint8_t> block_;
  std::unique_ptr<TestImage> full_, preview_;
  std::vector<uint8_t> fullCopy_, previewCopy_;
  TestImage small_{PIXFMT_NV21, kW / 4, kH / 4};
  TestImage gray_{PIXFMT_GRAY, kW / 2, kH / 2};
  TestImage i420_{PIXFMT_I420, kW / 2, kH / 2};
  TestImage nv21_{PIXFMT_NV21, kW / 2, kH / 2};
  uint32_t format_ = PIXFMT_NV21;
  ImageMatrix shortPitch_{}, fullShortPitch_{}, unknown_{};
  StitchDouble stitch_;
  CountingHandOff handOffs_;
  int32_t canvasW_ = 0, canvasH_ = 0;
  double focal_ = 0.0, position_ = 0.0, cross_ = 0.0, startSign_ = 1.0, speed_ = 10.0;
  int phase_ = 0, phaseLeft_ = 0;
  int64_t t_ = 1000000000;
  int32_t lastSide_ = -77, lastGuide_ = -77, lastProgress_ = 0, half_ = 0;
  int32_t maxProgress_[2] = {0, 0};
  ImageMatrix* stitchedResult_ = nullptr;
  bool stitchedOnce_ = false;
  unsigned previewSum_ = 0;
  int32_t limit_ = 0, flip_ = 0;
};

// Each seed drives one sweep with the recording doubles and one with the stitch engine, one
// of them on the host's block and the other on the heap.
TEST_P(HostRobustness, RandomHostKeepsEveryCallWithinTheRules) {
  const Case c = GetParam();
#ifdef LUMI_TEST_TSAN
  // Races lie between the host's thread and the stitch engine's worker: one sweep of each
  // mode shows them, and every frame costs a hundred times more under this sanitizer.
  if (!FirstOfItsMode(c)) GTEST_SKIP() << "one seed per mode under the thread sanitizer";
#else
  (void)FirstOfItsMode;
#endif
  {
    lumitest::HeapLeakCheck leaks;
    Sweep(c.mode, c.seed, true, (c.seed & 1) != 0);
  }
  if (HasFatalFailure()) return;
  {
    lumitest::HeapLeakCheck leaks;
    Sweep(c.mode, c.seed ^ 0x5A5Au, false, (c.seed & 1) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, HostRobustness, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "Mode" + std::to_string(info.param.mode) + "Seed" + std::to_string(info.param.seed);
                         });

}  // namespace
