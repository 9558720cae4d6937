// The zoom's vector passes against its scalar passes: byte-identical working images and skin
// maps on random frames of odd and even sizes, and unchanged detections on a photograph.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#ifdef LUMI_TEST_HAVE_IMGCODECS
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "../../facedetect/fd_zoom_simd.h"
#include "face_images.h"
#include "lumi_face.h"
#include "mem_checks.h"

namespace {

using facetest::HeaderImage;

// Vector passes off for the scope.
struct ScalarOnly {
  // The switch is global and the destructor turns it on instead of restoring an earlier state.
  // Scopes must therefore not be nested, or the inner one would end the scalar mode early.
  ScalarOnly() { NFD_TestZoomSimd(0); }
  ~ScalarOnly() { NFD_TestZoomSimd(1); }
};

// The plane pointers in m point into bytes. Moving a Frame keeps them valid because the vector
// hands over its buffer, but a copy would still point into the original's bytes.
struct Frame {
  std::vector<uint8_t> bytes;
  ImageMatrix m{};
};

// A random frame of the format with pitches a few bytes wider than the rows and nothing
// readable behind the last chroma row (so over-reads show under the sanitizers).
Frame RandomFrame(uint32_t format, int w, int h, std::mt19937& rng) {
  Frame f;
  // Chroma sizes round up so that an odd last column or row has its sample: a width of 641 needs
  // 321.
  const int pitch = w + 3, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const bool planar = format == PIXFMT_I420;
  // Interleaved formats store two chroma bytes per sample, so their pitch is twice as wide as a
  // planar one before the padding.
  const int cpitch = planar ? cw + 1 : 2 * cw + 2;
  const size_t luma = static_cast<size_t>(pitch) * h;
  const size_t chroma = planar ? static_cast<size_t>(cpitch) * ch * 2 : static_cast<size_t>(cpitch) * ch;
  f.bytes.resize(luma + chroma);
  // Draws ints because the standard distribution does not support 8-bit types; the result is
  // narrowed when stored.
  std::uniform_int_distribution<int> byte(0, 255);
  // The padding at the row ends is random too, so a pass that took it for pixels would be likely
  // to change the output.
  for (uint8_t& b : f.bytes) b = static_cast<uint8_t>(byte(rng));
  f.m.format = format;
  f.m.width = w;
  f.m.height = h;
  f.m.plane[0] = f.bytes.data();
  f.m.pitch[0] = pitch;
  f.m.plane[1] = f.bytes.data() + luma;
  f.m.pitch[1] = cpitch;
  // Only the planar format has a third plane, right behind the second. For the others it stays
  // null from the initialisation of m.
  if (planar) {
    f.m.plane[2] = f.m.plane[1] + static_cast<size_t>(cpitch) * ch;
    f.m.pitch[2] = cpitch;
  }
  return f;
}

// Working image and skin map of one input zoom, whole buffers.
struct ZoomOut {
  std::vector<uint8_t> gray, skin;
};

ZoomOut Zoom(ImageMatrix* in, int W, int H) {
  // Both buffers are squares based on the longer side, so part of them lies outside the picture
  // for any other shape.
  const int S = W > H ? W : H;
  // The fill values are the same in each run, so bytes that neither pass touches compare equal.
  HeaderImage gray(S, S, FPNF_DEPTH_8U, -1, 7), skin((S + 1) / 2, (S + 1) / 2, FPNF_DEPTH_8U, -1, 9);
  // The map's header is cut down to half the picture size after the buffer exists; the buffer and
  // its row step keep the size of the square.
  skin->width = W / 2;
  skin->height = H / 2;
  // Only the fields set below differ from zero, so the zoom must get by with these and no
  // initialised engine.
  FaceEngineRecord e{};
  e.gray = gray.get();
  e.skinMap = skin.get();
  e.input = in;
  e.inputFormat = in->format;
  e.W = W;
  e.H = H;
  // Source pixels per working pixel: 640 columns onto 480 give about 1.33, and a value below 1
  // enlarges.
  e.inputFactor = static_cast<float>(in->width) / static_cast<float>(W);
  // The last argument 1 selects the zoom from the input frame; the level test passes 0 to zoom
  // from the gray image.
  ZoomFDAndToGray_YUV422(&e, nullptr, 1);
  EXPECT_TRUE(gray.GuardsIntact());
  EXPECT_TRUE(skin.GuardsIntact());
  ZoomOut o;
  // Whole rows including their padding are kept, so a stray write by just one of the two passes
  // also shows up as a difference.
  o.gray.assign(gray->data, gray->data + static_cast<size_t>(gray->step) * gray->height);
  // The row count comes from S because the header's height was reduced above and would cut the
  // buffer short.
  o.skin.assign(skin->data, skin->data + static_cast<size_t>(skin->step) * ((S + 1) / 2));
  return o;
}

TEST(FaceZoomSimd, InputZoomMatchesTheScalarPassesOnRandomFrames) {
  std::mt19937 rng(20261227);
  struct Case {
    uint32_t format;
    int w, h, W, H;
  } cases[] = {
      {PIXFMT_NV21, 640, 480, 480, 360}, {PIXFMT_NV21, 641, 479, 481, 359}, {PIXFMT_NV12, 333, 251, 250, 189},
      {PIXFMT_NV21, 96, 64, 200, 130},   {PIXFMT_I420, 640, 480, 480, 360}, {PIXFMT_I420, 517, 303, 389, 227},
      {PIXFMT_NV12, 18, 14, 13, 11},     {PIXFMT_I420, 9, 7, 23, 17},       {PIXFMT_NV21, 1280, 720, 480, 270},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.format << " " << c.w << "x" << c.h << " -> " << c.W << "x" << c.H);
    Frame f = RandomFrame(c.format, c.w, c.h, rng);
    const ZoomOut fast = Zoom(&f.m, c.W, c.H);
    ZoomOut plain;
    {
      // The guard ends with this block, so the vector passes are on again before the next case.
      ScalarOnly off;
      plain = Zoom(&f.m, c.W, c.H);
    }
    EXPECT_EQ(plain.gray, fast.gray);
    EXPECT_EQ(plain.skin, fast.skin);
    // Random chroma gives both outcomes of the skin test, so the map's pass really ran.
    const int S = c.W > c.H ? c.W : c.H, step = ((S + 1) / 2 + 3) / 4 * 4;
    int zeros = 0, ones = 0;
    // Counts only the W / 2 by H / 2 area that belongs to the map. The fill value 9 around it
    // would otherwise be counted as ones.
    for (int y = 0; y < c.H / 2; ++y)
      for (int x = 0; x < c.W / 2; ++x) (fast.skin[static_cast<size_t>(y) * step + x] == 0 ? zeros : ones)++;
    // Tiny maps could miss one outcome by chance: 13 by 11 leaves only 6 * 5 = 30 entries.
    if (c.W >= 100) {
      EXPECT_GT(zeros, 0);
      EXPECT_GT(ones, 0);
    }
  }
}

