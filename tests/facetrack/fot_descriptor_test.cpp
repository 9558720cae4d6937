// Face crop, gradients and gradient-histogram descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lumi_face_outline.h"

namespace {

struct Frames {
  PlainImage* face = CreateImage(nullptr, 200, 200, 0);
  PlainImage* mag = CreateImage(nullptr, 200, 200, 2);
  PlainImage* ori = CreateImage(nullptr, 200, 200, 2);
  ~Frames() {
    ReleaseImage(nullptr, face);
    ReleaseImage(nullptr, mag);
    ReleaseImage(nullptr, ori);
  }
  uint8_t* px() { return static_cast<uint8_t*>(face->data); }
};

// A constant 320x240 NV12 image and the outputs of a face crop of it.
struct CropCase : Frames {
  std::vector<uint8_t> plane = std::vector<uint8_t>(320 * 240, 77);
  FaceOutlineImage src = {0x801, plane.data(), 320, 240, 320};
  int32_t crop[4] = {0, 0, 0, 0}, valid[4] = {0, 0, 0, 0};
  float scale = 0;
};

TEST(FotDescriptor, LookupTablesFollowTheirRules) {
  for (int dy = 0; dy < 256; ++dy)
    for (int dx = -255; dx <= 255; ++dx) {
      const int t = fot_angle_table[dy * 511 + dx + 255];
      const double deg = std::atan2(static_cast<double>(dy), static_cast<double>(dx)) * 180.0 / M_PI;
      ASSERT_GE(t, 0);
      ASSERT_LE(t, 180);
      // truncate(deg): within one degree below, and exact where deg is whole.
      ASSERT_LE(t, deg + 1e-9) << dx << "," << dy;
      ASSERT_GT(t, deg - 1.0) << dx << "," << dy;
    }
  EXPECT_EQ(fot_angle_table[1 * 511 + 1 + 255], 45);
  EXPECT_EQ(fot_angle_table[7 * 511 - 7 + 255], 135);
  EXPECT_EQ(fot_angle_table[0 * 511 - 3 + 255], 180);
  EXPECT_EQ(fot_angle_table[9 * 511 + 0 + 255], 90);
  for (int dx = 0; dx < 256; ++dx)
    for (int dy = 0; dy < 256; ++dy)
      ASSERT_NEAR(fot_magnitude_table[dx * 256 + dy], std::sqrt(dx * dx + dy * dy), 0.5);
  const int cells[32] = {-1, 3, -1, 1, 0, 7, 0, 5, 0, 3, 0, 1, 1, 7, 1, 5,
                         1, 3, 1, 1, 2, 7, 2, 5, 2, 3, 2, 1, 3, 7, 3, 5};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fot_cell_table[i], cells[i]);
  struct O { int a, bin, w; } ori[] = {{0, -1, 45}, {22, -1, 1}, {23, 0, 89}, {45, 0, 45}, {359, 7, 47}};
  for (const O& o : ori) {
    EXPECT_EQ(fot_orientation_table[2 * o.a], o.bin);
    EXPECT_EQ(fot_orientation_table[2 * o.a + 1], o.w);
  }
  // Every angle is shared between its bin and the next one by linear weights summing to 90.
  for (int a = 0; a < 360; ++a) {
    const double t = (2.0 * a - 45.0) / 90.0;
    EXPECT_EQ(fot_orientation_table[2 * a], static_cast<int>(std::floor(t)));
    EXPECT_NEAR(fot_orientation_table[2 * a + 1] / 90.0, 1.0 - (t - std::floor(t)), 1e-9);
  }
}

TEST(FotDescriptor, GradientDirections) {
  Frames f;
  // Left-to-right ramp: dx > 0, dy = 0, orientation 0; top-to-bottom: 90; bottom-to-top: 270.
  struct Case { int kx, ky, mag, ori; } cases[] = {{1, 0, 2, 0}, {0, 1, 2, 90}, {0, -1, 2, 270}, {-1, 0, 2, 180}, {2, -2, 6, 315}};
  for (const Case& c : cases) {
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 200; ++x) f.px()[y * 200 + x] = static_cast<uint8_t>(100 + c.kx * (x % 20) + c.ky * (y % 20));
    cal_gradient(f.face, f.mag, f.ori, fot_angle_table);
    const int32_t* m = static_cast<int32_t*>(f.mag->data);
    const int32_t* o = static_cast<int32_t*>(f.ori->data);
    EXPECT_EQ(m[55 * 200 + 55], c.mag);
    EXPECT_EQ(o[55 * 200 + 55], c.ori);
  }
}

