// Engine context and the four parameter records of one sweep: creation, re-initialisation
// and release.
#include <cmath>
#include <cstdint>

#include "host_frames.h"
#include "lumi_imagematrix.h"
#include "lumi_sweep.h"

namespace {

constexpr int32_t kMinTrackSide = 8;  // the tracker needs an 8 x 4 cell grid at least
constexpr double kPi = 3.14159265358979323846;

// True for either one-sided bit, and also when both are set. SetStartOffsets is stricter: it wants
// exactly one of them.
bool OneSided(uint32_t flags) { return (flags & (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B)) != 0; }

// x converted by truncation, then rounded down to even.
int32_t EvenTrunc(double x) { return (static_cast<int32_t>(x) / 2) * 2; }

// A value that truncates to an i32 (false for NaN, infinities and anything beyond).
bool FitsInt32(double x) { return x > -2147483649.0 && x < 2147483648.0; }

// Works out where the sweep starts, as an offset from the middle of the preview, and the matching
// direction. It reads previewImage and displayScale, so NLS_InitCropGeometry has to have filled
// them first. NLS_ReInitialEngine calls it again once the flags have changed.
void SetStartOffsets(SweepEngine* e) {
  const uint32_t side = e->flags & (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B);
  e->startOffsetX = 0.0f;
  e->startOffsetY = 0.0f;
  e->direction = -1;
  // With no side bit, or with both, there is no one end to start from: the offsets stay zero and
  // the direction stays -1.
  if (side == 0 || side == (NLS_FLAG_ONE_SIDED_A | NLS_FLAG_ONE_SIDED_B)) return;
  // Half the room the preview has beyond the scaled track frame. A preview 1000 wide with a track
  // 160 wide at scale 2 gives (1000 - 320) / 2 = 340.
  const float cx = (static_cast<float>(e->previewImage.width) -
                    static_cast<float>(e->trackWidth) * e->displayScale) / 2.0f;
  const float cy = (static_cast<float>(e->previewImage.height) -
                    static_cast<float>(e->trackHeight) * e->displayScale) / 2.0f;
  const bool b = side == NLS_FLAG_ONE_SIDED_B;
  // Orientation 2 sweeps along x, otherwise along y. The sign flips between the axes: with cx =
  // 340, side B starts at x = -340 and side A at +340, while along y side B starts at +cy and side
  // A at -cy. The slots of NLS_AllocUnitBuffersOneSided run away from the same ends.
  if (e->orientation == 2) e->startOffsetX = b ? -cx : cx;
  else e->startOffsetY = b ? cy : -cy;
  // The numbering is the one NLS_ReInitialEngine takes: its direction 0 clears side A and leaves
  // B, which is direction 0 here too.
  e->direction = b ? 0 : 1;
}

// Lengths of the crop geometry: display scale s, display frame length fw, preview length pl
// and panorama length len along the sweep. False for sizes that cannot be laid out.
bool CropLengths(int32_t trackWidth, int32_t trackHeight, int32_t panoramaLength, int32_t displaySize, int32_t axis,
                 float* outScale, int32_t* outFrame, int32_t* outPreview, int32_t* outLength) {
  // Example: track 320 x 240, panorama 1602, display 360, axis 0. The scale is 360 / 240 = 1.5 and
  // the frame length 480. The margin is (2403 - 480) / 2 + 0.5 = 962, so the preview is 480 + 4 *
  // 481 = 2404 long. Back at track scale that is 1602.67 + 0.5, cut to 1603 and then to the even
  // 1602.
  if (trackWidth <= 0 || trackHeight <= 0 || displaySize <= 0 || panoramaLength < 0 || (axis != 0 && axis != 2))
    return false;
  const bool horizontal = axis == 0;
  const float d = static_cast<float>(displaySize);
  // The track side across the sweep is stretched to fill the display size. The side along the
  // sweep follows with the same factor, so the picture keeps its proportions.
  const float s = d / static_cast<float>(horizontal ? trackHeight : trackWidth);
  const float side = static_cast<float>(horizontal ? trackWidth : trackHeight);
  // A display size far beyond the track size gives lengths that leave 32 bits: refused.
  const double fwRaw = static_cast<double>(side * s) + 0.5;
  // Converting a double outside the int32 range is undefined in C++, so each raw length is tested
  // before its cast. The test also turns away NaN, for which both comparisons are false.
  if (!FitsInt32(fwRaw)) return false;
  const int32_t fw = EvenTrunc(fwRaw);
  const double mRaw =
      static_cast<double>((static_cast<float>(panoramaLength) * s - static_cast<float>(fw)) / 2.0f) + 0.5;
  if (!FitsInt32(mRaw)) return false;
  const int32_t m = static_cast<int32_t>(mRaw);
  // The margin on either side is 2 * (m / 2), an even number, so the frame sits centred and the
  // preview length is even like fw. A panorama shorter than the frame makes m negative and the
  // preview shorter than fw. The sum is taken in 64 bits because 4 * (m / 2) can leave 32.
  const int64_t plWide = int64_t{fw} + 4 * int64_t{m / 2};
  if (plWide <= 0 || plWide > INT32_MAX) return false;
  const int32_t pl = static_cast<int32_t>(plWide);
  const double lenRaw = static_cast<double>(static_cast<float>(pl) / s) + 0.5;
  if (!FitsInt32(lenRaw)) return false;
  const int32_t len = EvenTrunc(lenRaw);
  // The outputs are written after this last check, so a refused geometry leaves the caller's
  // values as they were.
  if (len <= 0) return false;
  *outScale = s;
  *outFrame = fw;
  *outPreview = pl;
  *outLength = len;
  return true;
}

// Full-frame to track scale and the result length at track scale (0 when it has none).
float FullScale(const SweepInitParam* copy) {
  // Divides by both track sides, so callers check them first. The smaller ratio wins: a 1920 x
  // 1080 frame with a 316 x 180 track has ratios of about 6.08 and 6, and gives 6.
  const float sx = static_cast<float>(copy->frameWidth) / static_cast<float>(copy->trackWidth);
  const float sy = static_cast<float>(copy->frameHeight) / static_cast<float>(copy->trackHeight);
  return sx > sy ? sy : sx;
}
int32_t TrackScaleLength(const SweepInitParam* copy, float fullScale) {
  // A result length of 5008 at scale 6 is 834.67, rounded to 835 and cut to the even 834. The
  // upper bound keeps the rounded value inside an int32. CropLengths accepts the 0 returned for an
  // unusable length and lays out a very short preview for it.
  const float lenF = static_cast<float>(copy->resultLength) / fullScale;
  if (std::isfinite(lenF) && lenF > 0.0f && lenF < 2.0e9f) return static_cast<int32_t>(std::lrint(lenF)) & ~1;
  return 0;
}

// Bytes of the block an image of the format and size is laid out in (0 for a format that is
// not laid out; -1 beyond 31 bits).
int64_t ImageBytes(uint32_t format, int32_t width, int32_t height) {
  // Lays out a throwaway matrix with no pixel block and no manager, just to ask for its size. The
  // width is passed as the line length too, as NLS_InitCropGeometry does, so that the planned size
  // matches the real one.
  ImageMatrix m{};
  if (NLS_MPL_InitializeMatrix(&m, format, width, height, width, nullptr, 0, 0, nullptr) != RES_OK) return 0;
  int32_t size = 0;
  // The matrix starts zeroed, so finding the asked format in it means the layout was recorded and
  // the size is what failed.
  if (NLS_MPL_GetPixelBufferSize(&m, &size) != RES_OK) return m.format == format ? -1 : 0;
  return size;
}

// Frees the block with its manager: the manager first, so a leak report names the owner.
void DropManager(MemHandle mem) {
  // A null handle means the allocations came from the heap, and there is no manager to destroy.
  if (mem) MMemMgrDestroy(mem);
}

}  // namespace

