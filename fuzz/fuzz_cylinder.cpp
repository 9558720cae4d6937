// Cylinder tables and projection: tables of any type, frame size, angles and rectangles
// (built alone or in strips on an engine), then applied to a frame of any format and size
// (planes in exact-size blocks) through the dispatcher or the projection calls directly,
// with any source window, region, rotation, crop mode and focal length. A refused start
// leaves nothing allocated; everything else is back after the release.
#include "fuzz_input.h"
#include "lumi_imagematrix.h"
#include "lumi_imagematrix_cylinder.h"
#include "lumi_tasks.h"

namespace {

const uint32_t kFormats[] = {0x802, 0x801, 0x802, 0x701, 0x701, 0x601, 0x501, 0x803};
// Repeated entries weight the draw: types 1 and 3 each take two places of eight.
const int32_t kTypes[] = {1, 1, 3, 3, 2, 0, 4, -1};

// Created on the first call and kept for later runs, so its threads are not started again for each
// input.
TaskEngine* Engine() {
  static TaskEngine* e = mcvParallelInit(nullptr, 2);
  return e;
}

// Three draws in four give 20.0 to 160.0 degrees in steps of 0.1; the rest take an edge value such
// as zero, a negative, 180 or a number close to zero.
double Angle(fuzz::Input& in) {
  if (in.U8() & 3) return 20.0 + in.Range(0, 1400) / 10.0;
  static const double kOdd[] = {0.0, -1.0, 180.0, 179.9999, 1e-3, 1e-9, 1e-11, 1e-300, 1e300, 0.05, 0.001};
  return in.Pick(kOdd);
}

// Either pointer may still be null, because a call failed, made no image or was given no mask
// slot.
void Release(ImageMatrix** dst, ImageMatrix** mask) {
  if (*dst) NLS_MPL_ReleaseMatrix(dst, nullptr);
  if (*mask) NLS_MPL_ReleaseMatrix(mask, nullptr);
}

}  // namespace

