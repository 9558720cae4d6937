// The render and projection-variant calls that take the stitch engine's own records: a small
// stitch of two or three shifted frames (faces of the input's choosing) builds the engine, its
// projected images, masks, outlines and face lists; the input then picks one call and the
// rectangles, indices, rotations and face lists it gets: a seam blend of two projected
// images (any run variant), the crop search over a projected mask, an own-buffer cylinder
// projection of a frame copy, or the whole render after the records were moved. Every call
// gives a stated code, and the run gives back every heap block.
#include "../StitchEngine/SEK/SEKEngine.h"
#include "../StitchEngine/SEK/interface_lumisweep.h"
#include "fuzz_faces.h"
#include "fuzz_input.h"
#include "lumi_stitch.h"
#include "lumi_stitch_render.h"
#include "lumi_stitch_variants.h"

namespace {

const uint32_t kFormats[] = {PIXFMT_NV21, PIXFMT_NV21, PIXFMT_NV12, PIXFMT_I420, PIXFMT_YUYV};
// The smallest frames the engine takes (above 49152 pixels).
const int32_t kSides[][2] = {{256, 194}, {224, 220}, {288, 172}};

// A value moved a little, or now and then anything.
int32_t Moved(fuzz::Input& in, int32_t v) {
  switch (in.U8() & 15) {
    case 0: return in.Int(-100, 100);
    case 1: case 2: {
      const int64_t m = int64_t{v} + in.Range(-64, 64);
      return static_cast<int32_t>(m > INT32_MAX ? INT32_MAX : (m < INT32_MIN ? INT32_MIN : m));
    }
    default: return v;
  }
}

ImageRect MovedRect(fuzz::Input& in, const ImageRect& r) {
  return ImageRect{Moved(in, r.left), Moved(in, r.top), Moved(in, r.right), Moved(in, r.bottom)};
}

// Projected image and mask of frame i, when the engine made them.
bool Projected(const NprsEngine* e, int32_t i, ImageMatrix** img, MMMask** mask) {
  if (!e->pProjected || i < 0 || i >= e->nProjectedCount || i >= RSE_MAX_FRAMES) return false;
  *img = static_cast<ImageMatrix*>(e->pProjected[i].pBuffer);
  *mask = static_cast<MMMask*>(e->pProjected[i].pMask);
  return *img && *mask;
}

void Blend(fuzz::Input& in, NprsEngine* e) {
  const int32_t n = e->nProjectedCount;
  const int32_t i = in.Range(0, n - 1), j = in.Range(0, n - 1);
  ImageMatrix *a = nullptr, *b = nullptr;
  MMMask *ma = nullptr, *mb = nullptr;
  if (!Projected(e, i, &a, &ma) || !Projected(e, j, &b, &mb) || !e->pLayout || !e->pLayout->pOutlines) return;
  const ImageRect oa = e->pLayout->pOutlines[i].rcBounds, ob = e->pLayout->pOutlines[j].rcBounds;
  ImageRect overlap{oa.left > ob.left ? oa.left : ob.left, oa.top > ob.top ? oa.top : ob.top,
                    oa.right < ob.right ? oa.right : ob.right, oa.bottom < ob.bottom ? oa.bottom : ob.bottom};
  overlap = MovedRect(in, overlap);
  const ImageRect ra = MovedRect(in, oa), rb = MovedRect(in, ob);
  DeghostBlend blend;
  const int32_t outputIsA = in.Bit();
  if (in.Bit()) {
    FaceResult* faces = e->pLayout->pProjectedFaces;
    FaceResult* fa = faces ? &faces[i] : nullptr;
    FaceResult* fb = faces ? &faces[j] : nullptr;
    // The face lists hold 8 faces; their rectangles moved.
    for (FaceResult* f : {fa, fb}) {
      if (!f || !f->pRects) continue;
      if ((in.U8() & 3) == 0) f->nCount = in.Range(0, 8);
      for (int32_t k = 0; k < 4 * f->nCount && k < 32; ++k) f->pRects[k] = Moved(in, f->pRects[k]);
    }
    const ImageRect* placed = in.Bit() ? &ra : nullptr;
    RSE_DBMCreateDeghostBlend_Face(&blend, e, a, ma, b, mb, outputIsA, fa, fb, placed, i, j);
  } else {
    RSE_DBMCreateDeghostBlend(&blend, e, a, ma, b, mb, outputIsA);
  }
  const int32_t sweep = in.Bit(), p0 = in.Range(0, 100), p1 = in.Range(0, 100);
  int32_t rc = 0;
  switch (in.U8() & 3) {
    case 0: rc = RSE_DBMDeghostBlendRun(&blend, &overlap, &ra, &rb, sweep, p0, p1); break;
    case 1: rc = DBMDeghostBlendRun_Wider(&blend, &overlap, &ra, &rb, sweep, p0, p1); break;
    case 2: rc = DBMDeghostBlendRun_Linear(&blend, &overlap, &ra, &rb, sweep, p0, p1); break;
    default: rc = RSE_DBMDeghostBlendRun_MiddlePath(&blend, &overlap, &ra, &rb, sweep, p0, p1); break;
  }
  fuzz::ExpectCode("seam blend run", rc, {0, 2, 3, 4});
  RSE_DBMReleaseDeghostBlend(&blend, e->pMemPool);
}

void Crop(fuzz::Input& in, NprsEngine* e) {
  ImageMatrix* img = nullptr;
  MMMask* mask = nullptr;
  const int32_t i = in.Range(0, e->nProjectedCount - 1);
  if (!Projected(e, i, &img, &mask)) return;
  // The mask's own size, or a rectangle of any size over it.
  ImageRect r{0, 0, static_cast<int32_t>(mask->width), static_cast<int32_t>(mask->height)};
  if ((in.U8() & 3) == 0) r = ImageRect{in.Int(-8, 8), in.Int(-8, 8), in.Int(0, 300), in.Int(0, 300)};
  if (r.right - int64_t{r.left} > int64_t{mask->width} || r.bottom - int64_t{r.top} > int64_t{mask->height}) return;
  ImageRect out{};
  switch (in.U8() % 3) {
    case 0: {
      const int32_t panoWidth = (in.U8() & 3) ? e->pLayout->nPanoWidth : in.Int(0, 4000);
      SBMSearchCropRect(&out, mask, &r, panoWidth, in.Bit());
      break;
    }
    case 1: SBMSearchCropRectByRows(&out, mask, &r, in.Int(0, 64)); break;
    default: SBMSearchCropRectByColumns(&out, mask, &r, in.Int(0, 64)); break;
  }
}

void Project(fuzz::Input& in, NprsEngine* e) {
  const int32_t i = in.Range(0, e->nProjectedCount - 1);
  const ImageMatrix* frame = i >= 0 && i < RSE_MAX_FRAMES ? e->pSrcImages[i] : nullptr;
  if (!frame || !e->pFrames || !e->pLayout || !e->pLayout->pOutlines) return;
  NprsFrameRecord record = e->pFrames[i];
  for (double& v : record.dRotGlobal)
    if ((in.U8() & 7) == 0) v += in.Float(-0.2f, 0.2f);
  for (int32_t& v : record.nRotGlobalQ12)
    if ((in.U8() & 7) == 0) v = Moved(in, v);
  ImageRect& outline = e->pLayout->pOutlines[i].rcBounds;
  const ImageRect kept = outline;
  // The outline moved within its row spans: its height stays.
  if ((in.U8() & 3) == 0) {
    const int32_t dx = in.Range(-40, 40), dy = in.Range(-40, 40);
    outline = ImageRect{kept.left + dx, kept.top + dy, kept.right + dx, kept.bottom + dy};
  }
  ImageMatrix* img = nullptr;
  MMMask* mask = nullptr;
  const int32_t p0 = in.Range(0, 100), p1 = in.Range(0, 100);
  const int32_t rc = in.Bit() ? RSE_PMMProject2CylinderVert(&img, &mask, frame, &record, e->pLayout, i, p0, p1)
                              : RSE_PMMProject2CylinderHorz(&img, &mask, frame, &record, e->pLayout, i, p0, p1);
  fuzz::ExpectCode("own-buffer projection", rc, {0, 2, 3, 4});
  outline = kept;
  MemMgrEx* pool = e->pMemPool;
  if (mask) {
    RSE_MMReleaseMask(pool, mask);
    MMemFree_EX(pool, mask);
  }
  if (img) {
    MMemFree_EX(pool, img->plane[0]);
    MMemFree_EX(pool, img);
  }
}

// The records moved, then the engine's own render.
void Render(fuzz::Input& in, RseContext* ctx, NprsEngine* e) {
  for (int32_t i = 0; i < e->nProjectedCount && i < RSE_MAX_FRAMES; ++i) {
    if (e->pFrames && (in.U8() & 7) == 0)
      for (double& v : e->pFrames[i].dRotGlobal) v += in.Float(-0.05f, 0.05f);
    FaceResult* f = e->pLayout && e->pLayout->pProjectedFaces ? &e->pLayout->pProjectedFaces[i] : nullptr;
    if (f && f->pRects && (in.U8() & 3) == 0) {
      f->nCount = in.Range(0, 8);
      for (int32_t k = 0; k < 4 * f->nCount; ++k) f->pRects[k] = in.Int(-50, 300);
      for (int32_t k = 0; k < f->nCount; ++k) f->pCodes[k] = in.Range(0, 13);
    }
  }
  ImageMatrix* result = nullptr;
  const int32_t rc = RSE_Stitch(ctx, &result);
  fuzz::ExpectCode("RSE_Stitch status", rc, {0, 2, 3, 4, 5, 0x7001, 0x7002});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fuzz::HeapBalance heap;
  fuzz::InputFaces::Install(in);
  MMemTestSetPoison((in.U8() & 31) == 31);  // one input in 32, as the stitch target
  // The photometric refinement of the matched rotations costs a third of an input and feeds the
  // calls below only slightly moved records: one input in four keeps it, chosen by a hash of
  // the whole input so that every other choice reads the bytes it read before.
  uint32_t hash = 2166136261u;
  for (size_t k = 0; k < size; ++k) hash = (hash ^ data[k]) * 16777619u;
  RSE_TestSetAlignRefinement((hash >> 24 & 3) == 0);
  const auto& side = kSides[in.U8() % 3];
  const int32_t w = side[0], h = side[1];
  const uint32_t format = in.Pick(kFormats);
  const int32_t vertical = in.Bit();
  const size_t blockBytes = size_t{32} << 20;
  RseContext* ctx = nullptr;
  auto end = [&](const char* what) {
    RSE_Unit(&ctx);
    fuzz::InputFaces::Restore();
    MMemTestSetPoison(1);
    RSE_TestSetAlignRefinement(1);
    if (ctx) fuzz::Fail("RSE_Unit left the context");
    heap.Check(what);
    return 0;
  };
  if (RSE_Init(&ctx, fuzz::SharedBlock(blockBytes), static_cast<int32_t>(blockBytes), vertical, 60.0f, 45.0f, w, h,
               format, 0, 4) != 0)
    return end("failed RSE_Init live heap blocks");
  // Frames cut from one scene of tiles, a step apart along the sweep.
  const int frames = 2 + in.U8() % 2;
  const int32_t step = in.Range(12, 40);
  const uint32_t seed = in.U32();
  const int tile = 4 << (in.U8() & 1);
  for (int k = 0; k < frames; ++k) {
    fuzz::Image frame;
    if (!frame.Build(in, format, w, h)) break;
    const fuzz::Shape s = fuzz::ShapeOf(format, w, h);
    // Frames the engine takes: the records were built to show the render, not the refusals.
    for (int p = 0; p < s.planes; ++p)
      if (frame.m.pitch[p] < s.bytes[p] || !frame.m.plane[p]) return end("stitch render live heap blocks");
    fuzz::FillTiles(frame.m, seed, tile, vertical ? 0 : k * step);
    RSE_AddImage(ctx, &frame.m, vertical ? 0 : k * step, vertical ? k * step : 0);
  }
  NprsEngine* e = ctx->pEngine;
  WaitForDestroyAddImageThread(e);
  if (e->nProjectedCount > 0 && e->pLayout) {
    switch (in.U8() & 3) {
      case 0: Blend(in, e); break;
      case 1: Crop(in, e); break;
      case 2: Project(in, e); break;
      default: Render(in, ctx, e); break;
    }
  }
  return end("stitch render live heap blocks");
}