// Runs the same geometry as NLS_InitialEngine without allocating anything, so that NLS_Init can
// hold a heap-mode start against its ceiling beforehand. The checks, the axis choice and the image
// list have to stay in step with NLS_InitialEngine and NLS_InitCropGeometry, or the plan no longer
// describes what gets allocated.
int64_t NLS_PlanEngineImageBytes(const SweepInitParam* copy) {
  if (!copy || copy->trackWidth < kMinTrackSide || copy->trackHeight < kMinTrackSide || copy->frameWidth <= 0 ||
      copy->frameHeight <= 0)
    return -1;
  int32_t axis;
  if (copy->rotation == 90 || copy->rotation == 270) axis = 2;
  else if (copy->rotation == 0 || copy->rotation == 180) axis = 0;
  else return -1;
  float s = 0.0f;
  int32_t fw = 0, pl = 0, len = 0;
  // FullScale divides by the track sides, which the check at the top has already held to at least
  // kMinTrackSide. The display size is checked inside CropLengths.
  if (!CropLengths(copy->trackWidth, copy->trackHeight, TrackScaleLength(copy, FullScale(copy)), copy->displaySize,
                   axis, &s, &fw, &pl, &len))
    return -1;
  const int32_t d = copy->displaySize;
  // The panorama record is only a size; the three canvases and the display frame get blocks.
  const int64_t canvas = axis == 0 ? ImageBytes(copy->previewFormat, pl, d) : ImageBytes(copy->previewFormat, d, pl);
  const int64_t frame = axis == 0 ? ImageBytes(copy->previewFormat, fw, d) : ImageBytes(copy->previewFormat, d, fw);
  if (canvas < 0 || frame < 0) return -1;
  // Each size is below 2^31, so the sum cannot overflow 64 bits.
  return 3 * canvas + frame;
}

