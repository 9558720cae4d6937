// Private records and per-frame steps of the burst engine.
#ifndef LUMI_BURST_INTERNAL_H
#define LUMI_BURST_INTERNAL_H

#include <stdint.h>

#include "lumi_burst.h"
#include "lumi_burst_preview.h"
#include "lumi_burst_steps.h"
#include "lumi_imagematrix.h"
#include "lumi_tracking.h"
#include "mmem.h"

extern "C" {

// The engine behind a BurstEngineHandle, allocated from the manager over the engine pool.
struct BurstEngine {
  MemHandle hMemMgr;
  BurstCommonRW* pCommonRW;
  BurstCommonR* pCommonR;
  BurstTrackRecord* pTrack;
  void* pNightShot;  // used by the night-shot engine only
  BurstStitchRecord* pStitch;
  StitchThreadRecord* pStitchThread;  // never created here; released when present
  int32_t i32ResultLength;
  float f32ResultToUIScaleX;
  float f32ResultToUIScaleY;
  uint8_t* pResultBuffer;  // the result block as allocated; the result's planes move when cropped
  ImageMatrix stResult;
  ImageMatrix stUIImage;
  int32_t i32UIWidthH;
  int32_t i32UIHeightH;
  int32_t i32UIWidthV;
  int32_t i32UIHeightV;
  int32_t i32UIWidth;
  int32_t i32UIHeight;
  int32_t i32Stitched;
  ImageMatrix* pOutUIImage;
  ImageRect stUIRect;
  int32_t ai32LastOffset[2];
  ImageMatrix* pOutResult;
  int32_t i32Direction;
  int32_t i32Progress;
  // Kept from the init record: frames are checked against the format, and only mode -1
  // shapes its matrices once the direction is decided.
  uint32_t u32ImageFormat;
  int32_t i32InitDirection;
};

// A record of an add thread that no call of this library starts; its release frees it all.
enum { kStitchThreadImages = 101, kStitchThreadBuffers = 100 };
struct StitchThreadRecord {
  MemHandle hMemMgr;
  SyncVariable stLock;
  TaskEngine* pTaskEngine;
  ImageMatrix* apImages[kStitchThreadImages];
  void* apBuffers[kStitchThreadBuffers];  // paired with the first 100 images
};

// Per-frame steps of the insertion and the crop. They live with the code
// of those stages; until a stage is in, its steps succeed and do nothing.
int32_t NPSL_AddImageToBuffer(BurstStitchRecord* stitch, ImageMatrix* seed, const ImageMatrix* frame,
                              const ImageRect* crop, int32_t index, ImageMatrix* buffer, TaskEngine* engine);
int32_t NPSL_AddCropImageToBuffer(BurstStitchRecord* stitch, const ImageMatrix* frame, int32_t reserved,
                                  int32_t index, ImageMatrix* buffer, TaskEngine* engine);
int32_t NPSL_Stitch(BurstCommonRW* rw, BurstCommonR* r, ImageMatrix* result);

}  // extern "C"

namespace burst {

inline bool IsDecided(int32_t d) { return d >= 0 && d <= 3; }
inline bool IsHorizontalMode(int32_t d) { return d == 0 || d == 1 || d == 4; }
inline bool IsVerticalMode(int32_t d) { return d == 2 || d == 3 || d == 5; }
// Rounds toward zero to even (even(-3) = -2).
inline int32_t Even(int32_t v) { return v / 2 * 2; }

// Float to integer, truncating, clamped to +-2^30; NaN gives 0.
inline int32_t ToInt(double v) {
  if (!(v == v)) return 0;
  if (v > 1073741824.0) return 1073741824;
  if (v < -1073741824.0) return -1073741824;
  return static_cast<int32_t>(v);
}

// Planes present and rows long enough, in a format the engine can track or paste.
bool ImageUsable(const ImageMatrix* m);
// A usable preview of the size the records were made for.
bool PreviewMatches(const BurstCommonR* r, const ImageMatrix* preview);

// Creates one record with its manager over the pool, zeroed but for the manager; 4 with
// nothing left behind.
template <typename Record>
int32_t MakeRecord(void* base, int32_t size, Record** out) {
  MemHandle mem = MMemMgrCreate(base, static_cast<size_t>(size));
  if (!mem) return RES_NO_MEMORY;
  auto* rec = static_cast<Record*>(MMemAlloc(mem, sizeof(Record)));
  if (!rec) {
    MMemMgrDestroy(mem);
    return RES_NO_MEMORY;
  }
  MMemSet(rec, 0, sizeof(Record));
  rec->hMemMgr = mem;
  *out = rec;
  return RES_OK;
}

// The zeroed engine record on a manager over the engine pool; null when either fails.
BurstEngine* NewEngine(void* pool, size_t size, uint32_t imageFormat, int32_t initDirection);
// The per-frame outputs of the engine, each when its pointer is given.
void ReportOutputs(const BurstEngine* e, ImageMatrix** outUIImage, ImageRect* uiRect, ImageMatrix** outResult,
                   int32_t* outOffset, int32_t* outDirection, int32_t* outProgress);

// Result shape of a direction mode (false for a mode that shapes nothing), and the shaping of
// the engine's result and live preview: allocated and filled at creation, else kept.
bool EngineResultShape(int32_t d, int32_t iw, int32_t ih, int32_t length, int32_t* w, int32_t* h);
int32_t ShapeEngineMatrices(BurstEngine* e, int32_t d, int32_t iw, int32_t ih, uint32_t allocate);

}  // namespace burst

#endif
