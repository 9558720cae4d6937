// Faces and seams on a photograph without faces: the engine's face detector must report
// nothing on the views of a landscape, so the seams (which avoid faces) and the panorama are
// those of a face engine that finds nothing. The views are the photo stitch test's EveningGlow
// views: the photo on a cylinder around the camera, its thirty markers, and the moving square.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../../StitchEngine/SEK/SEKTesting.h"
#include "../../facedetect/fd_tables.h"
#include "lumi_face.h"
#include "lumi_stitch.h"
#include "mmem.h"
#ifdef LUMI_TEST_HAVE_IMGCODECS
#include "photo_scene.h"
#endif
#include "sweep_fixtures.h"
#include "test_image.h"

namespace {

#ifdef LUMI_TEST_HAVE_IMGCODECS
using namespace photoscene;

int32_t NoFaceInitial(MemHandle mem, void** h, int32_t, int32_t, int32_t) {
  *h = MMemAlloc(mem, 8);
  return *h ? 0 : 4;
}
int32_t NoFaceDetect(MemHandle, void*, ImageMatrix*, FaceResult* r, int32_t, int32_t, int32_t, int32_t) {
  r->nCount = 0;
  return 0;
}
int32_t NoFaceUninitial(MemHandle mem, void* h) {
  MMemFree(mem, h);
  return 0;
}
void* NoFotCreate(MemHandle mem) { return MMemAlloc(mem, 8); }
int32_t NoFotSearch(void*, void*, ImageMatrix*, FaceResult*, int32_t, FaceOutlinePoints*, int32_t) { return 1; }
void NoFotRelease(MemHandle mem, void** h) {
  MMemFree(mem, *h);
  *h = nullptr;
}

// Faces the detector reports on one view, made as the stitch engine makes its engine.
int FacesOn(const ImageMatrix& view, int32_t rule) {
  NFD_TestSetConfirmation(rule);
  std::vector<uint8_t> block(0x700000);
  MemHandle mem = MMemMgrCreate(block.data(), block.size());
  void* e = nullptr;
  const int32_t made = NFD_InitialFaceEngine(mem, &e, 8, 24, 8);
  NFD_TestSetConfirmation(FD_CONFIRM_VERIFY);
  EXPECT_EQ(0, made);
  int32_t rects[32], codes[8];
  FaceResult r{rects, 0, codes};
  ImageMatrix copy = view;
  EXPECT_EQ(0, NFD_StillImageFaceDetection(mem, e, &copy, &r, 0, 0, 0, 0));
  NFD_UninitialFaceEngine(mem, e);
  MMemMgrDestroy(mem);
  return r.nCount;
}

struct Panorama {
  int32_t code = -1, width = 0, height = 0;
  std::vector<uint8_t> luma;
};

Panorama Stitch(const std::vector<lumitest::TestImage*>& views, const RseFaceEngineCalls* faces) {
  RSE_TestSetFaceEngine(faces);
  Panorama p;
  RseContext* ctx = nullptr;
  EXPECT_EQ(RSE_Init(&ctx, nullptr, 0, 0, 60.0f, 45.0f, kW, kH, PIXFMT_NV21, 0, kFrames), 0);
  static const int noiseX[kFrames] = {0, 3, -2, 4, -3, 2, -4};
  static const int noiseY[kFrames] = {0, -2, 1, 2, -1, -2, 1};
  for (int k = 0; k < kFrames; ++k)
    EXPECT_EQ(RSE_AddImage(ctx, views[k]->get(), static_cast<int32_t>(std::lround(Focal() * Yaw(k))) + noiseX[k], noiseY[k]),
              0);
  ImageMatrix* result = nullptr;
  p.code = RSE_Stitch(ctx, &result);
  if (p.code == 0 && result && result->plane[0]) {
    p.width = result->width;
    p.height = result->height;
    for (int32_t y = 0; y < result->height; ++y)
      p.luma.insert(p.luma.end(), result->plane[0] + static_cast<size_t>(y) * result->pitch[0],
                    result->plane[0] + static_cast<size_t>(y) * result->pitch[0] + result->width);
  }
  RSE_Unit(&ctx);
  RSE_TestSetFaceEngine(nullptr);
  return p;
}
#endif

TEST(FaceSeamsPhoto, NoFalseFaceOnALandscapeMovesASeam) {
#ifndef LUMI_TEST_HAVE_IMGCODECS
  GTEST_SKIP() << "OpenCV image codecs are not available in this build";
#else
  cv::Mat photo = cv::imread("/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg", cv::IMREAD_GRAYSCALE);
  if (photo.empty()) GTEST_SKIP() << "EveningGlow of plasma-workspace-wallpapers is not installed";
  DrawMarkers(photo, MarkerCentres(photo));
  std::vector<lumitest::TestImage*> views;
  int faces = 0, grouped = 0;
  for (int k = 0; k < kFrames; ++k) {
    views.push_back(new lumitest::TestImage(PIXFMT_NV21, kW, kH));
    RenderView(photo, k, *views.back(), 3);
    faces += FacesOn(*views.back()->get(), FD_CONFIRM_VERIFY);
    grouped += FacesOn(*views.back()->get(), FD_CONFIRM_GROUPS);
  }
  // What the detector sees on the views alone is printed; what matters is that no box it
  // reports on the landscape moves a seam.
  std::printf("[ faces    ] EveningGlow views: %d faces verifying every face, %d when grouped hits confirm faces\n",
              faces, grouped);
  static const RseFaceEngineCalls none = {NoFaceInitial, NoFaceDetect, NoFaceUninitial,
                                          NoFotCreate,   NoFotSearch,  NoFotRelease};
  const Panorama real = Stitch(views, nullptr), blind = Stitch(views, &none);
  EXPECT_EQ(0, real.code);
  EXPECT_EQ(blind.code, real.code);
  EXPECT_EQ(blind.width, real.width);
  EXPECT_EQ(blind.height, real.height);
  // The same seams: the same panorama, so the same figure against the photo.
  size_t differ = 0;
  for (size_t i = 0; i < std::min(real.luma.size(), blind.luma.size()); ++i) differ += real.luma[i] != blind.luma[i];
  EXPECT_EQ(real.luma.size(), blind.luma.size());
  EXPECT_EQ(0u, differ);
  for (lumitest::TestImage* v : views) delete v;
#endif
}

}  // namespace