extern "C" {

// Lays out the engine's images along one axis: 0 for a sweep along x, 2 for one along y. A failure
// returns at once and keeps the images made so far. They belong to the engine, and the caller
// gives them back through NLS_ReleaseEngine.
LUMI_API int32_t NLS_InitCropGeometry(ImageMatrix* panoramaSize, uint32_t frameFormat, ImageMatrix* displayFrame,
                                      ImageMatrix* previewCanvas, ImageMatrix* previewCanvasCopy,
                                      ImageMatrix* previewImage, uint32_t previewFormat, int32_t trackWidth,
                                      int32_t trackHeight, int32_t panoramaLength, int32_t displaySize,
                                      int32_t axis, const uint8_t* fill, float* outDisplayScale, MemHandle mem) {
  if (!panoramaSize || !displayFrame || !previewCanvas || !previewCanvasCopy || !previewImage || !outDisplayScale)
    return RES_INVALID_ARG;
  const bool horizontal = axis == 0;
  float s = 0.0f;
  int32_t fw = 0, pl = 0, len = 0;
  if (!CropLengths(trackWidth, trackHeight, panoramaLength, displaySize, axis, &s, &fw, &pl, &len))
    return RES_INVALID_ARG;
  *outDisplayScale = s;
  int rc;
  if (horizontal) {
    // The panorama is laid out at track scale and gets no pixels, while the images below are at
    // display scale and take their blocks from mem.
    rc = NLS_MPL_InitializeMatrix(panoramaSize, frameFormat, len, trackHeight, len, nullptr, 0, 0, mem);
    if (rc) return rc;
    ImageMatrix* previews[3] = {previewCanvas, previewCanvasCopy, previewImage};
    for (ImageMatrix* p : previews) {
      rc = NLS_MPL_InitializeMatrix(p, previewFormat, pl, displaySize, pl, fill, 1, 1, mem);
      if (rc) return rc;
    }
    // The display frame is one frame long rather than one preview long, and it is given no fill
    // colour.
    return NLS_MPL_InitializeMatrix(displayFrame, previewFormat, fw, displaySize, fw, nullptr, 1, 1, mem);
  }
  rc = NLS_MPL_InitializeMatrix(panoramaSize, frameFormat, trackWidth, len, trackWidth, nullptr, 0, 0, mem);
  if (rc) return rc;
  ImageMatrix* previews[3] = {previewCanvas, previewCanvasCopy, previewImage};
  for (ImageMatrix* p : previews) {
    rc = NLS_MPL_InitializeMatrix(p, previewFormat, displaySize, pl, displaySize, fill, 1, 1, mem);
    if (rc) return rc;
  }
  return NLS_MPL_InitializeMatrix(displayFrame, previewFormat, displaySize, fw, displaySize, nullptr, 1, 1, mem);
}

// Expects a zeroed engine: the release code decides by plane[0] which images exist, and it also
// runs after a failure in here. The four parameter records are not made here but by
// NPLS_InitialModule, which needs the orientation, flags and display scale set here.
LUMI_API int32_t NLS_InitialEngine(SweepEngine* engine, const SweepInitParam* copy, MemHandle mem) {
  if (!engine || !copy) return RES_INVALID_ARG;
  // Orientation 3 means a sweep along y and 2 one along x. The slot tables, the start offsets and
  // the crop axis all branch on these two values.
  if (copy->rotation == 90 || copy->rotation == 270) engine->orientation = 3;
  else if (copy->rotation == 0 || copy->rotation == 180) engine->orientation = 2;
  else return RES_INVALID_ARG;
  engine->flags = static_cast<uint32_t>(copy->mode);
  engine->memHandle = mem;
  engine->running = engine->previewRunning = 1;
  engine->trackWidth = copy->trackWidth;
  engine->trackHeight = copy->trackHeight;
  engine->frameWidth = copy->frameWidth, engine->frameHeight = copy->frameHeight;
  // Every size below is a divisor.
  if (copy->trackWidth < kMinTrackSide || copy->trackHeight < kMinTrackSide || copy->frameWidth <= 0 ||
      copy->frameHeight <= 0 || copy->displaySize <= 0)
    return RES_INVALID_ARG;
  engine->fullScale = FullScale(copy);
  // A tenth of the track size per axis: a 320 x 180 track gives 32 and 18.
  engine->speedLimitX = copy->trackWidth / 10;
  engine->speedLimitY = copy->trackHeight / 10;
  engine->frameIndex = 0;
  // A zero angle has no finite focal length: the caller puts the default angles in first.
  const double ah = copy->viewAngleH * kPi / 180.0 / 2.0, av = copy->viewAngleV * kPi / 180.0 / 2.0;
  // Focal length in track pixels, side / (2 tan(angle / 2)). A 320 wide track at 54.8 degrees
  // gives about 309.
  engine->focalX = ah > 0.0 ? static_cast<float>(copy->trackWidth / (2.0 * std::tan(ah))) : 0.0f;
  engine->focalY = av > 0.0 ? static_cast<float>(copy->trackHeight / (2.0 * std::tan(av))) : 0.0f;

  const int32_t len = TrackScaleLength(copy, engine->fullScale);
  static const uint8_t kBlack[3] = {0x00, 0x80, 0x80};
  const int32_t rc = NLS_InitCropGeometry(&engine->panoramaSize, copy->frameFormat, &engine->displayFrame,
                                          &engine->previewCanvas, &engine->previewCanvasCopy, &engine->previewImage,
                                          copy->previewFormat, copy->trackWidth, copy->trackHeight, len,
                                          copy->displaySize, engine->orientation == 2 ? 0 : 2, kBlack,
                                          &engine->displayScale, mem);
  // Has to follow the crop geometry, whose preview size and scale it reads. A failed geometry does
  // not stop the remaining fields from being set: its code is returned at the end, and NLS_Init
  // then releases the engine.
  SetStartOffsets(engine);
  engine->rangeRatio = copy->rangeRatio;
  engine->switchDistance = copy->switchDistance > 0 ? copy->switchDistance : 20;
  engine->stitched = engine->frameAdded = 0;
  return rc;
}

// Prepares an existing engine for another start without allocating: the track record's motion sums
// go back to zero, and the direction can settle which side is swept. The slot tables are not
// rebuilt.
LUMI_API int32_t NLS_ReInitialEngine(SweepEngine* engine, int32_t direction) {
  if (!engine) return RES_INVALID_ARG;
  if (SweepTrackParameter* t = engine->trackParam) {
    t->middleX = t->middleY = 0.0f;
    t->frameX = t->frameY = t->stepX = t->stepY = t->accumX = t->accumY = 0;
    t->carryX = t->carryY = 0.0f;
  }
  // Direction 0 drops side A and 1 drops side B, and other values keep the flags. With both bits
  // set, one side is left and the start moves to its end. If the dropped bit was the only one, the
  // start goes back to the middle with direction -1.
  if (direction == 0) engine->flags &= ~static_cast<uint32_t>(NLS_FLAG_ONE_SIDED_A);
  else if (direction == 1) engine->flags &= ~static_cast<uint32_t>(NLS_FLAG_ONE_SIDED_B);
  // The sweep record holds its own copy of the flags, which would otherwise still name the dropped
  // side.
  if (engine->sweepParam) engine->sweepParam->flags = engine->flags;
  SetStartOffsets(engine);
  return RES_OK;
}

// Fills one table of x, y pairs per half, in display pixels counted from the first frame. It
// overwrites the slotTable pointers, so the units must not own tables yet. On failure the tables
// made so far stay with the record, and NLS_ReleaseCaptureUnit frees them.
LUMI_API int32_t NLS_AllocUnitBuffersTwoSided(LumisweepParameter* record, int32_t frameCount, int32_t spacingX,
                                              int32_t spacingY) {
  if (!record || frameCount < 1) return RES_INVALID_ARG;
  // One slot fewer per half for an even count: the first frame plus both halves stay within it.
  const int32_t limit = (frameCount - 1) / 2;
  for (CaptureUnit& u : record->units) {
    u.slotLimit = limit;
    u.slotsSent = 0;
    // Room for at least one pair, so a single-frame sweep with a limit of 0 still gets a real
    // table instead of a request for zero bytes.
    const size_t bytes = sizeof(int32_t) * 2 * static_cast<size_t>(limit > 0 ? limit : 1);
    u.slotTable = static_cast<int32_t*>(MMemAlloc(record->memHandle, bytes));
    if (!u.slotTable) return RES_NO_MEMORY;
    MMemSet(u.slotTable, 0, bytes);
  }
  if (record->orientation != 2 && record->orientation != 3) return RES_INVALID_ARG;
  for (int32_t k = 0; k < limit; ++k) {
    // Seven frames at a spacing of 200 give three slots per half. In orientation 2 unit 0 gets x =
    // 200, 400, 600 and unit 1 gets -200, -400, -600. In orientation 3 unit 0 takes the negative y
    // side and unit 1 the positive one.
    const int32_t x = (k + 1) * spacingX, y = (k + 1) * spacingY;
    int32_t* a = record->units[0].slotTable + 2 * k;
    int32_t* b = record->units[1].slotTable + 2 * k;
    if (record->orientation == 2) {
      a[0] = x, a[1] = y, b[0] = -x, b[1] = y;
    } else {
      a[0] = x, a[1] = -y, b[0] = x, b[1] = y;
    }
  }
  return RES_OK;
}

// One unit covers the whole sweep here: unit 0 for side B, unit 1 for side A. If both bits are
// set, both tables are filled, so either side can still be chosen in NLS_ReInitialEngine.
LUMI_API int32_t NLS_AllocUnitBuffersOneSided(LumisweepParameter* record, int32_t frameCount, int32_t spacingX,
                                              int32_t spacingY) {
  if (!record || frameCount < 1) return RES_INVALID_ARG;
  // The first frame needs no slot, so seven frames leave six.
  const int32_t limit = frameCount - 1;
  const size_t bytes = sizeof(int32_t) * 2 * static_cast<size_t>(limit > 0 ? limit : 1);
  CaptureUnit& u0 = record->units[0];
  u0.slotLimit = limit;
  u0.slotsSent = 0;
  // Unit 0 gets its table whichever side is swept. For side A alone it stays zeroed.
  u0.slotTable = static_cast<int32_t*>(MMemAlloc(record->memHandle, bytes));
  if (!u0.slotTable) return RES_NO_MEMORY;
  MMemSet(u0.slotTable, 0, bytes);
  // Slots are counted from the middle of the sweep, not from its start. Seven frames give b = -3
  // and j from -2 to 3, which leaves position -3 to the first frame.
  const int32_t b = -(frameCount >> 1);
  const bool vertical = record->orientation == 3;
  if (record->flags & NLS_FLAG_ONE_SIDED_B) {
    if (record->orientation != 2 && !vertical) return RES_INVALID_ARG;
    for (int32_t k = 0; k < limit; ++k) {
      const int32_t j = k + b + 1;
      u0.slotTable[2 * k] = j * spacingX;
      u0.slotTable[2 * k + 1] = vertical ? -j * spacingY : j * spacingY;
    }
  }
  if (record->flags & NLS_FLAG_ONE_SIDED_A) {
    CaptureUnit& u1 = record->units[1];
    u1.slotLimit = limit;
    u1.slotsSent = 0;
    u1.slotTable = static_cast<int32_t*>(MMemAlloc(record->memHandle, bytes));
    if (!u1.slotTable) return RES_NO_MEMORY;
    MMemSet(u1.slotTable, 0, bytes);
    if (record->orientation != 2 && !vertical) return RES_INVALID_ARG;
    for (int32_t k = 0; k < limit; ++k) {
      const int32_t j = k + b + 1;
      // Mirror image of the side B table: in orientation 2 the x values run from +2 spacings down
      // to -3, beginning next to the positive end where SetStartOffsets puts side A.
      u1.slotTable[2 * k] = vertical ? j * spacingX : -j * spacingX;
      u1.slotTable[2 * k + 1] = j * spacingY;
    }
  }
  return RES_OK;
}

// Meant for a fresh record: the units are wiped without freeing, so tables from an earlier call
// would be lost. After an error the caller releases the record together with whatever tables it
// got.
LUMI_API int32_t NLS_InitialLumisweepParameter(LumisweepParameter* record, const SweepModulePlan* plan,
                                               int32_t frameCount, int32_t spacingX, int32_t spacingY,
                                               MemHandle mem) {
  if (!record || !plan) return RES_INVALID_ARG;
  record->memHandle = mem;
  record->orientation = plan->orientation;
  record->flags = plan->flags;
  record->startUnit = record->secondHalf = 0;
  record->firstDirection = record->direction = plan->trackerDirection;
  for (CaptureUnit& u : record->units) {
    MMemSet(&u, 0, sizeof(u));
    u.memHandle = mem;
    u.direction = -1;
  }
  record->frameCount = frameCount;
  record->framesTaken = record->framesSent = record->stillFrames = 0;
  int32_t rc = RES_OK;
  // The two-sided bit is tested first and wins over a side bit. With none of the three bits no
  // slot table is made.
  if (plan->flags & NLS_FLAG_TWO_SIDED) rc = NLS_AllocUnitBuffersTwoSided(record, frameCount, spacingX, spacingY);
  else if (OneSided(plan->flags)) rc = NLS_AllocUnitBuffersOneSided(record, frameCount, spacingX, spacingY);
  if (rc) return rc;
  // Written as a negation so that NaN is refused along with zero and negative scales before the
  // divisions below.
  if (!(plan->displayScale > 0.0f)) return RES_INVALID_ARG;
  // The slot tables stay in display pixels, while these two are in track pixels: a spacing of 200
  // at scale 1.5 becomes 133.
  record->slotSpacingX = static_cast<int32_t>(static_cast<float>(spacingX) / plan->displayScale);
  record->slotSpacingY = static_cast<int32_t>(static_cast<float>(spacingY) / plan->displayScale);
  return RES_OK;
}

// The record must already be zeroed and carry its memHandle: the track image and the sensor
// statistics are allocated from it, and the test for existing statistics reads the pointer.
LUMI_API int32_t NLS_InitialTrackParameter(SweepTrackParameter* record, const SweepModulePlan* plan) {
  if (!record || !plan) return RES_INVALID_ARG;
  record->frameX = record->frameY = record->stepX = record->stepY = record->accumX = record->accumY = 0;
  record->carryX = record->carryY = 0.0f;
  const int rc = NLS_MPL_InitializeMatrix(&record->trackImage, plan->frameFormat, plan->trackWidth,
                                          plan->trackHeight, plan->trackWidth, nullptr, 1, 1, record->memHandle);
  if (rc) return rc;
  record->trackMode = 2;
  record->sensor.periodMs = 10;
  SensorStillStats* stats = record->sensor.stillStats;
  if (!stats) {
    stats = static_cast<SensorStillStats*>(MMemAlloc(record->memHandle, sizeof(SensorStillStats)));
    if (!stats) return RES_NO_MEMORY;
  }
  MMemSet(stats, 0, sizeof(*stats));
  // Set after the wipe, which would put it back to 0.
  stats->stillState = -1;
  record->sensor.stillStats = stats;
  record->rotation = plan->rotation;
  return RES_OK;
}

LUMI_API int32_t NLS_InitialStitchParameter(SweepStitchParameter* record, const SweepModulePlan* plan) {
  if (!record || !plan) return RES_INVALID_ARG;
  const int32_t w = plan->trackWidth, h = plan->trackHeight;
  record->direction = plan->trackerDirection;
  record->trackWidth = w;
  record->trackHeight = h;
  // Whole steps of 16: a track height of 180 gives 720 / 160 = 4 and so 64, and a width of 320
  // gives 128. A side below 40 gives 0.
  record->minOverlapHeight = 16 * (4 * h / 160);
  record->minOverlapWidth = 16 * (4 * w / 160);
  // The maxima cross over: the width comes from h and the height from w, with a floor of 32.
  // NLS_PlanMemoryParts sizes the panorama part from the same two values times h and w, so a
  // change here needs the same change there.
  record->maxOverlapWidth = 32 * (h / 448) > 32 ? 32 * (h / 448) : 32;
  record->maxOverlapHeight = 32 * (w / 640) > 32 ? 32 * (w / 640) : 32;
  record->blendWidth = record->blendHeight = 8;
  return RES_OK;
}

LUMI_API int32_t NLS_InitialFaceCheckParameter(FaceCheckParameter* record, const SweepModulePlan* plan) {
  if (!record || !plan) return RES_INVALID_ARG;
  record->firstMarker = record->secondMarker = -1;
  record->faceStatus = 0;
  return RES_OK;
}

// Everything goes back to the unit's own memHandle, so this has to run while that manager still
// exists. The slot image is embedded in the unit and gives up just its pixels.
LUMI_API int32_t NLS_ReleaseCaptureUnit(CaptureUnit* unit) {
  if (!unit) return RES_INVALID_ARG;
  int32_t rc = RES_OK;
  if (unit->panorama) rc = NLS_MPL_ReleaseMatrix(&unit->panorama, unit->memHandle);
  if (unit->slot.image.plane[0]) rc = NLS_MPL_ReleasePixelBuffer(&unit->slot.image, unit->memHandle);
  MMemFree(unit->memHandle, unit->slotTable);
  unit->slotTable = nullptr;
  unit->slotCount = 0;
  return rc;
}

LUMI_API int32_t NLS_ReleaseLumisweepParameter(LumisweepParameter** record) {
  if (!record) return RES_INVALID_ARG;
  if (LumisweepParameter* r = *record) {
    NLS_ReleaseCaptureUnit(&r->units[0]);
    NLS_ReleaseCaptureUnit(&r->units[1]);
    // The record lives in the memory of the manager it names, so the handle is copied out before
    // the record is freed, and the manager goes last. The other release functions follow the same
    // order.
    MemHandle mem = r->memHandle;
    MMemFree(mem, r);
    DropManager(mem);
  }
  *record = nullptr;
  return RES_OK;
}

LUMI_API int32_t NLS_ReleaseTrackParameter(SweepTrackParameter** record) {
  if (!record) return RES_INVALID_ARG;
  if (SweepTrackParameter* r = *record) {
    NLS_release_sensor();
    MemHandle mem = r->memHandle;
    MMemFree(mem, r->sensor.stillStats);
    r->sensor.stillStats = nullptr;
    if (r->trackImage.plane[0]) NLS_MPL_ReleasePixelBuffer(&r->trackImage, mem);
    if (r->middleImage.plane[0]) NLS_MPL_ReleasePixelBuffer(&r->middleImage, mem);
    NLS_DestroyOpticalflow(&r->tracker, mem);
    // Set when the track record runs on its own heap block. The pointer is saved before the record
    // goes, and the block is freed after the manager that was built inside it. It came from the
    // heap, hence the null handle.
    void* block = r->privateBlock;
    MMemFree(mem, r);
    DropManager(mem);
    MMemFree(nullptr, block);
  }
  *record = nullptr;
  return RES_OK;
}

LUMI_API int32_t NLS_ReleaseStitchParameter(SweepStitchParameter** record) {
  if (!record) return RES_INVALID_ARG;
  if (SweepStitchParameter* r = *record) {
    MemHandle mem = r->memHandle;
    MMemFree(mem, r);
    DropManager(mem);
  }
  *record = nullptr;
  return RES_OK;
}

LUMI_API int32_t NLS_ReleaseFaceCheckParameter(FaceCheckParameter** record) {
  if (!record) return RES_INVALID_ARG;
  if (FaceCheckParameter* r = *record) {
    // outlineMemHandle names the same manager, so destroying this one covers both.
    MemHandle mem = r->memHandle;
    MMemFree(mem, r);
    DropManager(mem);
  }
  *record = nullptr;
  return RES_OK;
}

// Copes with a partly built set, since a null record is skipped by its own release function. A
// missing sweep, track or stitch argument is reported, but the others are still released. A
// missing face argument is not an error.
LUMI_API int32_t NPLS_Release(LumisweepParameter** sweep, SweepTrackParameter** track,
                              SweepStitchParameter** stitch, FaceCheckParameter** face) {
  if (sweep) NLS_ReleaseLumisweepParameter(sweep);
  if (track) NLS_ReleaseTrackParameter(track);
  if (stitch) NLS_ReleaseStitchParameter(stitch);
  if (face) NLS_ReleaseFaceCheckParameter(face);
  return (!sweep || !track || !stitch) ? RES_INVALID_ARG : RES_OK;
}

// Builds the four records one after the other, each with its own manager over its slice of the
// host's block, or on the heap when there are no slices. The caller's pointers are set together at
// the end, so after a failure they keep their old values and no half-built record gets out.
LUMI_API int32_t NPLS_InitialModule(const SweepModulePlan* plan, int32_t frameCount, int32_t spacingX,
                                    int32_t spacingY, LumisweepParameter** sweep, SweepTrackParameter** track,
                                    SweepStitchParameter** stitch, FaceCheckParameter** face) {
  if (!plan || !sweep || !track || !stitch || !face) return RES_INVALID_ARG;
  if ((plan->trackWidth & 1) || (plan->trackHeight & 1)) return RES_INVALID_ARG;
  const bool slices = plan->sweepSlice != nullptr;
  // Declared up front because a goto may not jump over an initialisation, and null so that the
  // release at fail skips records not yet made.
  LumisweepParameter* s = nullptr;
  SweepTrackParameter* t = nullptr;
  SweepStitchParameter* p = nullptr;
  FaceCheckParameter* f = nullptr;
  int32_t rc = RES_NO_MEMORY;
  MemHandle mem = nullptr;
  void* privateBlock = nullptr;

  if (slices && !(mem = MMemMgrCreate(plan->sweepSlice, static_cast<size_t>(plan->sweepSliceSize)))) goto fail;
  s = static_cast<LumisweepParameter*>(MMemAlloc(mem, sizeof(*s)));
  // No record holds the manager yet, so the release at fail could not find it. From the memHandle
  // assignment on, releasing the record also drops its manager.
  if (!s) { DropManager(mem); goto fail; }
  MMemSet(s, 0, sizeof(*s));
  s->memHandle = mem;
  if ((rc = NLS_InitialLumisweepParameter(s, plan, frameCount, spacingX, spacingY, mem)) != RES_OK) goto fail;

  // The tracker takes no null manager, so without a block the track record gets a private one.
  rc = RES_NO_MEMORY;
  mem = nullptr;
  if (slices) {
    if (!(mem = MMemMgrCreate(plan->trackSlice, static_cast<size_t>(plan->trackSliceSize)))) goto fail;
  } else if (plan->trackSliceSize > 0) {
    // The size is the track part from NLS_PlanMemoryParts, so the tracker has the same room here
    // as inside a host block.
    privateBlock = MMemAlloc(nullptr, static_cast<size_t>(plan->trackSliceSize));
    if (!privateBlock) goto fail;
    if (!(mem = MMemMgrCreate(privateBlock, static_cast<size_t>(plan->trackSliceSize)))) {
      MMemFree(nullptr, privateBlock);
      goto fail;
    }
  }
  t = static_cast<SweepTrackParameter*>(MMemAlloc(mem, sizeof(*t)));
  if (!t) {
    // The manager sits inside the private block and has to go before it.
    DropManager(mem);
    MMemFree(nullptr, privateBlock);
    goto fail;
  }
  MMemSet(t, 0, sizeof(*t));
  t->memHandle = mem;
  // Stored before the initialisation that can fail, so that releasing the record frees the block
  // too.
  t->privateBlock = privateBlock;
  if ((rc = NLS_InitialTrackParameter(t, plan)) != RES_OK) goto fail;

  // The step before left RES_OK in rc, and a failed allocation jumps out with whatever rc holds.
  rc = RES_NO_MEMORY;
  // Without slices mem still names the track record's private manager. Unless it is cleared, the
  // stitch record would be allocated there and the manager destroyed twice.
  mem = nullptr;
  if (slices && !(mem = MMemMgrCreate(plan->stitchSlice, static_cast<size_t>(plan->stitchSliceSize)))) goto fail;
  p = static_cast<SweepStitchParameter*>(MMemAlloc(mem, sizeof(*p)));
  if (!p) { DropManager(mem); goto fail; }
  MMemSet(p, 0, sizeof(*p));
  p->memHandle = mem;
  if ((rc = NLS_InitialStitchParameter(p, plan)) != RES_OK) goto fail;

  rc = RES_NO_MEMORY;
  mem = nullptr;
  if (slices && !(mem = MMemMgrCreate(plan->faceSlice, static_cast<size_t>(plan->faceSliceSize)))) goto fail;
  f = static_cast<FaceCheckParameter*>(MMemAlloc(mem, sizeof(*f)));
  if (!f) { DropManager(mem); goto fail; }
  MMemSet(f, 0, sizeof(*f));
  f->memHandle = f->outlineMemHandle = mem;
  if ((rc = NLS_InitialFaceCheckParameter(f, plan)) != RES_OK) goto fail;

  *sweep = s;
  *track = t;
  *stitch = p;
  *face = f;
  return RES_OK;

fail:
  NPLS_Release(&s, &t, &p, &f);
  return rc;
}

LUMI_API int32_t ReleaseEngineBuffer(SweepEngine* engine) {
  if (!engine) return RES_INVALID_ARG;
  // Every image is tried, so one failure loses no other block.
  int32_t first = RES_OK;
  auto drop = [&first](ImageMatrix* m, MemHandle mem) {
    // Skips images that never got pixels, which lets a half-initialised engine be released.
    if (!m->plane[0]) return;
    const int rc = NLS_MPL_ReleasePixelBuffer(m, mem);
    if (rc && first == RES_OK) first = rc;
  };
  // The result image goes back to the heap, the others to the engine's manager.
  drop(&engine->resultImage, nullptr);
  drop(&engine->panoramaSize, engine->memHandle);
  drop(&engine->displayFrame, engine->memHandle);
  drop(&engine->previewCanvas, engine->memHandle);
  drop(&engine->previewCanvasCopy, engine->memHandle);
  drop(&engine->previewImage, engine->memHandle);
  drop(&engine->croppedPreview, engine->memHandle);
  return first;
}

// Comes last in a teardown. The stitch handle and pu8RoamshotBuffer depend on this engine's
// manager or fields, and the record pointers are read from the engine, so NLS_Uninit releases
// those first.
LUMI_API int32_t NLS_ReleaseEngine(SweepEngine** engine) {
  if (!engine) return RES_INVALID_ARG;
  if (SweepEngine* e = *engine) {
    ReleaseEngineBuffer(e);
    MemHandle mem = e->memHandle;
    if (e->emptyResult) NLS_MPL_ReleaseMatrix(&e->emptyResult, mem);
    MMemFree(mem, e);
    DropManager(mem);
  }
  *engine = nullptr;
  return RES_OK;
}

LUMI_API int32_t dbgGetNLSTrackInfo(const SweepEngine* engine, NLSTrackInfo* info) {
  if (!engine || !info) return RES_INVALID_ARG;
  // Cleared first, so an engine without a tracker reports no points and still returns RES_OK.
  info->trackCount = info->matchCount = 0;
  const NMCMTracker* tracker = engine->trackParam ? engine->trackParam->tracker : nullptr;
  if (!tracker) return RES_OK;
  NLS_NMCM_GetTrackPoint(tracker, info->trackPoints, &info->trackCount);
  NLS_NMCM_GetMatchPoint(tracker, info->matchPoints, &info->matchCount);
  const float scale = engine->fullScale;
  // Points are x, y pairs at track scale, brought to full-frame pixels and rounded: 41.3 at scale
  // 6 becomes 248. The bound of 36 floats stops after 18 points even if the count is higher.
  for (int32_t i = 0; i < 2 * info->trackCount && i < 36; ++i)
    info->trackPoints[i] = static_cast<float>(std::lrint(info->trackPoints[i] * scale));
  for (int32_t i = 0; i < 2 * info->matchCount && i < 36; ++i)
    info->matchPoints[i] = static_cast<float>(std::lrint(info->matchPoints[i] * scale));
  return RES_OK;
}

}  // extern "C"
