// The worker's step for one frame: align it against its nearest overlapping earlier frames
// (prediction from the sensor, candidates, faces, robust matches, global and foreground
// rotations), then lay it onto the cylinder with its outline, body weights, mask and refined
// faces, and release what the frame no longer needs.
#include <cmath>

#include "SEKAlignRefine.h"
#include "SEKStages.h"
#include "lumi_face_types.h"
#include "lumi_stitch_projection.h"
#include "lumi_stitch_weights.h"
#include "mmem.h"

#define RSE_UNIT "StitchEngine/SEK/SEKGloabalAlignment"
#include "SEKLog.h"

namespace {

// Further overlapping frames on a side are ignored once its list is full, so the lowest indices
// win.
constexpr int32_t kMaxSideCandidates = 20;

void Transpose(double out[9], const double m[9]) { RSE_MTMMatrixTranspose(out, m); }

// aᵀ · b
void RelativeRotation(double out[9], const double a[9], const double b[9]) {
  double t[9];
  Transpose(t, a);
  RSE_MTMMatrixMultiple(out, t, b);
}

// Angle of R along the sweep as a float. FindCandidates uses it to order frames, and handles the
// jump at half a turn itself.
float AngleOf(const NprsEngine* e, const double R[9]) {
  return static_cast<float>(GAT_CalcRotationAngle(R, e->bVertical, e->dFocal));
}

// The nearest overlapping earlier frame on each side of frame i along the sweep.
int32_t FindCandidates(const NprsEngine* e, int32_t i, int32_t out[2]) {
  // Each earlier frame's viewing axis is turned into frame i's coordinates, filtered for overlap,
  // then sorted to one side by its signed angle from frame i. Frame i's dRotGlobal must already
  // hold the prediction.
  const double f = e->dFocal;
  const double* Ri = e->pFrames[i].dRotGlobal;
  const float a0 = AngleOf(e, Ri);
  int32_t pos[kMaxSideCandidates], neg[kMaxSideCandidates];
  float posD[kMaxSideCandidates], negD[kMaxSideCandidates];
  int32_t np = 0, nn = 0;
  for (int32_t j = 0; j < i; ++j) {
    double M[9], p[3];
    RelativeRotation(M, Ri, e->pFrames[j].dRotGlobal);
    const double axis[3] = {0.0, 0.0, -f};
    RSE_MTMMatrixMultipleVector(p, M, axis);
    // The axis must land less than one frame size away along the sweep. A rotation keeps the
    // length f, so p[2] is -f·cos(angle), and the second test admits angles below 60 degrees: at
    // 60 it is -0.5f and just fails. It also drops frames facing the other way, whose sideways
    // offset can be small.
    const bool inside = e->bVertical ? std::fabs(p[1]) < e->nHeight : std::fabs(p[0]) < e->nWidth;
    if (!inside || !(std::fabs(f + p[2]) < 0.5 * f)) continue;
    const float aj = AngleOf(e, e->pFrames[j].dRotGlobal);
    float d = aj - a0;
    // Takes the short way round the circle. With a0 = 3.0 and aj = -3.0, d is -6.0; aj becomes
    // 3.283 and d becomes 0.283, so the frame counts as a close one on the positive side.
    if (std::fabs(d) > 3.1415926f) {
      const double wrapped = a0 < 0.0f ? static_cast<double>(aj) - 6.2831852 : static_cast<double>(aj) + 6.2831852;
      d = static_cast<float>(wrapped) - a0;
    }
    // A difference of exactly zero goes to the negative side.
    if (d > 0.0f) {
      if (np < kMaxSideCandidates) {
        pos[np] = j;
        posD[np++] = d;
      }
    } else if (nn < kMaxSideCandidates) {
      neg[nn] = j;
      negD[nn++] = d;
    }
  }
  // The positive side is written first, and this order decides which accepted match the caller
  // refines against. The result is 0, 1 or 2 entries; on equal distances the earlier frame stays.
  int32_t n = 0;
  if (np > 0) {
    int32_t best = 0;
    for (int32_t k = 1; k < np; ++k)
      if (posD[k] < posD[best]) best = k;
    out[n++] = pos[best];
  }
  if (nn > 0) {
    int32_t best = 0;
    for (int32_t k = 1; k < nn; ++k)
      if (negD[k] > negD[best]) best = k;
    // Negative distances are nearest when largest, hence the reversed comparison above.
    out[n++] = neg[best];
  }
  return n;
}

// Faces turned by about a quarter turn are narrowed along their height; every face is kept
// inside the frame.
void AdjustFaces(FaceResult* faces, const ImageMatrix* img) {
  for (int32_t k = 0; k < faces->nCount; ++k) {
    int32_t* r = faces->pRects + 4 * k;
    const int32_t c = faces->pCodes[k];
    if (c == 2 || c == 3 || c == 6 || c == 7 || c == 10 || c == 11) {
      // A twentieth comes off each end, so a face 200 high loses 10 at the top and 10 at the
      // bottom. Integer division leaves faces less than 20 high unchanged.
      const int32_t d = (r[3] - r[1]) / 20;
      r[1] += d;
      r[3] -= d;
    }
    if (r[0] < 0) r[0] = 0;
    if (r[1] < 0) r[1] = 0;
    if (r[2] > img->width) r[2] = img->width;
    if (r[3] > img->height) r[3] = img->height;
  }
}

// Length of the matrix's second column, used to normalise that column before comparing directions.
double ColumnNorm1(const double R[9]) { return std::sqrt(R[1] * R[1] + R[4] * R[4] + R[7] * R[7]); }

// The further tests a vertical sweep's foreground rotation must pass.
bool VerticalForegroundHolds(const NprsEngine* e, const ImageMatrix* img, const double* Rfg, const double* Rg) {
  // Compares where the foreground and global rotations send the frame centre and the midpoints of
  // its top and bottom edges. The centre may differ by a fifth of the width across the sweep, the
  // edge points by a fifth of the height along it.
  const double f = e->dFocal;
  const double h = static_cast<double>(e->nHeight / 2);
  const double vs[3][3] = {{0.0, 0.0, -f}, {0.0, -h, -f}, {0.0, h, -f}};
  double a[3], b[3];
  RSE_MTMMatrixMultipleVector(a, Rfg, vs[0]);
  RSE_MTMMatrixMultipleVector(b, Rg, vs[0]);
  if (std::fabs(b[0] - a[0]) > img->width / 5) return false;
  for (int k = 1; k < 3; ++k) {
    RSE_MTMMatrixMultipleVector(a, Rfg, vs[k]);
    RSE_MTMMatrixMultipleVector(b, Rg, vs[k]);
    if (std::fabs(b[1] - a[1]) > img->height / 5) return false;
  }
  const double ng = ColumnNorm1(Rg), nf = ColumnNorm1(Rfg);
  // Written as a negated test so that NaN is rejected along with a zero length; the next
  // comparison is negated for the same reason.
  if (!(ng > 0.0 && nf > 0.0)) return false;
  if (!(std::fabs(Rg[1] / ng - Rfg[1] / nf) <= 0.25881904078887363)) return false;
  return GAT_CheckRotationMX_angle(Rfg, e->bVertical, 30.0) == 1;
}

bool IsSemiPlanar420(uint32_t f) { return f == 0x601 || f == 0x801 || f == 0x802; }

// Only clears the borrowed pointers in the foreground list; the map's memory is freed by the
// caller.
void ReleaseFgWeights(NprsEngine* e, int32_t i) {
  for (int32_t k = 0; k < e->nFgCount; ++k)
    if (e->pFgIndices[k] == i) e->pFgWeightMaps[k] = nullptr;
}

}  // namespace