LUMI_FUZZ_SMALL_PLANES()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The engine has to exist before the heap count is taken; otherwise the blocks of its first
  // creation would show up as a leak of this run.
  TaskEngine* engine = Engine();
  const fuzz::HeapBalance heap;
  const int32_t W = (in.U8() & 3) ? in.Range(2, 96) : in.Int(0, 200);
  const int32_t H = (in.U8() & 3) ? in.Range(2, 72) : in.Int(0, 200);
  const double hf = Angle(in), vf = Angle(in);
  const int32_t type = in.Pick(kTypes);
  ImageRect hr{0, 0, W, H}, vr{0, 0, W, H};
  if (in.U8() & 1) {
    // Carries only a size, with no planes, for picking rectangles against the frame. A null pick
    // leaves the rectangle at the full frame.
    ImageMatrix shape{};
    shape.width = W, shape.height = H;
    ImageRect tmp;
    const ImageRect* p = fuzz::PickRect(in, shape, &tmp);
    if (p) hr = *p;
    p = fuzz::PickRect(in, shape, &tmp);
    if (p) vr = *p;
  }
  // Tables up to a few megabytes.
  for (const ImageRect& r : {hr, vr}) {
    // Worked out in double because the sides and area of an extreme rectangle overflow integers. A
    // rectangle inverted on one side gives a negative area, passes the limit and goes on to the
    // call.
    const double n = (double{1.0} * r.right - r.left) * (double{1.0} * r.bottom - r.top);
    if (n > (1 << 18)) return 0;
  }
  if (int64_t{W} * H > (1 << 18)) return 0;
  const bool multi = in.Bit();
  TaskEngine* e = in.Bit() ? engine : nullptr;
  if (fuzz::Printing())
    std::fprintf(stderr, "tables: %d x %d fov %g %g type %d multi %d engine %d\n", W, H, hf, vf, type, multi, !!e);
  fuzz::Print("horzRect", &hr);
  fuzz::Print("vertRect", &vr);
  MPLTransform t;
  std::memset(&t, 0, sizeof t);
  const int init = multi ? MPL_InitialTransform_Multi(&t, W, H, hf, vf, type, 0, &hr, &vr, 0, nullptr, e)
                         : NLS_MPL_InitialTransform(&t, W, H, hf, vf, type, 0, &hr, &vr, 0, nullptr);
  fuzz::ExpectCode("InitialTransform status", init, {0, 2, 3});
  // No release follows a refusal, so anything the failed call kept shows up in this check.
  if (init != 0) {
    heap.Check("refused InitialTransform live heap blocks");
    return 0;
  }
  const int op = in.Range(0, 5);
  fuzz::Image src;
  const bool sameSize = (in.U8() & 3) != 0;
  if (!src.Build(in, in.Pick(kFormats), sameSize ? W : in.Int(0, 120), sameSize ? H : in.Int(0, 100))) {
    // From here on t holds its tables, so every early exit has to release it before the heap
    // check.
    NLS_MPL_ReleaseTransform(&t);
    heap.Check("transform live heap blocks");
    return 0;
  }
  fuzz::FillTiles(src.m, in.U8(), 1 + (in.U8() & 7));
  fuzz::Print("src", src.m);
  // The projections take the source's pitches as they are: sources here hold their rows.
  const fuzz::Shape shape = fuzz::ShapeOf(src.m.format, src.m.width, src.m.height);
  for (int k = 0; k < shape.planes; ++k)
    if (src.m.pitch[k] < shape.bytes[k]) {
      NLS_MPL_ReleaseTransform(&t);
      heap.Check("transform live heap blocks");
      return 0;
    }
  ImageRect r1, r2, valid;
  const ImageRect* sr = (in.U8() & 3) ? nullptr : fuzz::PickRect(in, src.m, &r1);
  const ImageRect* region = (in.U8() & 1) ? nullptr : fuzz::PickRect(in, src.m, &r2);
  // The identity matrix. One run in four shifts each element by up to 1 either way, which
  // generally leaves no true rotation; the other runs pass null instead.
  double rot[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const bool rotated = (in.U8() & 3) == 0;
  if (rotated)
    for (double& v : rot) v += in.Float(-1.0f, 1.0f);
  const int32_t crop = in.Bit();
  ImageMatrix* dst = nullptr;
  ImageMatrix* mask = nullptr;
  ImageMatrix** maskOut = in.Bit() ? &mask : nullptr;
  // Mostly 30 to 430; otherwise anything from -10 to a million, so zero and negative lengths can
  // occur.
  const double focal = (in.U8() & 3) ? 30.0 + in.Range(0, 400) : in.Float(-10.0f, 1e6f);
  const bool tables = in.Bit();
  // Borrowed from t and valid only until its release. Without tables the direct calls get null
  // pointers but still the table's rectangle.
  const uint32_t* ct = tables ? t.horzCoordTable : nullptr;
  const uint32_t* wt = tables ? t.horzWeightTable : nullptr;
  int rc = 0;
  // Case 0 goes through the dispatcher, 1 to 4 call a projection directly, and the default only
  // computes a result window and a coordinate, making no image.
  switch (op) {
    case 0:
      rc = NLS_MPL_Transform(&t, &src.m, sr, region, in.Range(0, 2), rotated ? rot : nullptr, crop, nullptr, e,
                             &dst, maskOut, &valid);
      break;
    case 1:
      rc = MPL_CyldHorzGray(ct, wt, &t.horzRect, W, H, focal, &src.m, sr, region, rotated ? rot : nullptr, crop,
                            nullptr, e, &dst, maskOut, &valid);
      break;
    case 2:
      rc = NLS_MPL_CyldHorzNVnn(ct, wt, &t.horzRect, W, H, focal, &src.m, sr, region, rotated ? rot : nullptr, crop,
                                nullptr, e, &dst, maskOut, &valid);
      break;
    case 3:
      rc = NLS_MPL_CyldVertNVnn(tables ? t.vertCoordTable : nullptr, tables ? t.vertWeightTable : nullptr,
                                &t.vertRect, W, H, focal, &src.m, sr, region, rotated ? rot : nullptr, crop, nullptr,
                                e, &dst, maskOut, &valid);
      break;
    // For other types nothing is called: rc stays 0 and dst null, which the status check and the
    // release both accept.
    case 4:
      // Scaled tables (type 3) cover the whole frame; the plain ones only their rectangle.
      if (t.type == 3) rc = MPL_CyldHorzNVnn_All(ct, wt, &t.horzRect, W, H, focal, &src.m, nullptr, e, &dst);
      break;
    default: {
      ImageRect win;
      float sx = 0, sy = 0, pt[2];
      rc = MPL_CalcResult(&t, static_cast<float>(focal), &win, &sx, &sy);
      MPL_CalcCyldCoord(W, H, focal, in.Bit(), in.Int(-200, 200), in.Int(-200, 200), pt);
      break;
    }
  }
  fuzz::ExpectCode("projection status", rc, {0, 2, 3, 4});
  // The images and then the tables must be given back before the final count, whatever status the
  // projection returned.
  Release(&dst, &mask);
  fuzz::ExpectCode("ReleaseTransform status", NLS_MPL_ReleaseTransform(&t), {0, 3});
  heap.Check("cylinder live heap blocks");
  return 0;
}