TEST(FaceZoomSimd, LevelZoomMatchesTheScalarPasses) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  struct Case {
    int w, h;
    float factor;
  } cases[] = {{480, 360, 1.2f}, {479, 361, 1.44f}, {480, 360, 3.7f}, {57, 41, 1.2f}, {33, 35, 0.9f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " / " << c.factor);
    HeaderImage gray(c.w, c.h, FPNF_DEPTH_8U);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) gray.row(y)[x] = static_cast<uint8_t>(byte(rng));
    // Zooms the same gray image into a fresh level buffer with the vector passes on or off, and
    // returns the whole buffer.
    auto level = [&](bool simd) {
      HeaderImage lv(512, 512, FPNF_DEPTH_8U, -1, 3);
      FaceEngineRecord e{};
      e.gray = gray.get();
      e.levels[0] = lv.get();
      e.levelFactor = c.factor;
      // Level sizes are truncated: 480 / 3.7 gives 129 columns. The factor 0.9 makes the level
      // larger than its source, 33 columns becoming 36.
      e.levelWidth = static_cast<int32_t>(c.w / c.factor);
      e.levelHeight = static_cast<int32_t>(c.h / c.factor);
      NFD_TestZoomSimd(simd ? 1 : 0);
      ZoomFDAndToGray_YUV422(&e, nullptr, 0);
      // Switches the vector passes back on after either run, so later tests do not inherit the
      // scalar mode.
      NFD_TestZoomSimd(1);
      EXPECT_TRUE(lv.GuardsIntact());
      // Takes all 512 rows, including the area outside the level, where the fill value 3 must
      // survive equally in both runs.
      return std::vector<uint8_t>(lv->data, lv->data + 512 * 512);
    };
    EXPECT_EQ(level(false), level(true));
  }
}