// Independent descriptor: gradients and angles from the pixels in double, the patch's bilinear
// cell and orientation weights from their continuous positions, normalised in double.
std::vector<double> reference_descriptor(const uint8_t* img, int x0, int y0) {
  std::vector<double> h(128, 0.0);
  for (int py = 0; py < 16; ++py)
    for (int px = 0; px < 16; ++px) {
      const int X = x0 + px, Y = y0 + py;
      if (X < 1 || Y < 1 || X > 198 || Y > 198) continue;
      const double dx = img[Y * 200 + X + 1] - img[Y * 200 + X - 1];
      const double dy = img[(Y + 1) * 200 + X] - img[(Y - 1) * 200 + X];
      const double m = std::floor(std::sqrt(dx * dx + dy * dy) + 0.5);
      double deg = std::atan2(std::fabs(dy), dx) * 180.0 / M_PI;
      int a = static_cast<int>(std::floor(deg + 1e-9));
      if (dy < 0 && a != 0) a = 360 - a;
      const double cy = (2.0 * py - 3.0) / 8.0, cx = (2.0 * px - 3.0) / 8.0, co = (2.0 * a - 45.0) / 90.0;
      const int ry = static_cast<int>(std::floor(cy)), rx = static_cast<int>(std::floor(cx));
      const int ob = static_cast<int>(std::floor(co));
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc)
          for (int db = 0; db < 2; ++db) {
            const int r = ry + dr, c = rx + dc, b = ((ob + db) % 8 + 8) % 8;
            if (r < 0 || r > 3 || c < 0 || c > 3) continue;
            const double w = (dr ? cy - ry : 1 - (cy - ry)) * (dc ? cx - rx : 1 - (cx - rx)) *
                             (db ? co - ob : 1 - (co - ob));
            h[(r * 4 + c) * 8 + b] += w * m;
          }
    }
  double s = 0;
  for (double v : h) s += v * v;
  if (s == 0) return h;
  for (double& v : h) v = std::min(v / std::sqrt(s), 0.2);
  s = 0;
  for (double v : h) s += v * v;
  for (double& v : h) v /= std::sqrt(s);
  return h;
}

TEST(FotDescriptor, DescriptorsAgainstAFloatReference) {
  Frames f;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x)
      f.px()[y * 200 + x] =
          static_cast<uint8_t>(128 + 50 * std::sin(x * 0.21 + y * 0.05) + 40 * std::cos(y * 0.17 - x * 0.08));
  cal_gradient(f.face, f.mag, f.ori, fot_angle_table);
  std::vector<int32_t> d(128);
  const float pts[][2] = {{100.0f, 100.0f}, {37.6f, 150.2f}, {3.0f, 4.0f}, {198.5f, 190.0f}, {0.0f, 0.0f}};
  for (const auto& p : pts) {
    ASSERT_EQ(compute_sift(p[0], p[1], f.mag, f.ori, d.data()), 1);
    const auto ref = reference_descriptor(f.px(), static_cast<int>(p[0] - 7), static_cast<int>(p[1] - 7));
    double s = 0;
    for (int i = 0; i < 128; ++i) {
      EXPECT_NEAR(d[i] / 1048576.0, ref[i], 2e-3) << p[0] << "," << p[1] << " value " << i;
      s += static_cast<double>(d[i]) * d[i];
    }
    EXPECT_NEAR(s / std::ldexp(1.0, 40), 1.0, 1e-3);  // a Q20 unit vector
  }
  // Points outside the frame: no patch, all zero.
  for (int i = 0; i < 128; ++i) d[i] = 7;
  EXPECT_EQ(compute_sift(-0.5f, 10.0f, f.mag, f.ori, d.data()), 0);
  EXPECT_EQ(compute_sift(10.0f, 199.5f, f.mag, f.ori, d.data()), 0);
  EXPECT_EQ(compute_sift(NAN, 10.0f, f.mag, f.ori, d.data()), 0);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(d[i], 0);
}

