// Detection driver: the pyramid walk from the largest face size down to the model window,
// sparse scans per level and rotation (coarse levels on a full grid, fine levels alternating
// a fresh grid with positions carried from the previous level), then grouping, association
// and verification per pass and a final round.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "fd_group.h"
#include "fd_run.h"
#include "fd_scan_simd.h"
#include "lumi_face.h"

namespace {

constexpr double kStep = 0.8333333333333334;  // 1 / 1.2
constexpr int32_t kSeqHeader = 56;

inline int32_t wrap_mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

bool bordered(const FaceEngineRecord* e) {
  return static_cast<int32_t>(e->W / e->currentFactor) < 36 || static_cast<int32_t>(e->H / e->currentFactor) < 36;
}

// Entries a list may fill from its start: list 1 (with the areas behind it) the whole block,
// a coarse list of another rotation up to the next list's start.
int32_t room_of(const FaceEngineRecord* e, const FDPosition* list) {
  const FDPosition* end = e->positions[0] + e->positionEntries;
  if (list == e->positions[0]) return e->positionEntries;
  if (list == e->positions[1]) return static_cast<int32_t>(e->positions[2] - list);
  if (list == e->positions[2]) return static_cast<int32_t>(e->positions[3] - list);
  if (list == e->positions[3]) return static_cast<int32_t>(end - list);
  return 0;
}

// Working-image square of a level position; false when a framed level leaves less than the
// model window inside the working image.
bool to_working(const FaceEngineRecord* e, int32_t x, int32_t y, int32_t* x0, int32_t* y0, int32_t* size) {
  const int32_t k = e->levelFactorQ10;
  if (!bordered(e)) {
    *x0 = (k * x + 512) >> 10;
    *y0 = (k * y + 512) >> 10;
    *size = (k * 20 + 512) >> 10;
    return true;
  }
  int32_t a = (k * (x - 10) + 512) >> 10, b = (k * (y - 10) + 512) >> 10;
  const int32_t s = (k * 20 + 512) >> 10;
  const int32_t right = a + s < e->W - 1 ? a + s : e->W - 1;
  const int32_t bottom = b + s < e->H - 1 ? b + s : e->H - 1;
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  const int32_t sz = right - a < bottom - b ? right - a : bottom - b;
  if (sz < 20) return false;
  *x0 = a;
  *y0 = b;
  *size = sz;
  return true;
}

// Inside a confirmed face; most scans have none.
inline bool in_confirmed(const fpnfSeq* q, int32_t pos) { return q->total != 0 && FDInsideConfirmedFace(q, pos); }

inline bool in_limits(const FaceEngineRecord* e, int32_t pos) {
  const int32_t x = pos & 511, y = pos >> 9;
  return pos >= 0 && x <= e->levelWidth - 20 && y <= e->levelHeight - 20;
}

// The first `first` stages over a list, in list order, survivors into `area` (room entries;
// the excess is counted). Windows inside a confirmed face, without contrast (when asked), or
// less than the skip distance after an evaluated window that failed at stage `skipBelow` or
// earlier are not run. Each survivor is then handed to visit(i, res, conf, end) in order, with
// res the runner's result from stage `first` on (conf its confidence when it passed) and end
// the survivors known so far, which always include the next one when there is one. Visits may
// rewrite entries they have been handed.
template <class Visit>
int32_t scan_list(LUTSparseClassifierCascade* c, const FDPosition* list, int32_t count, int32_t r, int32_t skip,
                  FaceEngineRecord* e, FDPosition* area, int32_t room, bool needContrast, int32_t skipBelow,
                  int32_t first, Visit visit) {
  // Every window would fail the first stage (a reject-all view): nothing to scan.
  if (!c || count <= 0 || (c->count > 0 && c->stages && fd_stage_rejects_all(&c->stages[0]))) return 0;
  const int32_t full = c->count, cut = full < first ? full : first;
  int32_t ns = 0, visited = 0, conf = 0;
  // Eight windows at a time through the vector body where there is one, the first stages and
  // a few of the later ones (where most survivors fail). The rules below pass over the window
  // right after one that failed, so the eight are every other window from the one asked for
  // while they lie within two loads, else eight neighbours. Results wait in a ring by list
  // index until asked for.
  constexpr int32_t kLaneStages = 12;
  constexpr int32_t kRing = 64;
  FdScanPlan plan;
  const bool vector = fd_PlanFirstStages(&plan, c, r, cut > kLaneStages ? cut : kLaneStages);
  int32_t ringRes[kRing], ringDeep[kRing], ringAt[kRing];
  for (int32_t k = 0; k < kRing; ++k) ringAt[k] = -1;
  auto lanes = [&](int32_t i) {
    FDPosition eight[8];
    int32_t res8[8], deep8[8];
    if (i + 15 <= count && list[i + 14].pos - list[i].pos <= 31) {
      for (int32_t k = 0; k < 8; ++k) eight[k] = list[i + 2 * k];
      if (fd_FirstStages8(&plan, c, eight, cut, res8, deep8)) {
        for (int32_t k = 0; k < 8; ++k) {
          const int32_t at = (i + 2 * k) & (kRing - 1);
          ringAt[at] = i + 2 * k;
          ringRes[at] = res8[k];
          ringDeep[at] = deep8[k];
        }
        return true;
      }
    }
    if (i + 8 > count || !fd_FirstStages8(&plan, c, list + i, cut, res8, deep8)) return false;
    for (int32_t k = 0; k < 8; ++k) {
      const int32_t at = (i + k) & (kRing - 1);
      ringAt[at] = i + k;
      ringRes[at] = res8[k];
      ringDeep[at] = deep8[k];
    }
    return true;
  };
  // Later-stage results of the survivors not yet visited (at most two wait), by survivor index.
  int32_t known[4];
  auto hand = [&](int32_t i) {
    int32_t res = known[i & 3];
    if (res > 0) res = fd_RunSparse(c, &area[i], r, &conf, first);
    visit(i, res, conf, area + ns);
  };
  // The confirmed faces do not change during a scan. A window before skipBefore lies less than
  // the skip distance after an evaluated window that failed early (the start counts as one at -1).
  const fpnfSeq* confirmed = e->confirmed;
  const bool anyConfirmed = confirmed && confirmed->total != 0;
  int32_t skipBefore = 0 >= skipBelow ? -1 + skip : INT32_MIN;
  for (int32_t i = 0; i < count; ++i) {
    const FDPosition p = list[i];
    if (p.pos < skipBefore) continue;
    if ((needContrast && p.iv == 0) || (anyConfirmed && FDInsideConfirmedFace(confirmed, p.pos))) continue;
    int32_t res, later = 1;
    const int32_t at = i & (kRing - 1);
    if (vector && (ringAt[at] == i || lanes(i))) {
      res = ringRes[at];
      later = ringDeep[at];
    } else {
      c->count = cut;
      res = fd_RunSparse(c, &p, r, &conf, 0);
      c->count = full;
    }
    skipBefore = res <= 0 && res >= skipBelow ? p.pos + skip : INT32_MIN;
    if (res <= 0) continue;
    if (ns < room) {
      known[ns & 3] = later;
      area[ns++] = p;
      while (visited + 1 < ns) hand(visited++);
    } else {
      ++e->positionsDropped;
    }
  }
  while (visited < ns) hand(visited++);
  return ns;
}

void bind_level(FaceEngineRecord* e) {
  for (int32_t v = 0; v < 5; ++v) nfSetImagesForSparseClassifierCascade(e->sparse[v], 0, 1.0);
}

// Level image from the working image, with a grey frame of 10 pixels for small levels, then
// its integrals and box levels.
void build_level(FaceEngineRecord* e) {
  ZoomFDAndToGray_YUV422(e, nullptr, 0);
  fpnfImageHeader* lv = e->levels[0];
  int32_t w = e->levelWidth, h = e->levelHeight;
  if (w < 36 || h < 36) {
    const int32_t st = lv->step;
    for (int32_t y = h - 1; y >= 0; --y) memmove(lv->data + (y + 10) * st + 10, lv->data + y * st, w);
    for (int32_t y = 0; y < h + 20; ++y) {
      uint8_t* row = lv->data + y * st;
      if (y < 10 || y >= h + 10) {
        memset(row, 128, w + 20);
      } else {
        memset(row, 128, 10);
        memset(row + w + 10, 128, 10);
      }
    }
    w += 20;
    h += 20;
    e->levelWidth = w;
    e->levelHeight = h;
  }
  infIntegralImage_8u16u_32s_C1R_Sparse_32shift(
      lv->data, lv->step, reinterpret_cast<uint16_t*>(e->integral16->data), e->integral16->step,
      e->alternation == 0 ? reinterpret_cast<int32_t*>(e->sqIntegral->data) : nullptr, e->sqIntegral->step, w, h);
  for (int32_t k = 1; k <= 3; ++k) fpnf_ComputeimgpyramidbasedonIntegral(e->levels[k], e->integral16, w, h, k, 0, 0);
}

int32_t carried_sum(const FaceEngineRecord* e, int32_t rotations) {
  int32_t s = 0;
  for (int32_t r = 0; r < rotations; ++r)
    for (int32_t v = 0; v < 5; ++v) s += e->carried[r][v];
  return s;
}

inline bool view_in(const FDCandidate* c, int32_t lo, int32_t hi) { return c->view >= lo && c->view <= hi; }

void copy_seq(fpnfSeq* dst, fpnfSeq* src, MemHandle mem) {
  for (int32_t i = 0; i < src->total; ++i) fpnf_nfSeqPush(dst, fpnf_nfGetSeqElem(src, i, nullptr), mem);
}

// The detection's sequences in the engine record.
constexpr int32_t kSeqs = 11;
void seq_slots(FaceEngineRecord* e, fpnfSeq** out[kSeqs]) {
  out[0] = &e->candidates;
  out[1] = &e->confirmed;
  out[2] = &e->work;
  for (int32_t k = 0; k < 4; ++k) out[3 + k] = &e->rotationCandidates[k];
  out[7] = &e->remainder12[0];
  out[8] = &e->remainder12[1];
  out[9] = &e->remainder34[0];
  out[10] = &e->remainder34[1];
}

// Clears every sequence, releases the storage and forgets both.
void end_detection(FaceEngineRecord* e, MemHandle mem) {
  fpnfSeq** list[kSeqs];
  seq_slots(e, list);
  for (int32_t k = 0; k < kSeqs; ++k) {
    fpnf_nfClearSeq(*list[k]);
    *list[k] = nullptr;
  }
  fpnf_nfReleaseMemStorage(&e->storage, mem);
}

}  // namespace