#ifdef LUMI_TEST_HAVE_IMGCODECS
// NV21 frame of an RGB photograph scaled to w x h (BT.601 studio range, an independent formula).
Frame Nv21OfPhoto(const cv::Mat& bgr, int w, int h) {
  cv::Mat s;
  cv::resize(bgr, s, cv::Size(w, h), 0, 0, cv::INTER_AREA);
  Frame f;
  // Luma takes w * h bytes and the chroma pairs half as many again, which needs even sizes such as
  // 640 by 480.
  f.bytes.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
  uint8_t* Y = f.bytes.data();
  uint8_t* VU = Y + static_cast<size_t>(w) * h;
  // Clamps first and then rounds by adding one half; 255 itself becomes 255.5 and truncates back
  // to 255.
  auto clip = [](double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const cv::Vec3b p = s.at<cv::Vec3b>(y, x);
      // OpenCV keeps colour pixels in the order blue, green, red.
      const double b = p[0], g = p[1], r = p[2];
      Y[static_cast<size_t>(y) * w + x] = clip(16 + 0.257 * r + 0.504 * g + 0.098 * b);
      // Each chroma pair comes from the top left pixel of its 2 by 2 block, without averaging.
      if ((x & 1) == 0 && (y & 1) == 0) {
        // As x is even, the pair occupies bytes x and x + 1 of chroma row y / 2: pixel (6, 4) goes
        // to bytes 6 and 7 of row 2. NV21 stores V before U.
        uint8_t* q = VU + static_cast<size_t>(y / 2) * w + x;
        q[0] = clip(128 + 0.439 * r - 0.368 * g - 0.071 * b);
        q[1] = clip(128 - 0.148 * r - 0.291 * g + 0.439 * b);
      }
    }
  f.m.format = PIXFMT_NV21;
  f.m.width = w;
  f.m.height = h;
  f.m.plane[0] = Y;
  f.m.plane[1] = VU;
  f.m.pitch[0] = f.m.pitch[1] = w;
  return f;
}

struct Detection {
  int32_t count = 0;
  std::vector<int32_t> rects, codes;
  // Compares the full arrays, not just the first count entries, so a write into an unused slot by
  // one of the runs also counts as a difference.
  bool operator==(const Detection& o) const { return count == o.count && rects == o.rects && codes == o.codes; }
};

Detection Detect(MemHandle mem, int mode, const Frame& frame) {
  FaceEngineHandle h = nullptr;
  Detection d;
  EXPECT_EQ(0, NFD_InitialFaceEngine(mem, &h, mode, 24, 8));
  // The check above records a failure without leaving the function, so a missing engine has to be
  // handled here.
  if (!h) return d;
  // Room for 8 faces of four coordinates each. Slots that are not written keep -1, which makes
  // them comparable between runs.
  d.rects.assign(4 * 8, -1);
  d.codes.assign(8, -1);
  // The result record points into the vectors of d, so these must not be resized until the
  // detection has returned.
  FaceResult r{d.rects.data(), 0, d.codes.data()};
  ImageMatrix m = frame.m;  // detection rounds the record's sizes in place
  EXPECT_EQ(0, NFD_StillImageFaceDetection(mem, h, &m, &r, 0, 0, 0, 0));
  d.count = r.nCount;
  EXPECT_EQ(0, NFD_UninitialFaceEngine(mem, h));
  return d;
}

TEST(FaceZoomSimd, DetectionsOfAPhotographAreUnchanged) {
  // Package python3-skimage.
  const std::string path = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
  cv::Mat photo;
  if (std::ifstream(path).good()) photo = cv::imread(path, cv::IMREAD_COLOR);
  // Without the photograph the test is skipped and not failed, since the image comes from an
  // optional package.
  if (photo.empty()) GTEST_SKIP() << "astronaut.png of python3-skimage not installed";
  lumitest::ManagedBlock mem(24 << 20);
  for (int mode : {8, 7}) {
    for (const cv::Size& size : {cv::Size(640, 480), cv::Size(480, 480)}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << " " << size.width << "x" << size.height);
      const Frame f = Nv21OfPhoto(photo, size.width, size.height);
      const Detection fast = Detect(mem, mode, f);
      Detection plain;
      {
        // Covers the engine's whole life, so the input zoom and every level zoom of this detection
        // run in scalar form.
        ScalarOnly off;
        plain = Detect(mem, mode, f);
      }
      EXPECT_TRUE(plain == fast) << plain.count << " faces scalar, " << fast.count << " with the vector passes";
      // The two sizes cannot both keep the photo's proportions. Only the square one has to find a
      // face; the other just has to agree between the two modes.
      if (size.width == 480) {
        EXPECT_GE(fast.count, 1) << "the astronaut's face";
      }
    }
  }
  // Every engine was closed inside Detect, so nothing may remain allocated in the managed block.
  EXPECT_EQ(0, MMemTestLiveBlocks(mem));
}
#endif

}  // namespace