TEST(FotDescriptor, CornerPatchSeesOnlyItsPartInsideTheImage) {
  Frames f;
  // Magnitude everywhere except the 9 x 9 pixels at the corner: a patch at (0, 0) sees nothing.
  int32_t* m = static_cast<int32_t*>(f.mag->data);
  for (int i = 0; i < 200 * 200; ++i) m[i] = 50;
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) m[y * 200 + x] = 0;
  std::vector<int32_t> d(128, 3);
  ASSERT_EQ(compute_sift(0.0f, 0.0f, f.mag, f.ori, d.data()), 1);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(d[i], 0);
  m[8 * 200 + 8] = 50;  // the corner pixel of the patch's part inside
  ASSERT_EQ(compute_sift(0.0f, 0.0f, f.mag, f.ori, d.data()), 1);
  int nonzero = 0;
  for (int i = 0; i < 128; ++i) nonzero += d[i] != 0;
  EXPECT_GT(nonzero, 0);
}

TEST(FotDescriptor, NormalisationCases) {
  std::vector<int32_t> v(128, 0);
  v[17] = 12345;
  norm_sift(v.data(), 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(v[i], i == 17 ? 1 << 20 : 0);  // clipped, then renormalised
  std::vector<int32_t> z(128, 0);
  norm_sift(z.data(), 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(z[i], 0);
  testing::internal::CaptureStdout();
  norm_sift(nullptr, 128);
  norm_sift(v.data(), 0);
  cal_gradient(nullptr, nullptr, nullptr, fot_angle_table);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "normlization input error...\nnormlization input error...\ninput image_fot error...\n");
}

TEST(FotDescriptor, UniformFrameGivesZeroDescriptorsAndTheBias) {
  Frames f;
  MMemSet(f.face->data, 90, 200 * 200);
  cal_gradient(f.face, f.mag, f.ori, fot_angle_table);
  std::vector<float> pts(68);
  for (int i = 0; i < 68; ++i) pts[i] = 20.0f + 4.5f * i;
  std::vector<int32_t> feat(4353, 5), scratch(128);
  ASSERT_EQ(extract_sifts(pts.data(), 34, f.mag, f.ori, feat.data(), scratch.data()), 1);
  for (int i = 0; i < 4352; ++i) ASSERT_EQ(feat[i], 0);
  EXPECT_EQ(feat[4352], 1 << 20);
  EXPECT_EQ(extract_sifts(pts.data(), 0, f.mag, f.ori, feat.data(), scratch.data()), 0);
}

TEST(FotDescriptor, BinSearch) {
  struct Case { int value, count, want; } cases[] = {
      {10, 8, -1}, {23, 8, 0}, {67, 8, 0}, {68, 8, 1}, {337, 8, 6}, {338, 8, 7}, {1000, 8, 7}, {100, 1, 0}, {1, 4, -1}, {2, 4, 0}, {7, 4, 2}};
  for (const Case& c : cases) {
    const int32_t* edges = c.count == 4 ? fot_edges_x : fot_edges_orientation;  // 3, 11, 13, 15
    EXPECT_EQ(locate_bin(c.value, edges, c.count), c.want) << c.value;
  }
  EXPECT_EQ(locate_bin(5, nullptr, 8), -2);
  EXPECT_EQ(locate_bin(5, fot_edges_x, 0), -2);
}

TEST(FotDescriptor, FaceCropPlacesTheFaceAndZeroesTheRest) {
  // A constant image: every frame pixel the crop covers is the constant, the rest 0.
  CropCase f;
  std::vector<uint8_t>& plane = f.plane;
  FaceOutlineImage& src = f.src;
  int32_t* crop = f.crop;
  int32_t* valid = f.valid;
  float& scale = f.scale;
  // Enlarged crop of a face at the image's top-left corner: a zero band on the top and left.
  ASSERT_EQ(norm_face(f.face, &src, 10, 5, 100, 100, 200, crop, &scale, 0, 1, valid), 0);
  const int m = static_cast<int>(static_cast<float>(100 / 4) * 1.6f / 1.5);
  EXPECT_EQ(crop[0], 10 - m);
  EXPECT_EQ(crop[1], static_cast<int>(5 - 0.9 * m));
  EXPECT_EQ(crop[2], 160);
  EXPECT_FLOAT_EQ(scale, 200.0f / 160.0f);
  EXPECT_GT(valid[0], 0);
  EXPECT_GT(valid[1], 0);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) {
      const uint8_t v = f.px()[y * 200 + x];
      // Source pixel of this frame pixel; the border rows and columns of the source stay 0.
      const bool inside = x >= valid[0] && y >= valid[1] && x <= valid[2] && y <= valid[3];
      if (!inside) {
        ASSERT_EQ(v, 0) << x << "," << y;
      } else {
        const double sx = crop[0] + (x + 0.5) / scale, sy = crop[1] + (y + 0.5) / scale;
        if (sx > 2 && sy > 2 && sx < 317 && sy < 237) {
          ASSERT_EQ(v, 77) << x << "," << y;
        }
      }
    }
  // A known pattern lands where the crop maps it: a bright block at image (60..69, 40..49).
  for (auto& p : plane) p = 20;
  for (int y = 40; y < 50; ++y)
    for (int x = 60; x < 70; ++x) plane[y * 320 + x] = 220;
  ASSERT_EQ(norm_face(f.face, &src, 40, 30, 50, 50, 200, crop, &scale, 1, 1, valid), 0);
  EXPECT_EQ(crop[0], 40);
  EXPECT_EQ(crop[2], 50);
  EXPECT_EQ(f.px()[static_cast<int>((65 - 40) * 4) + 200 * static_cast<int>((45 - 30) * 4)], 220);
  EXPECT_EQ(f.px()[static_cast<int>((55 - 40) * 4) + 200 * static_cast<int>((45 - 30) * 4)], 20);
  // Unsupported format: 7 with the frame zeroed and the outputs written.
  src.format = 0x502;
  f.px()[500] = 9;
  EXPECT_EQ(norm_face(f.face, &src, 40, 30, 50, 50, 200, crop, &scale, 1, 1, valid), 7);
  for (int i = 0; i < 200 * 200; ++i) ASSERT_EQ(f.px()[i], 0);
  // A crop without area draws nothing and leaves no infinite scale behind.
  src.format = 0x801;
  EXPECT_EQ(norm_face(f.face, &src, 40, 30, 1, 0, 200, crop, &scale, 0, 1, valid), 0);
  EXPECT_EQ(scale, 0.0f);
}

TEST(FotDescriptor, FaceCropFarOutsideTheImageDrawsNothing) {
  // Crops whose far edge lies beyond i32 on either side: the frame stays zero and the call
  // returns at once (the last row and column used to be computed past INT32_MIN).
  CropCase f;
  const struct {
    int32_t x, y, w, h;
  } kCases[] = {{10, INT32_MAX - 10, 100, 100}, {INT32_MAX - 10, 10, 100, 100}, {INT32_MAX, INT32_MAX, 400, 400},
                {INT32_MIN, 10, 100, 100}, {10, INT32_MIN, 100, 100}};
  for (const auto& c : kCases) {
    f.px()[0] = 9;
    ASSERT_EQ(norm_face(f.face, &f.src, c.x, c.y, c.w, c.h, 200, f.crop, &f.scale, 1, 1, f.valid), 0)
        << c.x << "," << c.y;
    for (int i = 0; i < 200 * 200; ++i) ASSERT_EQ(f.px()[i], 0) << c.x << "," << c.y << " pixel " << i;
    EXPECT_TRUE(f.valid[2] < f.valid[0] || f.valid[3] < f.valid[1]) << c.x << "," << c.y;
  }
}

}  // namespace