extern "C" {

LUMI_API void UpdateMaxFaceFactor(FaceEngineRecord* engine, DetectedFaceList* list) {
  (void)engine;
  (void)list;
}

LUMI_API void FDBuildScanPositions(FaceEngineRecord* e, FDPosition* list, int32_t* count, int32_t yLimit,
                                   int32_t step, int32_t xLimit) {
  if (!count) return;
  *count = 0;
  if (!e || !list || step <= 0) return;
  const int32_t room = room_of(e, list);
  const double factor = e->currentFactor;
  const int32_t k = e->levelFactorQ10;
  const fpnfImageHeader* skin = e->skinMap;
  const bool all = factor > 2.0;
  const bool framed = bordered(e);
  const int32_t mw = skin ? skin->width : 0, mh = skin ? skin->height : 0;
  int32_t n = 0;
  for (int32_t yq = 0; yq <= yLimit; yq += step) {
    const int32_t y = (yq + 512) >> 10;
    if (framed && y + 10 >= e->levelHeight - 10) break;
    int32_t row = framed ? (k * y) >> 11 : (k * (y + 10)) >> 11;
    if (row >= mh) row = mh - 1;
    if (row < 0) row = 0;
    const uint8_t* cells = mw > 0 && mh > 0 ? skin->data + static_cast<intptr_t>(row) * skin->step : nullptr;
    for (int32_t xq = 0; xq <= xLimit; xq += step) {
      const int32_t x = (xq + 512) >> 10;
      if (framed && x + 10 >= e->levelWidth - 10) break;
      bool take = all;
      if (!take && cells) {
        int32_t col = ((k * 10) >> 11) + (framed ? (k * (x - 10)) >> 11 : (x * k) >> 11);
        if (col >= mw) col = mw - 1;
        if (col < 0) col = 0;
        take = cells[col] == 1;
      }
      if (!take) continue;
      if (n >= room) {
        ++e->positionsDropped;
        continue;
      }
      list[n].pos = (y << 9) | x;
      list[n].iv = 0;
      ++n;
    }
  }
  *count = n;
}

LUMI_API int32_t FDInsideConfirmedFace(const fpnfSeq* confirmed, int32_t pos) {
  if (!confirmed) return 0;
  const int32_t cx = (pos & 511) + 10, cy = (pos >> 9) + 10;
  for (int32_t i = 0; i < confirmed->total; ++i) {
    const FDCandidate* c = static_cast<const FDCandidate*>(fpnf_nfGetSeqElem(confirmed, i, nullptr));
    if (cx > c->x && cx < c->x + c->width && cy > c->y && cy < c->y + c->height) return 1;
  }
  return 0;
}

LUMI_API void FDCollectConfirmedFaces(MemHandle mem, const DetectedFaceList* R, fpnfSeq* seq,
                                      const FaceEngineRecord* e) {
  if (!seq || !R || !e) return;
  fpnf_nfClearSeq(seq);
  if (!(e->levelFactor > 0.0f)) return;
  const int32_t c = static_cast<int32_t>(1024.0f / e->levelFactor);
  for (int32_t i = 0; i < R->count; ++i) {
    if (R->state[i] == 0) continue;
    const FaceRect& f = R->rects[i];
    const FDCandidate q{0,
                        0,
                        wrap_mul(c, f.left) >> 10,
                        wrap_mul(c, f.top) >> 10,
                        (wrap_mul(c, f.right - f.left) + c) >> 10,
                        (wrap_mul(c, f.bottom - f.top) + c) >> 10,
                        0};
    fpnf_nfSeqPush(seq, &q, mem);
  }
}

LUMI_API void FDPushCandidate(MemHandle mem, const FDPosition* entry, const FDPosition* end,
                              LUTSparseClassifierCascade* c, fpnfSeq* seq, int32_t confidence, int32_t view,
                              int32_t rotation, FaceEngineRecord* e) {
  if (!entry || !c || !seq || !e) return;
  const int32_t pos = entry->pos;
  int32_t x0, y0, size;
  if (!to_working(e, pos & 511, pos >> 9, &x0, &y0, &size)) return;
  const FDCandidate a{confidence, 16 * rotation + view, x0, y0, size, size, 1};
  if (!fpnf_nfSeqPush(seq, &a, mem)) return;
  // One neighbour: the next column unless the list holds it anyway, else the next row.
  // Probes that leave the level's limits are not run.
  FDPosition probe{pos + 1, entry->iv};
  int32_t conf = 0;
  bool ok = false;
  const bool listed = end && entry + 1 < end && entry[1].pos == pos + 1;
  if (!listed && in_limits(e, probe.pos) && (pos & 511) < 511)
    ok = fd_RunSparse(c, &probe, rotation, &conf, 0) > 0;
  if (!ok) {
    probe.pos = pos + 512;
    if (!in_limits(e, probe.pos)) return;
    ok = fd_RunSparse(c, &probe, rotation, &conf, 0) > 0;
    if (!ok) return;
  }
  if (!to_working(e, probe.pos & 511, probe.pos >> 9, &x0, &y0, &size)) return;
  const FDCandidate b{conf, 16 * rotation + view, x0, y0, size, size, 1};
  fpnf_nfSeqPush(seq, &b, mem);
}

LUMI_API void FDScanLevelSparse(MemHandle mem, DetectedFaceList* R, LUTSparseClassifierCascade* c,
                                FDPosition* list, int32_t r, int32_t count, fpnfSeq* cands, FaceEngineRecord* e,
                                int32_t skip, int32_t v) {
  if (count <= 0 || !c || !list || !e || r < 1 || r > 4 || v < 0 || v > 4) return;
  int32_t start = count;
  for (int32_t q = 0; q < r - 1; ++q)
    for (int32_t k = 0; k < 5; ++k) start += e->carried[q][k];
  for (int32_t k = 0; k < v; ++k) start += e->carried[r - 1][k];
  const int32_t room = room_of(e, list) - start;
  if (room <= 0 && e->alternation == 0) return;
  FDPosition* area = list + start;
  FDCollectConfirmedFaces(mem, R, e->confirmed, e);
  int32_t conf = 0;
  if (e->alternation == 1) {
    const int32_t n = e->carried[r - 1][v];
    for (int32_t i = 0; i < n; ++i) {
      if (!in_limits(e, area[i].pos) || in_confirmed(e->confirmed, area[i].pos)) continue;
      if (fd_RunSparse(c, &area[i], r, &conf, 3) > 0)
        FDPushCandidate(mem, &area[i], area + n, c, cands, conf, v, r, e);
    }
    return;
  }
  int32_t kept = 0;
  scan_list(c, list, count, r, skip, e, area, room, true, -2, 3,
            [&](int32_t i, int32_t res, int32_t conf, const FDPosition* end) {
              if (res > 0) FDPushCandidate(mem, &area[i], end, c, cands, conf, v, r, e);
              if (res > 0 || res < -5) {
                const int32_t x = area[i].pos & 511, y = area[i].pos >> 9;
                int32_t nx = ((x * 78643 + 32768) >> 16) + 2, ny = ((y * 78643 + 32768) >> 16) + 2;
                if (nx > 511) return;  // beyond any level
                area[kept].pos = (ny << 9) | nx;
                area[kept].iv = area[i].iv;
                ++kept;
              }
            });
  e->carried[r - 1][v] += kept;
}

LUMI_API void FDScanLevelSparseViews(MemHandle mem, DetectedFaceList* R, LUTSparseClassifierCascade* c,
                                     FDPosition* list, int32_t r, int32_t count, fpnfSeq* cands,
                                     FaceEngineRecord* e, int32_t skip, int32_t v) {
  if (count <= 0 || !c || !list || !e || r < 1 || r > 4) return;
  FDCollectConfirmedFaces(mem, R, e->confirmed, e);
  const int32_t room = room_of(e, list) - count;
  FDPosition* area = list + count;
  scan_list(c, list, count, r, skip, e, area, room, false, -1, 2,
            [&](int32_t i, int32_t res, int32_t conf, const FDPosition* end) {
              if (res > 0) FDPushCandidate(mem, &area[i], end, c, cands, conf, v, e->rotation, e);
            });
}

LUMI_API int32_t fpnf_nfHaarDetectObjects(MemHandle mem, FaceEngineHandle handle, fpnfMemStorage* storage,
                                          NfdProgressCallback callback, void* user) {
  FaceEngine* h = static_cast<FaceEngine*>(handle);
  if (!h || !h->record || !h->list || !storage) return 2;
  FaceEngineRecord* e = h->record;
  DetectedFaceList* R = h->list;
  const int32_t mode = e->mode;
  int32_t V = 1;
  if (mode == 8) V = 4;
  if (mode == 2) V = 3;
  if (mode >= 3 && mode <= 6) e->rotation = mode - 2;
  const bool multi = mode == 2 || mode == 8;

  e->storage = storage;
  e->groupCounter = 1;
  fpnfSeq** seqs[kSeqs];
  seq_slots(e, seqs);
  for (int32_t k = 0; k < kSeqs; ++k) *seqs[k] = nullptr;
  for (int32_t k = 0; k < kSeqs; ++k) {
    *seqs[k] = fpnf_nfCreateSeq(0, kSeqHeader, sizeof(FDCandidate), storage, mem);
    if (!*seqs[k]) {
      end_detection(e, mem);
      return 4;
    }
  }
  for (int32_t i = 0; i < e->maxFaces; ++i) R->state[i] = 0;
  e->alternation = 0;
  memset(e->carried, 0, sizeof(e->carried));
  memset(e->positionCount, 0, sizeof(e->positionCount));
  e->positionsDropped = 0;
  double low = e->lowFactor > 0.0 ? e->lowFactor / 1.2 : e->currentFactor;
  for (int32_t k = 0; k < 4; ++k) low /= 1.2;
  e->lowFactor = low;
  const int32_t S = 20 * e->scale;
  const int32_t maxW = S < 511 ? S : 511;
  int64_t stateSum = 0;

  do {
    UpdateMaxFaceFactor(e, R);
    const double f = e->currentFactor;
    e->levelFactor = static_cast<float>(f);
    int32_t lw = static_cast<int32_t>(e->W / f), lh = static_cast<int32_t>(e->H / f);
    e->levelFactorQ10 = static_cast<int32_t>(f * 1024.0);
    const int32_t frame = lw < 36 || lh < 36 ? 20 : 0;
    // A level that does not fit the level and integral images is skipped.
    if (lw >= 0 && lh >= 0 && lw + frame <= maxW && lh + frame <= S) {
      e->levelWidth = lw;
      e->levelHeight = lh;
      build_level(e);
      for (int32_t p = 0; p < V; ++p) {
        int32_t r;
        if (multi)
          r = e->rotationLock ? e->rotation : p + 1;
        else if (mode >= 3 && mode <= 6)
          r = mode - 2;
        else
          r = e->rotation;
        e->rotation = r;
        const int32_t skip = 2;
        const int32_t step = e->levelFactorQ10 > 1843.2 ? 1024 : 1536;
        const int32_t xl = e->levelWidth - 20, yl = e->levelHeight - 20;
        fpnfSeq* G = e->rotationCandidates[r - 1];
        if (f > e->lowFactor) {
          if (xl >= 0 && yl >= 0) {
            for (int32_t v = 0; v < 5; ++v) e->carried[r - 1][v] = 0;
            e->positionCount[r - 1] = 0;
            bind_level(e);
            FDPosition* list = e->positions[r - 1];
            FDBuildScanPositions(e, list, &e->positionCount[r - 1], yl * 1024, step, xl * 1024);
            fpnf_ComputeSparseInvVar_32shift(e->sparse[0], 4, list, e->positionCount[r - 1]);
            for (int32_t v = 0; v < 5; ++v) {
              FDScanLevelSparseViews(mem, R, e->sparse[v], list, r, e->positionCount[r - 1], e->candidates, e, skip,
                                     v);
              FDGroupCandidatesByView(mem, e->candidates, G, e);
            }
          }
        } else {
          bool scan = true;
          if (e->alternation == 0 && (r == 1 || e->rotationLock || !multi)) {
            if (xl >= 0 && yl >= 0) {
              bind_level(e);
              memset(e->carried, 0, sizeof(e->carried));
              e->positionCount[0] = 0;
              FDBuildScanPositions(e, e->positions[0], &e->positionCount[0], yl * 1024, step, xl * 1024);
              fpnf_ComputeSparseInvVar_32shift(e->sparse[0], 4, e->positions[0], e->positionCount[0]);
            } else {
              scan = false;
            }
          }
          if (scan) {
            for (int32_t v = 0; v < 5; ++v)
              FDScanLevelSparse(mem, R, e->sparse[v], e->positions[0], r, e->positionCount[0], e->candidates, e,
                                skip, v);
            FDGroupCandidatesByView(mem, e->candidates, G, e);
          }
        }
        if (fabs(f - e->lowFactor * 1.2) <= ldexp(1.0, -52)) {
          if ((mode >= 3 && mode <= 7) || (mode == 8 && r == 4) || (mode == 2 && r == 3))
            e->alternation ^= 1;
          else if (G->total != 0)
            e->alternation ^= 1;
        }
        FDAssociateFaceLists(R, e, G, e->work, mem, &e->faceList, callback, user);
        FDVerifyCandidatesHaar(mem, R, e);
        if (multi && !e->rotationLock)
          for (int32_t i = 0; i < R->count; ++i) stateSum += R->state[i];
        // A rejected entry keeps its place in the list otherwise: false groups of the coarse
        // levels would use up the face limit before the finer levels' faces come.
        fd_CompactFaces(R, e);
        if (multi && !e->rotationLock) {
          if (R->count != 0 && stateSum != 0) {
            e->rotationLock = 1;
            break;
          }
        }
        if (multi && e->rotationLock) break;
      }
    }
    // Level step.
    if (e->rotationLock) {
      e->currentFactor *= kStep;
      if (e->currentFactor <= e->lowFactor) e->alternation ^= 1;
      int32_t s = 0;
      for (int32_t v = 0; v < 5; ++v) s += e->carried[e->rotation - 1][v];
      if (e->alternation == 1 && s == 0) {
        e->alternation = 0;
        e->currentFactor *= kStep;
      }
    } else {
      if (multi) e->rotation = 1;
      e->currentFactor *= kStep;
      if (e->currentFactor <= e->lowFactor) e->alternation ^= 1;
      if (e->alternation == 1 && carried_sum(e, 4) == 0) {
        e->alternation = 0;
        e->currentFactor *= kStep;
      }
    }
  } while (e->currentFactor >= e->endFactor);

  // Final round.
  if (multi && !e->rotationLock) {
    fpnfSeq* set[3];
    for (int32_t k = 0; k < 3; ++k) {
      set[k] = fpnf_nfCreateSeq(0, kSeqHeader, sizeof(FDCandidate), storage, mem);
      if (!set[k]) {
        end_detection(e, mem);
        return 4;
      }
    }
    for (int32_t i = 0; i < e->candidates->total; ++i) {
      const FDCandidate* c = static_cast<const FDCandidate*>(fpnf_nfGetSeqElem(e->candidates, i, nullptr));
      fpnfSeq* to = c->view < 31 ? set[0] : (c->view <= 46 ? set[1] : set[2]);
      if (!fpnf_nfSeqPush(to, c, mem)) {
        end_detection(e, mem);
        return 0;
      }
    }
    fpnf_nfClearSeq(e->candidates);
    // Each set is grouped under the rotation its views belong to; the third holds both
    // rotations 3 and 4. The first set that forms groups takes the lock.
    const int32_t tries[4][2] = {{0, 1}, {1, 2}, {2, 3}, {2, 4}};
    bool locked = false;
    for (int32_t t = 0; t < 4 && !locked; ++t) {
      fpnfSeq* s = set[tries[t][0]];
      const int32_t r = tries[t][1];
      if (r > V) break;
      e->rotation = r;
      fpnfSeq* G = e->rotationCandidates[r - 1];
      FDGroupCandidatesByView(mem, s, G, e);
      if (G->total != 0) {
        FDAssociateFaceLists(R, e, G, e->work, mem, &e->faceList, callback, user);
        e->rotationLock = 2;
        copy_seq(e->work, s, mem);
        locked = true;
      } else if (!(t == 2 && V >= 4)) {
        copy_seq(e->candidates, s, mem);
      }
    }
    if (!locked) e->rotation = 1;
  } else {
    const int32_t r = e->rotation;
    fpnf_nfClearSeq(e->confirmed);
    for (int32_t i = 0; i < e->candidates->total; ++i) {
      const FDCandidate* c = static_cast<const FDCandidate*>(fpnf_nfGetSeqElem(e->candidates, i, nullptr));
      if (view_in(c, 16 * r - 1, 16 * r + 15)) fpnf_nfSeqPush(e->confirmed, c, mem);
    }
    fpnfSeq* G = e->rotationCandidates[r - 1];
    FDGroupCandidatesByView(mem, e->confirmed, G, e);
    fpnf_nfClearSeq(e->candidates);
    copy_seq(e->candidates, e->confirmed, mem);
    FDAssociateFaceLists(R, e, G, e->work, mem, &e->faceList, callback, user);
  }
  FDVerifyCandidatesHaar(mem, R, e);
  if (e->rotationLock == 2) copy_seq(e->candidates, e->work, mem);
  FDFinalSelection(mem, R, e, e->candidates, e->work);
  fd_VerifyFinalFaces(mem, R, e);
  end_detection(e, mem);
  return 0;
}

}  // extern "C"
