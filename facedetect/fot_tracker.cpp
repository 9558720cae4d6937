// Face outline tracker: creation, the per-face step, face-to-context matching and search.
#include <math.h>
#include <stdint.h>

#include "fot_internal.h"
#include "lumi_face_outline.h"
#include "mmem.h"

namespace {

constexpr int32_t kN = FOT_POINTS;
constexpr int32_t kShape = 2 * FOT_POINTS;
// The face-to-context map of one search; faces beyond it get zero points in tracking modes.
constexpr int32_t kMapSize = 32;

// One block of floats is cut into slots of kShape values. Slots 0 to 3 hold the start shapes for
// codes 1 to 4, so code must be checked before this is called.
float* start_shape(FaceOutlineContext* c, int32_t code) { return c->shapes + (code - 1) * kShape; }
float* image_shape(FaceOutlineContext* c) { return c->shapes + 4 * kShape; }
float* working_shape(FaceOutlineContext* c) { return c->shapes + 5 * kShape; }
float* previous_shape(FaceOutlineContext* c) { return c->shapes + 6 * kShape; }
float* mean_copy(FaceOutlineContext* c) { return c->shapes + 7 * kShape; }
float* upright_shape(FaceOutlineContext* c) { return c->shapes + 8 * kShape; }

void zero_shape(float* s) {
  for (int32_t i = 0; i < kShape; ++i) s[i] = 0.0f;
}

// Copies one byte per pixel and uses the size of src, so it fits the face and scratch images,
// which are both created as FOT_FRAME squares of type 0.
void copy_image(PlainImage* dst, const PlainImage* src) {
  MMemCpy(dst->data, src->data, static_cast<size_t>(src->width) * static_cast<size_t>(src->height));
}

// Subset of the 24 points from a 37-point shape.
void subset24(const float* shape37, float* out) { change_pnts(shape37 + 6, out, 34); }

// Turns a yaw estimate into a whole-pixel shift with the opposite sign. Between -12 and 12, and
// for NaN, it is 0. A yaw of -20 gives 8 and 20 gives -8, and from 24 on the limit of 10 holds.
// Callers also use the sign to tell which side is turned away.
int32_t horizontal_shift(float yaw) {
  int32_t s = 0;
  if (yaw < -12.0f)
    s = fot_to_i32((static_cast<double>(yaw) + 12.0) * -0.5 + 4.0);
  else if (yaw > 12.0f)
    s = fot_to_i32((12.0 - static_cast<double>(yaw)) * 0.5 - 4.0);
  return s < -10 ? -10 : (s > 10 ? 10 : s);
}

void write_zero(int32_t* out) {
  for (int32_t i = 0; i < kShape; ++i) out[i] = 0;
}

}  // namespace

