// Frame pyramids: the level counts the engine works with, and the grey pyramid built for
// every frame the worker aligns.
#include <cmath>
#include <cstdint>

#include "SEKEngine.h"
#include "lumi_stitch_match.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKAlign"
#include "SEKLog.h"

namespace {

bool SeparateLuma(uint32_t f) {
  return (f >= PIXFMT_I420 && f <= PIXFMT_YV24) || f == PIXFMT_GRAY || (f >= PIXFMT_NV12 && f <= PIXFMT_LPI422H);
}

// Frees whatever levels a failed build left, and the slot array.
void DropPyramid(ImagePyramid pyr, int32_t levels, bool shared, MemMgrEx* pool) {
  for (int32_t k = 0; k < levels; ++k) {
    ImageMatrix* m = pyr[k];
    if (!m) continue;
    if (!(shared && k == 0) && m->plane[0]) MMemFree_EX(pool, m->plane[0]);
    MMemFree_EX(pool, m);
  }
  MMemFree_EX(pool, pyr);
}

}  // namespace

extern "C" {

LUMI_API void RSE_SAMCalcPyramidLayer(int32_t* levels, int32_t width, int32_t height) {
  if (!levels) return;
  int64_t n = (width > 0 && height > 0) ? int64_t{width} * height : 0;
  int32_t count = 0;
  while (n > 3072) {
    ++count;
    n >>= 2;
  }
  *levels = count;
}

LUMI_API void RSE_SAMCalcFASTLayer(NprsEngine* engine) {
  if (!engine) return;
  for (auto& pair : engine->nPendingPairs) pair[0] = pair[1] = 0;
  engine->nPendingCount = 0;
  engine->nFeatureLevel = 2;
}

LUMI_API int32_t RSE_SAMBuildOnePyramid(ImagePyramid* out, const ImageMatrix* frame, int32_t levels,
                                        int32_t shareLuma, MemMgrEx* pool) {
  if (!out) return RES_INVALID_ARG;
  *out = nullptr;
  if (!frame || !frame->plane[0] || levels < 1 || levels > 31 || frame->width <= 0 || frame->height <= 0)
    return RES_INVALID_ARG;
  // A shared level 0 is described with the frame width as its pitch, so the frame's luma
  // must be a plane of its own with rows of exactly that width.
  if (shareLuma && (!SeparateLuma(frame->format) || frame->pitch[0] != frame->width)) return RES_INVALID_ARG;
  const uint32_t slots = static_cast<uint32_t>(levels) * sizeof(ImageMatrix*);
  auto* pyr = static_cast<ImagePyramid>(MMemAlloc_EX(pool, slots));
  if (!pyr) {
    RSE_LOG_FAIL("no memory [%d]!", levels * 4);
    return RES_NO_MEMORY;
  }
  MMemSet(pyr, 0, slots);
  const int32_t w = frame->width, h = frame->height, last = levels - 1;
  int32_t code;
  if (shareLuma) {
    code = RSE_MPL_AllocPyrMem_Y_Save_0(pyr, w, h, w, 0, last, PIXFMT_GRAY, pool);
    if (code != RES_OK) {
      DropPyramid(pyr, levels, true, pool);
      return code;
    }
    pyr[0]->plane[0] = frame->plane[0];
  } else {
    code = RSE_MPL_AllocPyrMem(pyr, w, h, w, 0, last, PIXFMT_GRAY, pool);
    if (code == RES_OK) code = RSE_MPL_ZoomMatY_Pow2(frame, nullptr, pyr[0], pool);
    if (code != RES_OK) {
      RSE_LOG_FAIL("return value [%d]", code);
      DropPyramid(pyr, levels, false, pool);
      return code;
    }
    // A copied level 0 is brightened: t[v] = trunc(255 (v / 255)^0.7).
    uint8_t table[256];
    for (int v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(255.0 * std::pow(v / 255.0, 0.7));
    ImageMatrix* l0 = pyr[0];
    for (int32_t y = 0; y < l0->height; ++y) {
      uint8_t* row = l0->plane[0] + static_cast<int64_t>(y) * l0->pitch[0];
      for (int32_t x = 0; x < l0->width; ++x) row[x] = table[row[x]];
    }
  }
  code = RSE_MPL_InitPyr(pyr[0], pyr, 1, last, pool);
  if (code != RES_OK) {
    RSE_LOG_FAIL("return value [%d]", code);
    DropPyramid(pyr, levels, shareLuma != 0, pool);
    return code;
  }
  *out = pyr;
  return RES_OK;
}

}  // extern "C"