extern "C" {

LUMI_API int32_t GAT_PrepareForBundleAdjust(int32_t value) { return value; }

// Aligns the frame numbered nProcessed: predict its rotation, choose candidates, find faces,
// match, then solve. Returns 2 for an unusable engine or slot, 4 when memory runs out, or the code
// of the step that failed.
LUMI_API int32_t RSE_SAMStitchAlignOneRun_GlobalAlign(NprsEngine* e) {
  if (!e || !e->pFrames || !e->pSelects) return 2;
  const int32_t i = e->nProcessed;
  if (i < 0 || i >= e->nMaxImageCount || i >= RSE_MAX_FRAMES || !e->pSrcImages[i]) return 2;
  ImageMatrix* img = e->pSrcImages[i];
  NprsFrameRecord& fr = e->pFrames[i];
  MemMgrEx* stage = e->pStagePool;
  // Kept from before this frame's matching, so that a later match does not clear a shortage
  // already recorded by an earlier frame.
  const int32_t entryFlag = e->bTooFewMatches;

  GatPairList* lists[3] = {};
  for (GatPairList*& l : lists) {
    l = static_cast<GatPairList*>(MMemAlloc_EX(stage, sizeof(GatPairList)));
    if (!l) {
      for (GatPairList* q : lists) MMemFree_EX(stage, q);
      RSE_LOG_FAIL("no memorty\n");
      return 4;
    }
    l->nCount = 0;
  }
  GatPairList* A = lists[0];
  GatPairList* B = lists[1];
  // Once the lists exist, every return must pass through here or they stay allocated in the stage
  // pool.
  auto finish = [&](int32_t code) {
    for (GatPairList* q : lists) MMemFree_EX(stage, q);
    return code;
  };
  fr.nLink[0] = fr.nLink[1] = -1;
  fr.nLoopPartner = fr.nLinkSpare = -1;

  int32_t code = RSE_SAMBuildOnePyramid(&fr.pPyramid, img, e->nPyramidLevels, e->bPlanarLuma, stage);
  if (code != 0) {
    RSE_LOG_FAIL("return value [%d]", code);
    return finish(code);
  }
  fr.nWidth1 = fr.nWidth2 = e->nWidth;
  fr.nHeight1 = fr.nHeight2 = e->nHeight;
  e->pSelects[i].nRing = 2;

  int32_t candidates[2];
  int32_t nCand = 0;
  // Frame 0 is the reference: its rotations are the identity, and the shortage flag and foreground
  // list start afresh.
  if (i == 0) {
    RSE_MTMMatrixIdentity(fr.dRotGlobal);
    RSE_MTMMatrixIdentity(fr.dRotFg);
    e->bTooFewMatches = 0;
    e->nFgCount = 0;
  } else {
    // Adds the sensor's step since the previous frame to that frame's solved rotation, so sensor
    // drift already corrected does not come back. About one axis: priors of 10 and 14 degrees and
    // a solved 11 degrees predict 15.
    const NprsFrameRecord& prev = e->pFrames[i - 1];
    double t[9], step[9];
    Transpose(t, prev.dRotPrior);
    RSE_MTMMatrixMultiple(step, t, fr.dRotPrior);
    RSE_MTMMatrixMultiple(fr.dRotGlobal, prev.dRotGlobal, step);
    fr.bRingJump = 0;
    nCand = FindCandidates(e, i, candidates);
  }

  // A slot aligned again must not keep its old list.
  RSE_NFD_ReleaseFaceResult(&fr.pFaces, stage);
  // Face trouble does not stop the alignment. A failed detection is only logged, while a failed
  // list allocation is returned only if no match runs afterwards.
  int32_t result = RSE_NFD_CreateFaceResult(&fr.pFaces, 8, stage);
  if (result == 0) {
    if (RSE_SEK_NFD_StillImageFaceDetection(e->pFaceDetect, img, fr.pFaces, 0, 0, 0, 0) != 0)
      RSE_LOG_FAIL("fd fails");
    else
      AdjustFaces(fr.pFaces, img);
  }

  if (!e->pGat) {
    e->pGat = RSE_GAT_CreateGlobalAlignment(stage);
    if (!e->pGat) {
      RSE_LOG_FAIL("fails");
      return finish(4);
    }
  }
  RSE_GAT_AddImageInfo(e->pGat, img, e->nWidth, e->nHeight, e->dFocal, e->pSelects[i].nCell, 2, i, fr.dRotGlobal,
                       fr.dRotPrior);

  // Per the slot rule of the frame record, a vertical sweep uses slot 1 and a horizontal one slot
  // 0.
  const int32_t side = e->bVertical ? 0 : 1;
  int32_t matched = 0, firstAccepted = -1;
  double value = 0.0;
  for (int32_t c = 0; c < nCand; ++c) {
    const int32_t j = candidates[c];
    double Rrel[9];
    int32_t ok = 0;
    code = RSE_RMMOneRobustMatchRun_GlobalAlign(e, j, i, side, A, B, Rrel, &value, &ok);
    // A nonzero code abandons the frame, whereas a match that merely finds nothing leaves ok at 0
    // and the loop goes on.
    if (code != 0) {
      RSE_LOG_FAIL("RMMOneRobustMatchRun_GlobalAlign() return %d", code);
      return finish(code);
    }
    result = 0;  // a match that ran replaces the face list's code
    if (ok && A->nCount >= 1 && RSE_GAT_AcceptCandidateRotation(e, Rrel, j, i)) {
      RSE_GAT_AddMatchedFeatureList(e->pGat, j, i, 1, Rrel, &value, A, B);
      matched = 1;
      if (firstAccepted < 0) firstAccepted = j;
    } else if (!matched && e->pSelects[j].nRing == e->grid.nMidRing && e->pSelects[i].nRing == e->pSelects[j].nRing &&
               (e->pSelects[j].nCell - e->pSelects[i].nCell == 1 || e->pSelects[i].nCell - e->pSelects[j].nCell == 1)) {
      // Fallback for direct neighbours in the middle ring, such as cells 4 and 5, while nothing
      // has matched yet. The predicted relative rotation is entered with an emptied point list. It
      // counts as matched but leaves firstAccepted alone, so no refinement relies on it.
      A->nCount = 0;
      double R[9];
      RelativeRotation(R, e->pFrames[j].dRotGlobal, fr.dRotGlobal);
      RSE_GAT_AddMatchedFeatureList(e->pGat, j, i, 1, R, &value, A, B);
      matched = 1;
    }
  }

  // A shortage set by an earlier frame survives a good match here. A frame with no candidates does
  // not raise the flag.
  if (entryFlag == 0 && matched) e->bTooFewMatches = 0;
  if (!matched && nCand > 0) e->bTooFewMatches = 1;

  if (i > 0) {
    // With no link at all, the frame is tied to its predecessor by the prediction, so the solve
    // below still has a relation for it.
    if (!matched) {
      A->nCount = 0;
      double R[9];
      RelativeRotation(R, e->pFrames[i - 1].dRotGlobal, fr.dRotGlobal);
      RSE_GAT_AddMatchedFeatureList(e->pGat, i - 1, i, 1, R, &value, A, B);
    }
    RSE_GAT_CalcGloableRotation(e->pGat, i, fr.dRotGlobal, e->nDirection);
    // Refinement needs real point pairs, so it runs only against the first accepted candidate,
    // after the solve.
    if (firstAccepted >= 0) RSE_SAMRefineMatchedRotation(e, i, firstAccepted);
    for (int32_t c = 0; c < nCand; ++c) {
      // The foreground rotation is tried only when frame 0 is itself a candidate of this frame.
      if (candidates[c] != 0) continue;
      bool ok = GAT_CalcGloableRotationForeGround(e->pGat, i, fr.dRotFg, e->nDirection) != 0;
      if (ok && e->bVertical) ok = VerticalForegroundHolds(e, img, fr.dRotFg, fr.dRotGlobal);
      // The position in this list is also the index into the foreground weight arrays that the
      // projection fills.
      if (ok && !e->bOneSided && e->pFgIndices && e->nFgCount < e->nMaxImageCount)
        e->pFgIndices[e->nFgCount++] = i;
      break;
    }
  }
  return finish(result);
}

// Lays an aligned frame onto the cylinder: outline, body regions, weights, then pixels and mask in
// one buffer. On success the buffer stays in pProjected; the outline, edge points and weight map
// are temporary.
LUMI_API int32_t RSE_GAT_ProjectOneImg(NprsEngine* e, int32_t i) {
  if (!e || !e->pFrames || !e->pLayout || !e->pProjected || i < 0 || i >= e->nMaxImageCount || i >= RSE_MAX_FRAMES)
    return 2;
  NprsFrameRecord& fr = e->pFrames[i];
  MosaicLayoutRecord* layout = e->pLayout;
  MemMgrEx* stage = e->pStagePool;
  NprsSetSweepFlags(e);
  // Refreshes the Q12 copies from the solved rotations, where 1.0 becomes 4096, before the
  // projection receives the record.
  RSE_CTMMatrixFixedPoint(fr.nRotFgQ12, fr.dRotFg);
  RSE_CTMMatrixFixedPoint(fr.nRotGlobalQ12, fr.dRotGlobal);

  ImageRect rect;
  int32_t centre[2];
  int32_t* points = nullptr;
  int32_t count = 0;
  int32_t code = RSE_MLMCalculateEdgeLinkInDst_oneImg(e->nWidth, e->nHeight, e->dFocal, fr.dRotGlobal, &rect, centre,
                                                      &points, &count, 1.0, e->nDirection, e->nProjection,
                                                      e->bVertical, stage);
  if (code != 0) return code;
  ScanRegion* outline = &layout->pOutlines[i];
  // Every exit from here on must call this, as the outline and the edge points live in the stage
  // pool.
  auto releaseOutline = [&]() {
    RSE_SRMReleaseScanRegion(outline, stage);
    MMemFree_EX(stage, points);
    points = nullptr;
  };
  outline->rcBounds = rect;
  code = RSE_MLMScanLines_oneimg(points, count, outline, stage);
  if (code != 0) {
    releaseOutline();
    return code;
  }

  if (fr.pFaces && fr.pFaces->nCount > 0) {
    const FaceResult* faces = fr.pFaces;
    int32_t best = 0;
    // Areas in double: a detector's corners anywhere in i32 leave its differences and their
    // product exact for every face inside a frame, and in range for any other.
    double bestArea = -1.0;
    for (int32_t k = 0; k < faces->nCount; ++k) {
      const int32_t* r = faces->pRects + 4 * k;
      const double area = (static_cast<double>(r[2]) - r[0]) * (static_cast<double>(r[3]) - r[1]);
      if (area > bestArea) {
        bestArea = area;
        best = k;
      }
    }
    // All faces are passed, but with the code of the largest one; on equal areas the first is
    // taken.
    code = RSE_MLMGetScanRegionOfBodies(&layout->ppBodyRegions[i], &layout->pBodyCounts[i], e->nWidth, e->nHeight,
                                        faces->pRects, faces->nCount, faces->pCodes[best], fr.dRotGlobal, e->dFocal,
                                        e->nDirection, e->nProjection, e->bVertical, stage);
    if (code != 0) {
      releaseOutline();
      return code;
    }
  }

  int32_t flag = 0, width = 0, height = 0, cap = 0;
  uint16_t* map = nullptr;
  RSE_ThirdImgProWeight(e, i, &flag, &map, stage);
  // Weights are computed only if the call above neither set the flag nor supplied a map.
  if (flag == 0 && !map) {
    code = RSE_CalculateProjectWeights(layout, i, 0, &map, &width, &height, &cap, stage);
    if (code != 0) {
      releaseOutline();
      return code;
    }
    for (int32_t k = 0; k < e->nFgCount; ++k)
      if (e->pFgIndices[k] == i) {
        // The list borrows the map for the duration of the projection; it does not own it.
        e->pFgWeightMaps[k] = map;
        e->pFgWeightCaps[k] = cap;
        e->pFgWeightWidths[k] = width;
        e->pFgWeightHeights[k] = height;
      }
  }
  // Frees the map and clears the list's pointers to it together, so no foreground entry is left
  // pointing at freed memory.
  auto releaseMap = [&]() {
    MMemFree_EX(stage, map);
    map = nullptr;
    ReleaseFgWeights(e, i);
  };

  // Frame 0's copy outlives its own projection and goes once half the slots are reached: with 9
  // slots, from frame 5 on. The threshold is at least 1, so frame 0 never loses its pixels before
  // being projected itself.
  if (i >= (e->nMaxImageCount + 1) / 2 && e->pSrcImages[0]) NprsReleaseFrameCopy(e, 0);

  rect = outline->rcBounds;
  if (RSE_SRMIsRectEmpty(&rect)) {
    releaseMap();
    releaseOutline();
    return 4;
  }
  const ImageMatrix* src = e->pSrcImages[i];
  if (!src) {
    releaseMap();
    releaseOutline();
    return 2;
  }
  // One allocation holds pixels, header space, a mask of one bit per pixel in rows padded to 4
  // bytes, and working space. For 100 x 50 semi-planar with bProjHorizontal set: 7500 + 40 + 800 +
  // 100 + 1616 = 10056 bytes. The sum is 64-bit so that the limit check below sees the true size.
  const int64_t w = rect.right - rect.left, h = rect.bottom - rect.top;
  const int64_t pixels = IsSemiPlanar420(src->format) ? (3 * w * h) >> 1 : 2 * w * h;
  const int64_t size =
      pixels + 40 + h * (((w + 31) >> 5) * 4) + (e->bProjHorizontal ? ((h + 1) >> 1) * 4 : 0) + 16 * w + 16;
  // Taken from the engine's outer pool, unlike the stage pool temporaries, so the failure path
  // must free it to the same pool.
  void* buffer = size <= INT32_MAX ? MMemAlloc_EX(e->pMemPool, static_cast<uint32_t>(size)) : nullptr;
  if (!buffer) {
    RSE_LOG_FAIL("no memory!");
    releaseMap();
    releaseOutline();
    return 4;
  }
  e->pProjected[i].nSize = static_cast<int32_t>(size);
  e->pProjected[i].pBuffer = buffer;

  MMMask* mask = nullptr;
  code = e->nDirection == 0 ? RSE_PMMProject2CylinderHorzForMT(buffer, &mask, src, &fr, layout, i, 10, 20)
                            : RSE_PMMProject2CylinderVertForMT(buffer, &mask, src, &fr, layout, i, 10, 20);
  if (code != 0) {
    // An unprojected frame keeps no buffer: the stitch counts only frames with a mask.
    MMemFree_EX(e->pMemPool, buffer);
    e->pProjected[i].pBuffer = nullptr;
    e->pProjected[i].nSize = 0;
    releaseMap();
    releaseOutline();
    return code;
  }
  // The mask lies inside the buffer and must not be freed on its own.
  e->pProjected[i].pMask = mask;
  RSE_RefinFaceRect(layout, i);
  releaseMap();

  // The last slot has been projected, so the face detector and tracker are no longer needed.
  if (i == e->nMaxImageCount - 1) {
    RSE_SEK_NFD_FreeFaceDetection(&e->pFaceDetect);
    RSE_SEK_fot_release(&e->pFotTracker);
  }
  releaseOutline();
  if (i > 0 && e->pSrcImages[i]) NprsReleaseFrameCopy(e, i);
  return 0;
}

}  // extern "C"