extern "C" {

LUMI_API FaceOutlineContext* fot_create_one(MemHandle mem) {
  FaceOutlineContext* c = static_cast<FaceOutlineContext*>(MMemAlloc(mem, sizeof(FaceOutlineContext)));
  if (!c) return nullptr;
  // Clearing first makes every pointer null, so that fot_release_one can tell what was allocated
  // when a later step fails.
  MMemSet(c, 0, sizeof(*c));
  c->frameSize = FOT_FRAME;
  c->stageCount = FOT_STAGES;
  c->featureLength = FOT_FEATURES;
  c->pointCount = FOT_POINTS;
  c->descLength = FOT_DESC;
  c->patchSize = 16;
  c->tracked = 0;
  const FaceOutlineModel* model = fot_active_model();
  bool ok = true;
  // The chain stops at the first failure, because ok is tested before each allocation.
  ok = ok && (c->face = CreateImage(mem, FOT_FRAME, FOT_FRAME, 0)) != nullptr;
  ok = ok && (c->scratch = CreateImage(mem, FOT_FRAME, FOT_FRAME, 0)) != nullptr;
  ok = ok && (c->magnitude = CreateImage(mem, FOT_FRAME, FOT_FRAME, 2)) != nullptr;
  ok = ok && (c->orientation = CreateImage(mem, FOT_FRAME, FOT_FRAME, 2)) != nullptr;
  ok = ok && (c->stages = static_cast<const int16_t**>(MMemAlloc(mem, sizeof(int16_t*) * FOT_STAGES))) != nullptr;
  ok = ok && (c->features = static_cast<int32_t*>(MMemAlloc(mem, FOT_FEATURES * 4))) != nullptr;
  ok = ok && (c->descScratch = static_cast<int32_t*>(MMemAlloc(mem, 512))) != nullptr;
  ok = ok && (c->offsets = static_cast<float*>(MMemAlloc(mem, kN * 8))) != nullptr;
  ok = ok && (c->sums = static_cast<int64_t*>(MMemAlloc(mem, kN * 16))) != nullptr;
  // 80 bytes per point are ten slots of two floats each, enough for the slot helpers above.
  ok = ok && (c->shapes = static_cast<float*>(MMemAlloc(mem, kN * 80))) != nullptr;
  ok = ok && (c->rotation = static_cast<float*>(MMemAlloc(mem, 24))) != nullptr;
  if (!ok) {
    fot_release_one(mem, &c);
    return nullptr;
  }
  // The stage tables are borrowed from the model, as are the weight tables set below. The model
  // must outlive the context, and a later switch of the active model does not change these
  // pointers.
  for (int32_t s = 0; s < FOT_STAGES; ++s) c->stages[s] = model->stages[s];
  MMemSet(c->features, 0, FOT_FEATURES * 4);
  MMemSet(c->descScratch, 0, 512);
  MMemSet(c->offsets, 0, kN * 8);
  MMemSet(c->sums, 0, kN * 16);
  MMemSet(c->shapes, 0, kN * 80);
  MMemSet(c->rotation, 0, 24);
  const float* mean = model->meanShape;
  // Prepares the mean shape in all four orientations. With F as the frame size, the point (10, 30)
  // becomes (30, F - 10) for code 2, (F - 30, 10) for code 3 and (F - 10, F - 30) for code 4.
  // Codes 2 and 3 undo each other, and 4 undoes itself.
  for (int32_t i = 0; i < kN; ++i) {
    const float x = mean[2 * i], y = mean[2 * i + 1];
    const float f = static_cast<float>(FOT_FRAME);
    start_shape(c, 1)[2 * i] = x;
    start_shape(c, 1)[2 * i + 1] = y;
    start_shape(c, 2)[2 * i] = y;
    start_shape(c, 2)[2 * i + 1] = f - x;
    start_shape(c, 3)[2 * i] = f - y;
    start_shape(c, 3)[2 * i + 1] = x;
    start_shape(c, 4)[2 * i] = f - x;
    start_shape(c, 4)[2 * i + 1] = f - y;
    mean_copy(c)[2 * i] = x;
    mean_copy(c)[2 * i + 1] = y;
  }
  c->scoreWeights = model->scoreWeights;
  c->angleTable = fot_angle_table;
  c->cheekWeights = model->cheekWeights;
  return c;
}

// Also cleans up a half-built context from fot_create_one. For stages just the array of pointers
// is freed, as the tables belong to the model. The context goes last because its fields are read
// until then.
LUMI_API void fot_release_one(MemHandle mem, FaceOutlineContext** slot) {
  if (!slot || !*slot) return;
  FaceOutlineContext* c = *slot;
  ReleaseImageChar(mem, &c->face);
  ReleaseImageChar(mem, &c->scratch);
  ReleaseImageChar(mem, &c->magnitude);
  ReleaseImageChar(mem, &c->orientation);
  MMemFree(mem, c->features);
  MMemFree(mem, c->descScratch);
  MMemFree(mem, c->offsets);
  MMemFree(mem, c->sums);
  MMemFree(mem, c->rotation);
  MMemFree(mem, c->stages);
  MMemFree(mem, c->shapes);
  MMemFree(mem, c);
  *slot = nullptr;
}

LUMI_API FaceOutlineTracker* fot_create(MemHandle mem) {
  FaceOutlineTracker* t = static_cast<FaceOutlineTracker*>(MMemAlloc(mem, sizeof(FaceOutlineTracker)));
  if (!t) return nullptr;
  // Both slots are nulled before the first creation, since fot_release looks at both when either
  // one fails.
  t->slot[0] = t->slot[1] = nullptr;
  t->slot[0] = fot_create_one(mem);
  if (t->slot[0]) t->slot[1] = fot_create_one(mem);
  if (!t->slot[0] || !t->slot[1]) {
    fot_release(mem, &t);
    return nullptr;
  }
  return t;
}

LUMI_API void fot_release(MemHandle mem, FaceOutlineTracker** tracker) {
  if (!tracker || !*tracker) return;
  fot_release_one(mem, &(*tracker)->slot[0]);
  fot_release_one(mem, &(*tracker)->slot[1]);
  MMemFree(mem, *tracker);
  *tracker = nullptr;
}

// Decides whether two rectangles show the same face; passing one of the tests is enough, and they
// are tried from close match to full containment.
LUMI_API int32_t is_same_rct(FotRect a, FotRect b) {
  // Zero width stands for no rectangle; map_faces passes such a one for a context that is not
  // tracked.
  if (a.w == 0 || b.w == 0) return 0;
  // 64-bit so that no rectangle overflows the sums.
  const int64_t ax = a.x, ay = a.y, aw = a.w, ah = a.h, bx = b.x, by = b.y, bw = b.w, bh = b.h;
  const int64_t acx = ax + aw / 2, acy = ay + ah / 2, bcx = bx + bw / 2, bcy = by + bh / 2;
  // The centres must be closer than an eighth of all four sides together. Two 80 by 80 rectangles
  // give 40, so an offset of 30 matches, provided the sizes are also within the ratio below.
  const int64_t d = (bw + bh + aw + ah) / 8;
  const int64_t ddx = acx > bcx ? acx - bcx : bcx - acx;
  const int64_t ddy = acy > bcy ? acy - bcy : bcy - acy;
  if (d > ddx && d > ddy && bw + bh != 0) {
    const float ratio = static_cast<float>(aw + ah) / static_cast<float>(bw + bh);
    if (ratio > 0.5f && ratio < 1.5f) return 1;
  }
  // Otherwise a centre strictly inside the middle half of the other rectangle counts. A 40 by 40
  // square at (20, 20) and an 80 by 80 one at (0, 0) fail the ratio with 2 but match here, as 40
  // lies between 30 and 50.
  if (bx + bw / 4 < acx && acx < bx + (3 * bw) / 4 && by + bh / 4 < acy && acy < by + (3 * bh) / 4) return 1;
  if (ax + aw / 4 < bcx && bcx < ax + (3 * aw) / 4 && ay + ah / 4 < bcy && bcy < ay + (3 * ah) / 4) return 1;
  // Last, one rectangle strictly inside the other matches whatever the sizes; a shared edge is not
  // enough.
  if (bx < ax && ax + aw < bx + bw && by < ay && ay + ah < by + bh) return 1;
  if (ax < bx && bx + bw < ax + aw && ay < by && by + bh < ay + ah) return 1;
  return 0;
}

// Gives each face the index of the context that follows it, or -1. Matches with last known shapes
// come first, then new faces get the free contexts, and contexts left over forget their face. At
// most kMapSize entries are written, so a caller with more faces must limit its own reads of map.
LUMI_API int32_t map_faces(const FaceOutlineList* faces, FaceOutlineTracker* tracker, int32_t* map) {
  if (!faces || !tracker || !map) return 0;
  FotRect bound[2];
  bool taken[2] = {false, false};
  for (int32_t k = 0; k < 2; ++k) {
    bound[k] = FotRect{0, 0, 0, 0};
    FaceOutlineContext* c = tracker->slot[k];
    if (c && c->tracked) {
      int32_t r[4];
      if (get_shape_bound(image_shape(c), kN, r) == 0) bound[k] = FotRect{r[0], r[1], r[2], r[3]};
    }
  }
  const int32_t count = faces->count < kMapSize ? faces->count : kMapSize;
  for (int32_t i = 0; i < count; ++i) {
    map[i] = -1;
    const int32_t* q = faces->rects + 4 * i;
    const FotRect face{q[0], q[1], q[2], q[3]};
    for (int32_t k = 0; k < 2; ++k) {
      // The first free matching context takes the face, so none is left taken without one.
      if (!taken[k] && tracker->slot[k] && is_same_rct(bound[k], face)) {
        map[i] = k;
        taken[k] = true;
        break;
      }
    }
  }
  // New faces are served after all matches are made, so an earlier new face cannot take the
  // context that a later face still matches. Clearing tracked makes fot_tracking start from the
  // face rectangle.
  for (int32_t i = 0; i < count; ++i) {
    if (map[i] != -1) continue;
    int32_t k = 0;
    while (k < 2 && (taken[k] || !tracker->slot[k])) ++k;
    if (k == 2) break;
    tracker->slot[k]->tracked = 0;
    zero_shape(image_shape(tracker->slot[k]));
    map[i] = k;
    taken[k] = true;
  }
  // A context without a face in this frame is reset. With an empty list this resets both, which
  // fot_search uses when no face was found.
  for (int32_t k = 0; k < 2; ++k) {
    if (taken[k] || !tracker->slot[k]) continue;
    tracker->slot[k]->tracked = 0;
    zero_shape(image_shape(tracker->slot[k]));
  }
  return 0;
}

// Fits the outline for one face. Mode 1 tracks, mode 2 refines the points already in out, and any
// other mode starts afresh. It returns 2 or 3 for a null context or output, 5 for an unusable
// rectangle or shape, 7 for an unusable image, 8 for a lost face and 0 otherwise. On 2, 3, 5 and 7
// the points in out are left as they were; on 8 they are zeros.
LUMI_API int32_t fot_tracking(void* unused, FaceOutlineContext* ctx, const FaceOutlineImage* image, int32_t left,
                              int32_t top, int32_t width, int32_t height, int32_t code, int32_t mode,
                              int32_t* out) {
  (void)unused;
  if (!ctx) return 2;
  if (!image) return 7;
  if (!out) return 3;
  const int32_t bpp = fot_bytes_per_pixel(image->format);
  if (!bpp) return 7;
  // Unreadable images are refused before any work.
  if (!image->plane0 || image->width < 3 || image->height < 3 ||
      static_cast<int64_t>(image->pitch) < static_cast<int64_t>(image->width) * bpp)
    return 7;

  FaceOutlineContext* c = ctx;
  const float F = static_cast<float>(FOT_FRAME);
  float* work = working_shape(c);
  float* up = upright_shape(c);
  float* img = image_shape(c);
  float* rot = c->rotation;
  int32_t rx = left, ry = top, rw = width, rh = height;

  // 2-3: mode and code.
  if (mode == 2) {
    // The orientation code is ignored here, because the roll is measured from the caller's points
    // instead.
    code = 1;
  } else {
    if (code < 1 || code > 4) code = 1;
    if (mode != 1) {
      c->tracked = 0;
      c->roll = 0.0f;
      mode = 0;
    } else if (!c->tracked) {
      c->roll = 0.0f;
    }
  }

  // 4: tracking starts from the previous shape.
  if (mode == 1 && c->tracked) {
    // The working shape and crop left by the previous step give the new search square, replacing
    // the caller's rectangle. They are a pair in frame units: an r[0] of half of FOT_FRAME with a
    // crop side of 300 lies 150 pixels right of crop[0]. Nothing may change either one between two
    // tracking steps.
    int32_t r[4] = {rx, ry, rw, rh};
    get_rect(work, start_shape(c, code), kN, FOT_FRAME, FOT_FRAME, r);
    const int64_t side = c->crop[2];
    rx = static_cast<int32_t>(c->crop[0] + static_cast<int64_t>(r[0]) * side / FOT_FRAME);
    ry = static_cast<int32_t>(c->crop[1] + static_cast<int64_t>(r[1]) * side / FOT_FRAME);
    rw = rh = static_cast<int32_t>(static_cast<int64_t>(r[2]) * side / FOT_FRAME);
  }

  // 5: refinement starts from the caller's points.
  if (mode == 2) {
    bool any = false;
    // A shape of all zeros, as written for a face without a context or a lost one, is no starting
    // point.
    for (int32_t i = 0; i < kShape; ++i) any = any || out[i] != 0;
    if (!any) return 5;
    // Set early so that the refinement also takes the tracked branches below: yaw shift, turning
    // by the roll and gradient clearing.
    c->tracked = 1;
    for (int32_t i = 0; i < kShape; ++i) img[i] = work[i] = static_cast<float>(out[i]);
    get_rotagl(work, kN, &c->roll);
    get_rotamat(-c->roll, FOT_FRAME, FOT_FRAME, rot);
    int32_t r[4] = {rx, ry, rw, rh};
    get_rect(work, start_shape(c, 1), kN, FOT_FRAME, FOT_FRAME, r);
    // A side of 0 would be a divisor in the loop below.
    if (r[2] == 0 || r[3] == 0) {
      c->tracked = 0;  // no shape to carry into the next frame
      return 5;
    }
    rx = r[0];
    ry = r[1];
    rw = r[2];
    rh = r[3];
    for (int32_t i = 0; i < kN; ++i) {
      // Moves image points into the frame: a point at rx maps to 0 and one at rx + rw to
      // FOT_FRAME. The upright copy is needed for the yaw estimate.
      work[2 * i] = static_cast<float>((static_cast<int64_t>(out[2 * i]) - rx) * FOT_FRAME / rw);
      work[2 * i + 1] = static_cast<float>((static_cast<int64_t>(out[2 * i + 1]) - ry) * FOT_FRAME / rh);
    }
    affine_shape(up, work, kN, rot);
  }
  if (rw < 2 || rh < 2) {
    // A tracked shape that shrank to nothing has lost its face.
    if (mode == 1 && c->tracked) {
      write_zero(out);
      zero_shape(up);
      c->tracked = 0;
      return 8;
    }
    return 5;
  }

  // 6-7: start shape and the shift toward the nose of a turned face.
  get_rotamat(c->roll, FOT_FRAME, FOT_FRAME, rot);
  init_points(work, mean_copy(c), kN);
  int32_t s = 0;
  if (c->tracked) {
    if (mode == 1) {
      int32_t mask[FOT_POINTS];
      // Points 0 to 2 are left out of the alignment; they are not regressed either but predicted
      // from the others in steps 15-16.
      for (int32_t i = 0; i < kN; ++i) mask[i] = i < 3 ? 0 : 1;
      affine_pnts_xy(work, up, kN, mask);
    }
    float sub[48];
    subset24(up, sub);
    // This reads the upright shape of the previous step, or of step 5, so it has to run before up
    // is overwritten further down.
    s = horizontal_shift(predict_yaw(sub, 24));
    for (int32_t i = 0; i < kN; ++i) work[2 * i] += static_cast<float>(s);
  }

  // 8-12: the face frame and its gradients.
  int32_t valid[4];
  float scale = 0.0f;
  if (norm_face(c->face, image, rx, ry, rw, rh, FOT_FRAME, c->crop, &scale, c->tracked, code, valid) != 0) return 7;
  // The negated test also stops a NaN scale before it can reach the point conversions.
  if (!(scale > 0.0f)) return 5;
  // Mode 3 leaves its result in the second image, so the face is smoothed and scratch is just the
  // intermediate.
  if (mode == 1) smooth_img(c->scratch, c->face, 3);
  if (code != 1) {
    rota_img(c->scratch, c->face, code);
    copy_image(c->face, c->scratch);
  }
  // The turn by the roll needs a separate source image, so the face is first copied to scratch.
  // All changes to the face must be finished before cal_gradient, as the stages read the gradients
  // alone.
  if (c->tracked) {
    copy_image(c->scratch, c->face);
    affine_image(c->face, c->scratch, rot);
  }
  cal_gradient(c->face, c->magnitude, c->orientation, c->angleTable);

  // 13: strong gradients below the chin and beside the turned-away cheek are not the face's.
  if (c->tracked) {
    // The row lies four parts at point 1 and one part at point 29: heights of 100 and 75 give 95.
    // If it falls outside the frame, smooth_grad_y refuses it and nothing is cleared.
    smooth_grad_y(c->magnitude, fot_to_i32((4.0f * up[3] + up[59]) / 5.0f));
    if (s > 0) smooth_grad_x(c->magnitude, 0, fot_to_i32(up[38] - 5.0f));
    if (s < 0) smooth_grad_x(c->magnitude, fot_to_i32(up[40] + 5.0f), FOT_FRAME - 1);
  }

  // 14: regression stages.
  for (int32_t st = 0; st < FOT_STAGES; ++st) {
    extract_sifts(work + 6, FOT_REGRESSED, c->magnitude, c->orientation, c->features, c->descScratch);
    // Regression results are stored from index 6 on, so the first three points get an offset of 0
    // and stay where they are.
    for (int32_t i = 0; i < 2 * kN; ++i) c->sums[i] = 0;
    cal_offsets(c->stages[st], c->features, c->sums + 6, FOT_REGRESSED);
    // The sums are fixed point with 27 fraction bits: 268435456 becomes an offset of 2.0 frame
    // pixels.
    for (int32_t i = 0; i < 2 * kN; ++i)
      c->offsets[i] = static_cast<float>(static_cast<double>(c->sums[i]) * (1.0 / 134217728.0));
    update_points(work, c->offsets, kN);
  }

  // 15-16: cheek points from the similarity-aligned shape.
  float sim[4];
  float ones[FOT_POINTS];
  int32_t mask1[FOT_POINTS];
  for (int32_t i = 0; i < kN; ++i) {
    ones[i] = 1.0f;
    mask1[i] = 1;
  }
  GetAffine4Param_fot(start_shape(c, 1), work, ones, mask1, sim, 3, 36);
  const float m4[6] = {sim[0], -sim[1], sim[2], sim[1], sim[0], sim[3]};
  affine_shape(up, work, kN, m4);
  // r is the squared scale of the similarity and the divisor of its inverse. The negated test
  // treats NaN as degenerate too; the cheek points then keep their start position.
  const double r = static_cast<double>(sim[0]) * sim[0] + static_cast<double>(sim[1]) * sim[1];
  const bool degenerate = !(r >= 1e-12);
  if (!degenerate) {
    float sub[48];
    subset24(up, sub);
    predict_cheek(sub, up, 24, 3, c->cheekWeights);
    // Inverts the similarity to bring just the three predicted points back. For sim = (2, 0, 10,
    // 4), x = 3 was aligned to 16, and the inverse gives 0.5 * 16 - 5 = 3.
    const float a = static_cast<float>(sim[0] / r), b = static_cast<float>(sim[1] / r);
    const float tx = sim[2], ty = sim[3];
    const float inv[6] = {a, b, -(a * tx + b * ty), -b, a, (b * tx - a * ty)};
    affine_shape(work, up, 3, inv);
  }
  // Without a yaw shift, points 0 and 2 are each moved 4 frame pixels along x, in opposite
  // directions.
  if (s == 0) {
    work[0] += 4.0f;
    work[4] -= 4.0f;
  }

  // 17-19: score.
  if (mode == 1 || mode == 2) {
    init_points(up, work, kN);
    float sub[48];
    subset24(work, sub);
    extract_sifts(sub, 24, c->magnitude, c->orientation, c->features, c->descScratch);
    get_socre(c->features, c->scoreWeights, 24 * 128, &c->score);
  }
  // 0.2 is below the limit of 0.4 at the output, so tracking drops the face. It is set after
  // get_socre, which would otherwise replace it.
  if (degenerate) c->score = 0.2f;
  // The lip order holds in the upright frame; checked there, before the shape is turned back
  // into the rolled crop (where a face near upside down would have its lower lip collapsed).
  check_mouth_pnt(work, kN);
  if (c->tracked) {
    affine_shape(work, work, kN, rot);
    // The last image shape is saved before norm_points overwrites it, for the averaging in mode 1.
    init_points(previous_shape(c), img, kN);
  }
  for (int32_t i = 0; i < kN; ++i) {
    const float x = work[2 * i], y = work[2 * i + 1];
    // Written as a negation so that NaN coordinates also lower the score; points exactly on the
    // frame edge pass.
    if (!(x >= 0.0f && x <= F && y >= 0.0f && y <= F)) c->score = 0.2f;
  }

  // 20-22: back into the image.
  if (code != 1) rota_shape(work, work, kN, FOT_FRAME, FOT_FRAME, code);
  norm_points(work, img, kN, c->crop[0], c->crop[1], scale);
  if (c->tracked) {
    if (mode == 1) {
      // The last argument is 1.5 percent of the crop side: 6 for a side of 400. The averaged
      // points are then converted back, so the next step continues from the same shape that is
      // output.
      avg2pnts(previous_shape(c), img, kN, img, static_cast<float>((3 * static_cast<int64_t>(c->crop[2])) / 200),
               code);
      norm_pointsback(img, work, kN, c->crop[0], c->crop[1], scale);
    }
    float back[6];
    get_rotamat(-c->roll, FOT_FRAME, FOT_FRAME, back);
    affine_shape(up, work, kN, back);
  }

  // 23-24: upright shape and roll for the next step.
  if (code != 1) {
    // Code 4 is its own inverse, while 2 and 3 are undone by each other.
    const int32_t undo = code == 4 ? 4 : (code == 2 ? 3 : 2);
    rota_shape(work, work, kN, FOT_FRAME, FOT_FRAME, undo);
    float back[6];
    get_rotamat(-c->roll, FOT_FRAME, FOT_FRAME, back);
    affine_shape(up, work, kN, back);
  }
  float angle = 0.0f;
  get_rotagl(work, kN, &angle);
  // The roll follows after a change of more than about 5 degrees, in radians. From 0.10, an angle
  // of 0.15 keeps the old roll and 0.20 replaces it, so small jitter does not turn the frame.
  if (fabs(static_cast<double>(angle) - static_cast<double>(c->roll)) > 0.08726) c->roll = angle;
  get_rotamat(c->roll, FOT_FRAME, FOT_FRAME, rot);
  // The working shape goes back to the orientation of code, since the next step compares it with
  // the start shape of that code in get_rect.
  if (code != 1) rota_shape(work, work, kN, FOT_FRAME, FOT_FRAME, code);

  // 25: a face partly outside the image or too small is not trusted.
  int32_t bound[4] = {0, 0, 0, 0};
  get_shape_bound(img, kN, bound);
  if (c->tracked) {
    const int64_t bw = bound[2], bh = bound[3];
    // Allows up to a quarter of the box outside each edge: a box 100 wide may start at -25. Both
    // sides must be at least 30 pixels, which a bound left at zero also fails.
    if (bound[0] < -(bw / 4) || bound[1] < -(bh / 4) || bound[0] + (3 * bw) / 4 > image->width ||
        bound[1] + (3 * bh) / 4 > image->height || bw <= 29 || bh <= 29)
      c->score = 0.2f;
  }

  // 26: output.
  int32_t result = 0;
  if (mode == 1) {
    // Just mode 1 drops points for a low score. The zeroed output and the cleared flag make the
    // next call start from the face rectangle.
    if (static_cast<double>(c->score) > 0.4) {
      for (int32_t i = 0; i < kShape; ++i) out[i] = fot_floor_i32(img[i]);
      c->tracked = 1;
    } else {
      write_zero(out);
      zero_shape(up);
      c->tracked = 0;
      result = 8;
    }
  } else {
    // The other modes output their points whatever the score. Flooring keeps the rounding even
    // across zero: -0.5 becomes -1 before bound_output limits it to the image.
    for (int32_t i = 0; i < kShape; ++i) out[i] = fot_floor_i32(img[i]);
  }
  bound_output(out, kN, 0, 0, image->width - 1, image->height - 1);
  return result;
}

// Runs fot_tracking for each face and returns 0 throughout, dropping the per-face results. A
// tracking caller recognises a lost or unserved face by its zero points.
LUMI_API int32_t fot_search(void* unused0, FaceOutlineTracker* tracker, const FaceOutlineImage* image,
                            const FaceOutlineList* faces, int32_t mode, FaceOutlinePoints* out, void* unused1) {
  (void)unused1;
  if (!faces || !tracker) return 0;
  const bool tracking = mode != 0 && mode != 2;
  if (faces->count < 1) {
    if (tracking) {
      int32_t map[1];
      FaceOutlineList none = {faces->rects, 0, faces->orientation};
      map_faces(&none, tracker, map);
    }
    return 0;
  }
  if (!out || !faces->rects) return 0;
  if (!tracking) {
    // These modes share the first context, since each call sets its state anew. In mode 2 out must
    // already hold the starting points of each face.
    for (int32_t i = 0; i < faces->count; ++i) {
      const int32_t* q = faces->rects + 4 * i;
      const int32_t code = faces->orientation ? faces->orientation[i] : 1;
      fot_tracking(unused0, tracker->slot[0], image, q[0], q[1], q[2], q[3], code, mode, out[i].pts);
    }
    return 0;
  }
  int32_t map[kMapSize];
  map_faces(faces, tracker, map);
  for (int32_t i = 0; i < faces->count; ++i) {
    // Faces past the map have no entry and are treated like those without a context. With two
    // contexts, at most two faces per call get points.
    const int32_t k = i < kMapSize ? map[i] : -1;
    if (k < 0) {
      write_zero(out[i].pts);
      continue;
    }
    const int32_t* q = faces->rects + 4 * i;
    const int32_t code = faces->orientation ? faces->orientation[i] : 1;
    fot_tracking(unused0, tracker->slot[k], image, q[0], q[1], q[2], q[3], code, mode, out[i].pts);
  }
  return 0;
}

}  // extern "C"
