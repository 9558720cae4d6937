// Candidates into faces: grouping of similar windows, association with the faces already
// listed (clustering, containment, output priority), verification of new faces with the
// Haar cascade of their view on a zoomed patch, and the final selection.
#include <stdint.h>
#include <string.h>

#include "fd_group.h"
#include "lumi_face.h"

namespace {

// Turns raw detection windows into a bounded list of faces. Similar windows are grouped, groups
// are matched to the faces already listed, and leftovers are clustered and appended until the list
// is full. New faces are then checked by running a Haar cascade over a small zoomed patch, and the
// final selection closes gaps and fills free places. The routines share the engine record's
// scratch sequences, patch and group counter, so they must not run at the same time on one record.
// During hit merging the height field of a candidate holds a group id, not a size.
constexpr int32_t kMaxInt = 0x7FFFFFFF;

inline FDCandidate* at(fpnfSeq* q, int32_t i) { return static_cast<FDCandidate*>(fpnf_nfGetSeqElem(q, i, nullptr)); }

int32_t similar_cb(const void* a, const void* b, void*) {
  return FDIsSimilarRect(static_cast<const FDCandidate*>(a), static_cast<const FDCandidate*>(b));
}

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
// The product is 32-bit, so sides must stay below 46341.
inline int32_t area(const FDCandidate& c) { return c.width * c.height; }

// Both ends of each range count as inside.
inline bool centre_in(const FDCandidate& c, int32_t l, int32_t t, int32_t r, int32_t b) {
  const int32_t cx = c.x + c.width / 2, cy = c.y + c.height / 2;
  return cx >= l && cx <= r && cy >= t && cy <= b;
}

// Patch pixel (c, r) at image offset s R (c + 0.5 - 25, r + 0.5 - 25) from the centre, R turning
// by the face's roll (positive: counter-clockwise on screen), so a rolled face comes out
// upright. Bilinear; points outside the image take its edge.
void zoom_turned(FaceEngineRecord* e, float s, int32_t cx, int32_t cy, float roll) {
  // Cosine and sine of 30 degrees. Of roll just the sign is used, so another angle would need
  // other constants here and in turned_hit.
  const float cs = 0.8660254f, sn = roll > 0.0f ? 0.5f : -0.5f;
  const int32_t W = e->W, H = e->H, step = e->gray->step;
  const uint8_t* src = e->gray->data;
  for (int32_t r = 0; r < 50; ++r) {
    uint8_t* d = e->patch->data + static_cast<intptr_t>(r) * e->patch->step;
    const float v = (static_cast<float>(r) + 0.5f - 25.0f) * s;
    for (int32_t c = 0; c < 50; ++c) {
      const float u = (static_cast<float>(c) + 0.5f - 25.0f) * s;
      // The trailing 0.5 turns a position measured from the image edge into one measured from
      // pixel centres, which the interpolation below expects.
      float X = static_cast<float>(cx) + u * cs + v * sn - 0.5f;
      float Y = static_cast<float>(cy) - u * sn + v * cs - 0.5f;
      X = X < 0.0f ? 0.0f : (X > static_cast<float>(W - 1) ? static_cast<float>(W - 1) : X);
      Y = Y < 0.0f ? 0.0f : (Y > static_cast<float>(H - 1) ? static_cast<float>(H - 1) : Y);
      int32_t ix = static_cast<int32_t>(X), iy = static_cast<int32_t>(Y);
      // The cell is held one short of the last column so that p0[1] exists. At the right edge the
      // fraction then becomes 1024, which selects exactly that last pixel. The row below does the
      // same, and both need an image of at least 2x2.
      if (ix > W - 2) ix = W - 2;
      if (iy > H - 2) iy = H - 2;
      const int32_t fx = static_cast<int32_t>((X - static_cast<float>(ix)) * 1024.0f);
      const int32_t fy = static_cast<int32_t>((Y - static_cast<float>(iy)) * 1024.0f);
      const uint8_t* p0 = src + static_cast<intptr_t>(iy) * step + ix;
      const uint8_t* p1 = p0 + step;
      const int32_t top = p0[0] * 1024 + fx * (p0[1] - p0[0]);
      const int32_t bot = p1[0] * 1024 + fx * (p1[1] - p1[0]);
      // Two 10-bit fractions make 20 bits to shift out. The largest value, 255 * 2^20, still fits
      // in 32 bits.
      d[c] = static_cast<uint8_t>((fy * (bot - top) + top * 1024) >> 20);
    }
  }
}

// The image square of a hit in the turned patch: its window's centre turned back. False when
// the turned window reaches outside the image, where the patch holds only repeated edge pixels.
bool turned_hit(float s, int32_t cx, int32_t cy, float roll, int32_t xi, int32_t yi, int32_t win, int32_t size,
                int32_t W, int32_t H, int32_t* x, int32_t* y) {
  // Must use the same turn as zoom_turned, or hits would be mapped to the wrong place.
  const float cs = 0.8660254f, sn = roll > 0.0f ? 0.5f : -0.5f;
  const float u = (static_cast<float>(xi) + 0.5f * static_cast<float>(win) - 25.0f) * s;
  const float v = (static_cast<float>(yi) + 0.5f * static_cast<float>(win) - 25.0f) * s;
  const float X = static_cast<float>(cx) + u * cs + v * sn, Y = static_cast<float>(cy) - u * sn + v * cs;
  // A square of side 40 turned by 30 degrees reaches 0.5 * 40 * 1.366, about 27.3 pixels, from its
  // centre along each axis.
  const float reach = 0.5f * static_cast<float>(size) * (cs + 0.5f);  // half the turned window's extent
  if (X - reach < 0.0f || Y - reach < 0.0f || X + reach > static_cast<float>(W) || Y + reach > static_cast<float>(H))
    return false;
  *x = static_cast<int32_t>(X - 0.5f * static_cast<float>(size) + 0.5f);
  *y = static_cast<int32_t>(Y - 0.5f * static_cast<float>(size) + 0.5f);
  return true;
}

// Empty slots take the last present entry behind them; the count becomes the present ones.
void compact(DetectedFaceList* R, const FaceEngineRecord* e) {
  // States 1, 0, 1, 1 move entry 3 into slot 1 and leave a count of 3. The order of the entries is
  // therefore not kept, and an index taken before the call may name another face after it.
  int32_t present = 0;
  const int32_t walk = R->count < e->maxFaces ? R->count : e->maxFaces;
  for (int32_t i = 0; i < walk; ++i) {
    if (R->state[i] == 0) {
      int32_t j = walk - 1;
      while (j > i && R->state[j] == 0) --j;
      // No present entry is left behind this slot, so it stays empty and is not counted.
      if (j <= i) continue;
      R->rects[i] = R->rects[j];
      R->view[i] = R->view[j];
      R->confirmed[i] = R->confirmed[j];
      R->state[i] = R->state[j];
      R->state[j] = 0;
    }
    ++present;
  }
  R->count = present;
}

// The widened rectangle of a confirmed (or present) entry: a fifth of the side on the chin side.
void widen(FaceRect* f, int32_t rotation) {
  const int32_t d = (f->right + 1 - f->left) / 20;
  // One edge at most is moved, chosen by the rotation; rotation 4 leaves the rectangle as it is.
  if (rotation == 2) f->right += d;
  if (rotation == 3) f->left -= d;
  if (rotation == 1) f->bottom += d;
}

// Clusters `n` candidates into labels and puts the best member of each label into `out`;
// returns the number written. `num` / `den`: an overlap counts when num x overlap exceeds
// den x either area.
int32_t cluster_best(const FDCandidate* c, int32_t n, int32_t* label, FDCandidate* out, int32_t num, int32_t den,
                     int32_t rotation) {
  // A label of -1 means not yet assigned. Clusters are grown from a seed until a pass adds
  // nothing, so two windows may share a label through a chain of others without overlapping
  // themselves.
  for (int32_t i = 0; i < n; ++i) label[i] = -1;
  int32_t labels = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (label[i] >= 0) continue;
    const int32_t cur = labels++;
    label[i] = cur;
    for (bool grew = true; grew;) {
      grew = false;
      for (int32_t k = 0; k < n; ++k) {
        if (label[k] != cur) continue;
        const int64_t ak = area(c[k]);
        for (int32_t m = 0; m < n; ++m) {
          if (m == k || label[m] >= 0) continue;
          const int64_t am = area(c[m]);
          const int64_t big = ak > am ? ak : am, small = ak > am ? am : ak;
          // The division truncates, so area ratios just under 5 still pass. Empty windows are left
          // out before they could divide by zero.
          if (small <= 0 || big / small > 4) continue;
          const int64_t ow = (c[k].x + c[k].width < c[m].x + c[m].width ? c[k].x + c[k].width : c[m].x + c[m].width) -
                             (c[k].x > c[m].x ? c[k].x : c[m].x);
          const int64_t oh =
              (c[k].y + c[k].height < c[m].y + c[m].height ? c[k].y + c[k].height : c[m].y + c[m].height) -
              (c[k].y > c[m].y ? c[k].y : c[m].y);
          if (ow <= 0 || oh <= 0) continue;
          const int64_t ov = ow * oh;
          // With num = 5 and den = 3 the overlap must exceed 60 % of one of the areas. A 20x20
          // window inside a 40x40 one overlaps by 400, and 2000 > 1200 joins them although the
          // larger area is covered by just a quarter.
          if (num * ov > den * ak || num * ov > den * am) {
            label[m] = cur;
            grew = true;
          }
        }
      }
    }
  }
  for (int32_t l = 0; l < labels; ++l) {
    int32_t best = -1;
    for (int32_t i = 0; i < n; ++i) {
      if (label[i] != l) continue;
      if (best < 0 || c[i].neighbors > c[best].neighbors) {
        best = i;
      } else if (c[i].neighbors == c[best].neighbors) {
        // On equal neighbour counts, rotation 1 lets a later member narrower than 25 take over,
        // while the other rotations prefer the higher confidence.
        if (rotation == 1 ? c[i].width < 25 : c[i].confidence > c[best].confidence) best = i;
      }
    }
    out[l] = c[best];
  }
  return labels;
}

// Members that no other member contains.
int32_t uncontained(const FDCandidate* c, int32_t n, FDCandidate* out) {
  // Being inside takes more than lying within: the container must have over four times the area,
  // and no side may touch. The output must not be the input array, as later comparisons still read
  // it.
  int32_t k = 0;
  for (int32_t a = 0; a < n; ++a) {
    bool inside = false;
    for (int32_t b = 0; b < n && !inside; ++b)
      inside = b != a && int64_t{area(c[b])} > 4 * int64_t{area(c[a])} && c[a].x > c[b].x && c[a].y > c[b].y &&
               c[a].x + c[a].width < c[b].x + c[b].width && c[a].y + c[a].height < c[b].y + c[b].height;
    if (!inside) out[k++] = c[a];
  }
  return k;
}

// Clusters T (one best member per cluster into C), then keeps in T the members of C that no
// other contains; `out` gets them flat with a mark array, to be freed by the caller. False
// when memory is out (nothing changed then).
struct Pruned {
  // This array first holds the copy of T that is clustered and is then overwritten with the
  // survivors. The mark array likewise serves as cluster labels first and as the caller's
  // selection marks afterwards.
  FDCandidate* t;
  int32_t* mark;
  int32_t n;
};
// T must not be empty. The caller releases both arrays with free_pruned whether the call succeeded
// or not.
bool cluster_and_prune(MemHandle mem, fpnfSeq* C, fpnfSeq* T, int32_t num, int32_t rotation, Pruned* out) {
  const int32_t m = T->total;
  out->t = fd_SeqToArray(T, mem);
  out->mark = static_cast<int32_t*>(fpnf_nfAlloc(m * 4, mem));
  out->n = 0;
  FDCandidate* best = static_cast<FDCandidate*>(fpnf_nfAlloc(m * static_cast<int32_t>(sizeof(FDCandidate)), mem));
  const bool ok = out->t && out->mark && best;
  if (ok) {
    const int32_t k = cluster_best(out->t, m, out->mark, best, num, 3, rotation);
    fpnf_nfClearSeq(C);
    for (int32_t j = 0; j < k; ++j) fpnf_nfSeqPush(C, &best[j], mem);
    // C already holds the best member of each cluster, so the contained ones remain there and
    // disappear from T alone.
    out->n = uncontained(best, k, out->t);
    fpnf_nfClearSeq(T);
    for (int32_t j = 0; j < out->n; ++j) fpnf_nfSeqPush(T, &out->t[j], mem);
  }
  fd_FreeArray(best, mem);
  return ok;
}

void free_pruned(Pruned* p, MemHandle mem) {
  fd_FreeArray(p->t, mem);
  fd_FreeArray(p->mark, mem);
}

// Index of the element with mark 2 that the output priority takes first, or -1.
int32_t select(const FDCandidate* c, const int32_t* mark, int32_t n, int32_t priority, int32_t cx, int32_t cy) {
  // Priority 0 takes the highest confidence, odd values the centre nearest to (cx, cy) by the sum
  // of both distances, and other even values the widest. Ties go to the earlier element, since the
  // comparisons are strict.
  int32_t best = -1;
  int64_t key = priority & 1 ? kMaxInt : -kMaxInt;
  for (int32_t i = 0; i < n; ++i) {
    if (mark[i] != 2) continue;
    if (priority == 0) {
      if (c[i].confidence > key) best = i, key = c[i].confidence;
    } else if (priority & 1) {
      const int64_t d = int64_t{iabs(c[i].x + (c[i].width >> 1) - cx)} + iabs(c[i].y + (c[i].width >> 1) - cy);
      if (d < key) best = i, key = d;
    } else if (c[i].width > key) {
      best = i, key = c[i].width;
    }
  }
  return best;
}

// The last hit against the earlier ones, most recent first: the similar hit to merge with
// (both ids then -1), or null after the last hit got its group id (or -1 when its similar
// hit is merged already).
FDCandidate* merge_partner(fpnfSeq* hits, FaceEngineRecord* e, FDCandidate** lastOut) {
  // There must be at least one hit. The returned pointers refer to elements of the sequence
  // itself, so the ids written here stay with the hits for later calls.
  FDCandidate* last = at(hits, hits->total - 1);
  *lastOut = last;
  FDCandidate* found = nullptr;
  for (int32_t j = hits->total - 2; j >= 0 && !found; --j) {
    FDCandidate* h = at(hits, j);
    if (FDIsSimilarRect(h, last)) found = h;
  }
  if (!found) {
    // A hit without a similar one starts a group of its own.
    last->height = e->groupCounter++;
    return nullptr;
  }
  // The partner was merged earlier, so this hit joins silently. Without this a third hit on the
  // same spot would report the face again.
  if (found->height == -1) {
    last->height = -1;
    return nullptr;
  }
  found->height = last->height = -1;
  return found;
}

// Does not check the capacity; the callers loop while count is below maxFaces. Right and bottom
// are the last pixels inside the window, so a face at x = 10 of width 20 ends at 29.
void add_entry(DetectedFaceList* R, const FDCandidate& c) {
  const int32_t i = R->count++;
  R->state[i] = 1;
  R->confirmed[i] = 0;
  R->view[i] = c.view;
  R->rects[i] = FaceRect{c.x, c.y, c.x + c.width - 1, c.y + c.height - 1};
}

}  // namespace

// Flat copy of a candidate sequence (null when empty or out of memory).
FDCandidate* fd_SeqToArray(fpnfSeq* q, MemHandle mem) {
  // The caller owns the copy and frees it with fd_FreeArray and the same memory handle. Having a
  // copy lets callers clear and refill the sequence while they still read the old elements.
  if (!q || q->total <= 0) return nullptr;
  FDCandidate* a = static_cast<FDCandidate*>(fpnf_nfAlloc(q->total * static_cast<int32_t>(sizeof(FDCandidate)), mem));
  if (!a) return nullptr;
  fpnfSeqReader r;
  fpnf_nfStartReadSeq(q, &r);
  for (int32_t i = 0; i < q->total; ++i) {
    // Elements lie in linked blocks, so the reader must move to the next one when the current
    // block is used up.
    if (r.ptr >= r.blockMax) {
      r.block = r.block->next;
      r.ptr = r.block->data;
      r.blockMax = r.block->data + static_cast<intptr_t>(r.block->count) * q->elemSize;
    }
    memcpy(&a[i], r.ptr, sizeof(FDCandidate));
    r.ptr += q->elemSize;
  }
  return a;
}

// Works on a local copy of the pointer, so the caller's own variable is not reset and must not be
// used again.
void fd_FreeArray(void* a, MemHandle mem) { fpnf_nfFree(&a, mem); }

// The map has half the image's resolution. For x = 20, y = 10, w = 40 on a large map, 20 columns
// from column 10 are zeroed in rows 5 to 23.
void fd_ClearSkin(fpnfImageHeader* map, int32_t x, int32_t y, int32_t w) {
  if (!map || !map->data || map->width <= 0 || map->height <= 0) return;
  const int32_t c0 = x >> 1 > 0 ? x >> 1 : 0;
  int32_t n = w >> 1;
  if (c0 + n >= map->width) n = map->width - 1 - c0;
  const int32_t r0 = y >> 1 > 0 ? y >> 1 : 0;
  int32_t r1 = r0 + n;
  if (r1 >= map->height) {
    n = map->height - 1 - r0;
    r1 = map->height - 1;
  }
  if (n <= 0 || c0 >= map->width) return;
  for (int32_t r = r0; r <= r1 - 2; ++r) memset(map->data + static_cast<intptr_t>(r) * map->step + c0, 0, n);
}

extern "C" {

// Uses the width for both axes, because the height may hold a group id. Centres may differ by a
// quarter of the larger side and the sides by less than one half: widths 20 and 29 can match, 20
// and 30 cannot, since 30 < 30 fails. The relation is symmetric but does not carry over from one
// pair to the next.
LUMI_API int32_t FDIsSimilarRect(const FDCandidate* a, const FDCandidate* b) {
  const int32_t ax = a->x + (a->width >> 1), ay = a->y + (a->width >> 1);
  const int32_t bx = b->x + (b->width >> 1), by = b->y + (b->width >> 1);
  const int32_t L = a->width > b->width ? a->width : b->width;
  const int32_t s = a->width > b->width ? b->width : a->width;
  return iabs(ax - bx) <= L >> 2 && iabs(ay - by) <= L >> 2 && L < (3 * s) >> 1;
}

// Groups of two or more windows in the current rotation's views go to dst as one averaged window.
// Windows that stayed alone, and those of other views, are put back into src. dst is appended to,
// not cleared.
LUMI_API void FDGroupCandidatesByView(MemHandle mem, fpnfSeq* src, fpnfSeq* dst, FaceEngineRecord* e) {
  if (!src || !dst || !e || src->total == 0) return;
  const int32_t r = e->rotation, lo = 16 * r - 1, hi = 16 * r + 4;
  FDCandidate* c = fd_SeqToArray(src, mem);
  if (!c) return;
  const int32_t n = src->total;
  // Labels go into a child storage, so repeated groupings reuse its blocks.
  fpnfMemStorage* temp = fpnf_nfCreateChildMemStorage(src->storage, mem);
  fpnfSeq* labels = nullptr;
  const int32_t classes = temp ? fpnf_nfPartitionSeq(mem, src, temp, &labels, similar_cb, nullptr, 0) : 0;
  struct Class {
    int32_t k, conf, sx, sy, sw, view;
    FDCandidate single;
  };
  Class* cl = classes > 0 ? static_cast<Class*>(fpnf_nfAlloc(classes * static_cast<int32_t>(sizeof(Class)), mem))
                          : nullptr;
  int32_t* lab = labels ? static_cast<int32_t*>(fpnf_nfAlloc(n * 4, mem)) : nullptr;
  // Nothing has been changed at this point, so src keeps its candidates when memory runs out.
  if (!cl || !lab || !labels) {
    fpnf_nfFree(reinterpret_cast<void**>(&cl), mem);
    fpnf_nfFree(reinterpret_cast<void**>(&lab), mem);
    fpnf_nfReleaseMemStorage(&temp, mem);
    fd_FreeArray(c, mem);
    return;
  }
  // The labels live in the temporary storage and must be copied out before it is released.
  for (int32_t i = 0; i < n; ++i) lab[i] = *static_cast<int32_t*>(fpnf_nfGetSeqElem(labels, i, nullptr));
  fpnf_nfClearSeq(labels);
  fpnf_nfReleaseMemStorage(&temp, mem);
  memset(cl, 0, sizeof(Class) * classes);
  fpnf_nfClearSeq(e->work);
  // Other views are parked in the work sequence because src is about to be cleared; they return to
  // it at the end.
  for (int32_t i = 0; i < n; ++i)
    if (c[i].view < lo || c[i].view > hi) fpnf_nfSeqPush(e->work, &c[i], mem);
  for (int32_t i = 0; i < n; ++i) {
    if (c[i].view < lo || c[i].view > hi || lab[i] < 0 || lab[i] >= classes) continue;
    Class& k = cl[lab[i]];
    ++k.k;
    if (c[i].confidence > k.conf) k.conf = c[i].confidence;
    k.sx += c[i].x;
    k.sy += c[i].y;
    k.sw += c[i].width;
    // View 16 * r is stored as 16 * r - 1. Once a member has given the class that view, later
    // members cannot change it; otherwise the last member's view stands.
    if (k.view != lo) k.view = c[i].view == 16 * r ? lo : c[i].view;
    k.single = c[i];
  }
  fpnf_nfClearSeq(src);
  for (int32_t l = 0; l < classes; ++l) {
    const Class& k = cl[l];
    if (k.k >= 2) {
      // Rounded mean without fractions: x values 10 and 11 give (2 + 42) / 4 = 11.
      const int32_t w = (k.k + 2 * k.sw) / (2 * k.k);
      const FDCandidate g{k.conf, k.view, (k.k + 2 * k.sx) / (2 * k.k), (k.k + 2 * k.sy) / (2 * k.k), w, w, k.k};
      fpnf_nfSeqPush(dst, &g, mem);
    } else if (k.k == 1) {
      FDCandidate s = k.single;
      s.view = k.view;
      fpnf_nfSeqPush(src, &s, mem);
    }
  }
  for (int32_t i = 0; i < e->work->total; ++i) fpnf_nfSeqPush(src, at(e->work, i), mem);
  fpnf_nfFree(reinterpret_cast<void**>(&cl), mem);
  fpnf_nfFree(reinterpret_cast<void**>(&lab), mem);
  fd_FreeArray(c, mem);
}

// Takes the candidates in C, refreshes the listed faces with them and appends new faces from the
// rest. T is scratch and C is left with what was not used. The normal exit returns 1 when the list
// is full and each unconfirmed face found a candidate, which tells the caller it can stop; an
// empty C returns 0.
LUMI_API int32_t FDAssociateFaceLists(DetectedFaceList* R, FaceEngineRecord* e, fpnfSeq* C, fpnfSeq* T,
                                      MemHandle mem, FaceResult* faceList, NfdProgressCallback callback,
                                      void* user) {
  if (!R || !e || !C || !T || C->total == 0) return 0;
  int32_t done = 1;
  const int32_t r = e->rotation, W = e->W, H = e->H;
  fpnf_nfClearSeq(T);
  const int32_t n = C->total;
  FDCandidate* c = fd_SeqToArray(C, mem);
  int32_t* mark = static_cast<int32_t*>(fpnf_nfAlloc(n * 4, mem));
  if (!c || !mark) {
    fd_FreeArray(c, mem);
    fd_FreeArray(mark, mem);
    return done;
  }
  memset(mark, 0, static_cast<size_t>(n) * 4);
  int32_t assoc = 0;
  for (int32_t i = 0; i < R->count; ++i) {
    FaceRect f = R->rects[i];
    if (R->confirmed[i]) {
      // Candidates on a confirmed face are consumed without altering it, so they cannot start a
      // second face there.
      widen(&f, r);
      for (int32_t j = 0; j < n; ++j)
        if (!mark[j] && centre_in(c[j], f.left, f.top, f.right, f.bottom)) mark[j] = 1;
      continue;
    }
    const int32_t side = f.right + 1 - f.left;
    int32_t best = -1, bestScore = 0;
    for (int32_t j = 0; j < n; ++j) {
      if (mark[j]) continue;
      const int32_t cx = c[j].x + (c[j].width >> 1), cy = c[j].y + (c[j].width >> 1);
      if (cx < f.left || cx > f.right || cy < f.top || cy > f.bottom) continue;
      // Marked whether it wins or not: the losing candidates inside the face are consumed too.
      mark[j] = 1;
      const float q = side != 0 ? static_cast<float>(c[j].width) * static_cast<float>(c[j].width) /
                                          (static_cast<float>(side) * static_cast<float>(side)) -
                                      1.0f
                                : 0.0f;
      // Confidence is lowered as the area departs from the face's. A width of 60 against a side of
      // 40 gives q = 1.25 and a factor of 0.6875, so confidence 100 scores 68.
      const float sc = static_cast<float>(c[j].confidence) * (1.0f - q * q / 5.0f);
      // Converting a float beyond the int32_t range is undefined, hence the limits before the
      // cast.
      const int32_t score = sc > 2.0e9f ? kMaxInt : (sc < -2.0e9f ? -kMaxInt : static_cast<int32_t>(sc));
      if (score > bestScore) best = j, bestScore = score;
    }
    if (best < 0) {
      done = 0;
      continue;
    }
    ++assoc;
    FDCandidate m = c[best];
    const int64_t w2 = int64_t{m.width} * m.width, s2 = int64_t{side} * side;
    // When the areas differ by more than a factor of two, just the position is taken over. With
    // side 40 and a match of width 60, 3600 > 3200 holds, so x and y move by 30 - 20 = 10 and the
    // side stays 40.
    if (w2 > 2 * s2 || s2 > 2 * w2) {
      m.x += (m.width >> 1) - (side >> 1);
      m.y += (m.width >> 1) - (side >> 1);
      if (m.x < 0) m.x = 0;
      if (m.y < 0) m.y = 0;
      m.width = m.height = side;
      if (m.x + side - 1 > W - 1) m.x = W - side;
      if (m.y + side - 1 > H - 1) m.y = H - side;
    }
    R->state[i] = 1;
    R->rects[i] = FaceRect{m.x, m.y, m.x + m.width - 1, m.y + m.height - 1};
    // A second sweep around the refreshed position consumes nearby leftovers, so that they do not
    // become a new face beside this one.
    const int32_t d3 = m.width / 3;
    int32_t l = m.x, rt = m.x + m.width, t = m.y, b = m.y + m.height;
    if (r == 2) rt += d3;
    if (r == 3) l -= d3, rt += d3;
    if (r == 1) b += d3;
    for (int32_t j = 0; j < n; ++j)
      if (!mark[j] && centre_in(c[j], l, t, rt, b)) mark[j] = 1;
  }
  for (int32_t j = 0; j < n; ++j)
    if (!mark[j]) fpnf_nfSeqPush(T, &c[j], mem);
  fpnf_nfClearSeq(C);
  fd_FreeArray(mark, mem);
  fd_FreeArray(c, mem);

  // With no free place the leftovers go back to C unclustered.
  if (R->count == e->maxFaces) {
    for (int32_t j = 0; j < T->total; ++j) fpnf_nfSeqPush(C, at(T, j), mem);
    done = done && R->count >= e->maxFaces;
  } else if (T->total > 0) {
    Pruned p;
    if (cluster_and_prune(mem, C, T, 5, r, &p)) {
      FDCandidate* t = p.t;
      int32_t* lab = p.mark;
      const int32_t u = p.n;
      // Mark 2 can become a face and 1 stays a candidate; 0 is set once taken. Outside rotation 1
      // a window needs at least two neighbours to be chosen.
      for (int32_t j = 0; j < u; ++j) lab[j] = r == 1 || t[j].neighbors >= 2 ? 2 : 1;
      while (R->count < e->maxFaces) {
        const int32_t s = select(t, lab, u, e->priority, W >> 1, H >> 1);
        if (s < 0) break;
        lab[s] = 0;
        const int32_t i = R->count;
        add_entry(R, t[s]);
        ++assoc;
        // By default the new face waits for the verification, however many hits it groups.
        if (e->confirmGroups && t[s].neighbors > 2) {
          fd_ClearSkin(e->skinMap, t[s].x, t[s].y, t[s].width);
          R->confirmed[i] = 1;
        }
      }
      // C is rebuilt from the survivors that were not chosen, replacing the cluster members put
      // there by cluster_and_prune.
      fpnf_nfClearSeq(C);
      for (int32_t j = 0; j < u; ++j)
        if (lab[j] != 0) fpnf_nfSeqPush(C, &t[j], mem);
    }
    free_pruned(&p, mem);
    done = done && R->count >= e->maxFaces;
  } else {
    fpnf_nfClearSeq(C);
    done = done && R->count >= e->maxFaces;
  }
  if (assoc > 0 && callback && faceList) {
    // Mapped to input coordinates as the detection's result is.
    fpnf_nfFDExpSmooth(faceList, R, e);
    fd_ScaleToInput(faceList, e);
    callback(faceList, user);
  }
  return done;
}

// Called after each push: it compares the newest hit with the earlier ones and returns 1 when the
// pair forms a new merged window. The merged window is not added to the sequence, and the output
// may be null.
LUMI_API int32_t FDGroupSeqElement(MemHandle mem, fpnfSeq* hits, FaceEngineRecord* e, FDCandidate* merged) {
  (void)mem;
  if (!hits || !e || hits->total < 1) return 0;
  FDCandidate* last;
  FDCandidate* found = merge_partner(hits, e, &last);
  if (!found) return 0;
  // Mean of two rounded up at a half: 20 and 21 give (82 + 2) >> 2 = 21.
  const int32_t w = ((found->width + last->width) * 2 + 2) >> 2;
  if (merged)
    *merged = FDCandidate{found->confidence > last->confidence ? found->confidence : last->confidence, found->view,
                          ((found->x + last->x) * 2 + 2) >> 2, ((found->y + last->y) * 2 + 2) >> 2, w, w, 2};
  return 1;
}

// Zooms the surroundings of each unconfirmed face into a 50x50 patch and runs the cascade of its
// view there at five sizes. Two similar hits confirm the face and replace its rectangle; otherwise
// its state becomes 0. The list is not compacted here, so the caller has to do that.
LUMI_API void FDVerifyCandidatesHaar(MemHandle mem, DetectedFaceList* R, FaceEngineRecord* e) {
  if (!R || !e) return;
  const int32_t r = e->rotation;
  if (r < 1 || r > 4) return;
  fpnfSeq* G = e->rotationCandidates[r - 1];
  fpnf_nfClearSeq(G);
  struct Trial {
    double scale;
    int32_t slot, stepQ10;
  };
  // The scales are powers of 1.2 and the slot is 4 minus the exponent, so 1.44 has slot 2. Slot
  // and scale must change together, because the window corners come from one and the areas and
  // feature offsets from the other.
  static const Trial kTrials[5] = {{1.44, 2, 1024}, {1.728, 1, 1536}, {1.2, 3, 1024}, {2.0736, 0, 1536}, {1.0, 4, 1024}};
  const bool upright = !e->confirmGroups;
  for (int32_t i = 0; i < R->count; ++i) {
    if (R->state[i] == 0 || R->confirmed[i] != 0) continue;
    // Verifying every face, an entry is verified under the rotation of its own view: the final
    // selection's entries need not be of the rotation at hand.
    int32_t rv = r;
    if (upright) {
      // The views of a rotation run from 16 * rv - 1 to 16 * rv + 4, hence the added 1: view 31
      // gives 2, and so does 36.
      rv = (R->view[i] + 1) >> 4;
      if (rv < 1 || rv > 4) rv = r;
    }
    const int32_t d = R->view[i] - 16 * rv;
    // Roll views are turned upright and verified by the frontal cascade: no axis-aligned
    // cascade verifies a face turned by 30 degrees.
    const float roll = !upright ? 0.0f : (d == 3 ? 30.0f : (d == 4 ? -30.0f : 0.0f));
    // A null cascade means no trial, and the entry is then dropped. Grouping rewrites view 16 * r
    // to 16 * r - 1, which leads to the frontal cascade here.
    LUTHaarClassifierCascade* c = d == -1  ? e->haarFrontal
                                  : d == 1 ? e->haarYaw[0]
                                  : d == 2 ? e->haarYaw[1]
                                  : roll != 0.0f ? e->haarFrontal
                                  : d == 3 ? e->haarRoll[0]
                                  : d == 4 ? e->haarRoll[1]
                                           : nullptr;
    const FaceRect f = R->rects[i];
    bool merged = false;
    FDCandidate hit{};
    // A rectangle wider than any working image has nothing to verify.
    if (c && G && f.right >= f.left && f.right - f.left < 4096) {
      // Scales the face to 29 patch pixels, the window of the first trial (20 * 1.44 rounded). A
      // face 58 wide gives s = 2 and k = 2048. Smaller faces are not enlarged.
      float s = static_cast<float>(f.right + 1 - f.left) / 29.0f;
      int32_t k;
      if (s < 1.0f) {
        s = 1.0f;
        k = 1024;
      } else {
        k = static_cast<int32_t>(s * 1024.0f);
      }
      const int32_t cx = (f.right + f.left + 1) >> 1, cy = (f.bottom + f.top + 1) >> 1;
      if (roll != 0.0f)
        zoom_turned(e, s, cx, cy, roll);
      else
        ZoomFDYUV420Y_bilinear_rect(e->patch->data, e->patch->step, e->gray->data, e->gray->step, e->W, e->H, 50,
                                    50, s, cx, cy);
      fpnf_nfIntegral_smallrect(e->patch, e->patchIntegral, e->patchSqIntegral);
      // Ids start afresh for each face, and the hit sequence is cleared after it, so hits of
      // different faces cannot merge.
      e->groupCounter = 1;
      const int32_t saved = c->count;
      for (int32_t t = 0; t < 5 && !merged; ++t) {
        const Trial& tr = kTrials[t];
        const int32_t win = static_cast<int32_t>(20.0 * tr.scale + 0.5);
        // Window centres are searched within about a quarter window of the patch centre. For win =
        // 29 the positions run from 5 up to but excluding 18; the limits also keep the window
        // inside the 50 pixels.
        int32_t start = 25 - (win >> 2) - (win >> 1) + 1;
        if (start < 0) start = 0;
        int32_t end = 25 + (win >> 2) - (win >> 1);
        if (end > 50 - win) end = 50 - win;
        // The corner pointers depend on the scale and must be set again before the runs of this
        // trial.
        nfSetImagesForHaarClassifierCascade(c, rv - 1, tr.scale);
        for (int32_t yq = start * 1024; yq < end * 1024 && !merged; yq += tr.stepQ10) {
          // Positions step in 1/1024 pixel and are rounded: a step of 1536 from 0 visits 0, 2, 3,
          // 5, 6.
          const int32_t yi = (yq + 512) >> 10;
          for (int32_t xq = start * 1024; xq < end * 1024 && !merged; xq += tr.stepQ10) {
            const int32_t xi = (xq + 512) >> 10;
            int32_t conf = 0;
            if (nfRunLUTHaarClassifierCascade(c, xi, yi, rv, tr.slot, &conf) < 1) continue;
            int32_t size = (k * win + 512) >> 10;
            // With k = 2048 and xi = 11 the left edge lies 28 pixels left of the centre. For
            // turned patches turned_hit replaces this position, because the plain scaling ignores
            // the turn.
            int32_t x = cx + ((k * (xi - 25) + 512) >> 10);
            int32_t y = cy + ((k * (yi - 25) + 512) >> 10);
            if (roll != 0.0f && !turned_hit(s, cx, cy, roll, xi, yi, win, size, e->W, e->H, &x, &y)) continue;
            if (x < 0) x = 0;
            if (y < 0) y = 0;
            if (x + size >= e->W) size = e->W - 1 - x;
            if (y + size >= e->H && e->H - 1 - y < size) size = e->H - 1 - y;
            // The height starts at 0 since merge_partner writes the group id there straight after
            // the push.
            const FDCandidate h{conf, R->view[i], x, y, size, 0, 1};
            if (!fpnf_nfSeqPush(G, &h, mem)) continue;
            merged = FDGroupSeqElement(mem, G, e, &hit) != 0;
          }
        }
      }
      c->count = saved;
    }
    fpnf_nfClearSeq(G);
    // Set for rejected entries as well, so that a later call does not verify them again.
    R->confirmed[i] = 1;
    if (merged) {
      fd_ClearSkin(e->skinMap, hit.x, hit.y, hit.width);
      const int32_t h = hit.width >> 1;
      R->rects[i] = FaceRect{hit.x > 0 ? hit.x : 0, hit.y > 0 ? hit.y : 0, hit.x + 2 * h, hit.y + 2 * h};
    } else {
      R->state[i] = 0;
      R->rects[i] = FaceRect{0, 0, 0, 0};
    }
  }
}

// Drops candidates that lie on listed faces, closes the gaps in the list, and fills the free
// places from the remaining candidates. The faces added here are unconfirmed.
LUMI_API void FDFinalSelection(MemHandle mem, DetectedFaceList* R, FaceEngineRecord* e, fpnfSeq* C, fpnfSeq* T) {
  if (!R || !e || !C || !T) return;
  const int32_t r = e->rotation;
  const int32_t n = C->total;
  FDCandidate* c = fd_SeqToArray(C, mem);
  int32_t* mark = n > 0 ? static_cast<int32_t*>(fpnf_nfAlloc(n * 4, mem)) : nullptr;
  if (n > 0 && (!c || !mark)) {
    fd_FreeArray(c, mem);
    fd_FreeArray(mark, mem);
    return;
  }
  if (mark) memset(mark, 0, static_cast<size_t>(n) * 4);
  for (int32_t i = 0; i < R->count; ++i) {
    FaceRect f = R->rects[i];
    if (R->state[i] != 0) widen(&f, r);
    // Must come before the compaction, while the indices still cover the entries that are about to
    // be removed.
    for (int32_t j = 0; j < n; ++j)
      if (!mark[j] && centre_in(c[j], f.left, f.top, f.right, f.bottom)) mark[j] = 1;
  }
  compact(R, e);
  if (R->count != e->maxFaces) {
    fpnf_nfClearSeq(T);
    for (int32_t j = 0; j < n; ++j)
      if (!mark[j]) fpnf_nfSeqPush(T, &c[j], mem);
    if (T->total == 0) {
      fpnf_nfClearSeq(C);
    } else {
      Pruned p;
      // The factor 4 asks for an overlap of more than 75 %, stricter than the 60 % used during
      // association.
      if (cluster_and_prune(mem, C, T, 4, r, &p)) {
        // A leftover needs a confidence above 100 to become a face at this stage.
        for (int32_t j = 0; j < p.n; ++j) p.mark[j] = p.t[j].confidence > 100 ? 2 : 1;
        const int32_t S = 20 * e->scale;
        while (R->count < e->maxFaces) {
          const int32_t s = select(p.t, p.mark, p.n, e->priority, S >> 1, S >> 1);
          if (s < 0) break;
          p.mark[s] = 0;
          add_entry(R, p.t[s]);
        }
      }
      free_pruned(&p, mem);
    }
  }
  fd_FreeArray(mark, mem);
  fd_FreeArray(c, mem);
}

LUMI_API void TransformImageCoordinatestoDetectionCoordinatesFD(int32_t x, int32_t y, int32_t size,
                                                                const FaceEngineRecord* e, int32_t* ox, int32_t* oy,
                                                                int32_t* os) {
  if (!e || !(e->levelFactor > 0.0f)) return;
  // The inverse factor is held with 10 fraction bits: a level factor of 0.5 gives 2048, so x = 10
  // becomes 20. With a factor that is not positive the outputs keep their old values.
  const int32_t c = static_cast<int32_t>(1024.0 / static_cast<double>(e->levelFactor) + 0.5);
  if (ox) *ox = (c * x + 512) >> 10;
  if (oy) *oy = (c * y + 512) >> 10;
  if (os) *os = (c * size + 512) >> 10;
}

// Copies the remainders without clearing them, so a second call would add them twice. The first
// failed push ends the work and leaves a partial copy.
LUMI_API void CollectRemainRect(MemHandle mem, FaceEngineRecord* e) {
  if (!e || !e->candidates) return;
  fpnfSeq* q[4] = {e->remainder12[0], e->remainder12[1], e->remainder34[0], e->remainder34[1]};
  for (fpnfSeq* s : q)
    for (int32_t i = 0; s && i < s->total; ++i)
      if (!fpnf_nfSeqPush(e->candidates, at(s, i), mem)) return;
}

// Merges the newest hit like FDGroupSeqElement, but pushes the result to out and at once
// associates out with the face list. That step consumes and rebuilds out. The result is the
// association's, or 0 when there was no new merge.
LUMI_API int32_t FDGroupSeqEleandDataAssociation(MemHandle mem, fpnfSeq* hits, fpnfSeq* out, fpnfSeq* work,
                                                 FaceEngineRecord* e, DetectedFaceList* R, FaceResult* faceList,
                                                 NfdProgressCallback callback, void* user) {
  if (!hits || !out || !e || hits->total < 1) return 0;
  FDCandidate* last;
  FDCandidate* found = merge_partner(hits, e, &last);
  if (!found) return 0;
  const int32_t w = ((found->width + last->width) * 2 + 2) >> 2;
  const int32_t r = e->rotation;
  FDCandidate m{found->confidence > last->confidence ? found->confidence : last->confidence,
                found->view == 16 * r ? 16 * r - 1 : found->view,
                ((found->x + last->x) * 2 + 2) >> 2,
                ((found->y + last->y) * 2 + 2) >> 2,
                w,
                w,
                2};
  // The merged square widened by about 15 % on each side leaves the skin map.
  fpnfImageHeader* map = e->skinMap;
  if (map && map->data && map->width > 0 && map->height > 0) {
    // 307 / 2048 is about 0.15, so a width of 40 gives a margin of 5. The map has half resolution,
    // so n is then 25 columns.
    const int32_t g = (m.width * 307) >> 11;
    const int32_t c0 = (m.x - g) >> 1 > 0 ? (m.x - g) >> 1 : 0, r0 = (m.y - g) >> 1 > 0 ? (m.y - g) >> 1 : 0;
    int32_t n = (m.width + 2 * g) >> 1;
    if (r0 + n > map->height) n = map->height - r0;
    if (c0 + n > map->width) n = map->width - c0;
    for (int32_t row = r0; n > 0 && row < r0 + n - 1; ++row)
      memset(map->data + static_cast<intptr_t>(row) * map->step + c0, 0, n);
  }
  if (!fpnf_nfSeqPush(out, &m, mem)) return 0;
  return FDAssociateFaceLists(R, e, out, work, mem, faceList, callback, user);
}

// Undoes the use of height as a group id: hits already merged (-1) are removed and the others
// become square again. work is a scratch sequence and must not be seq itself.
LUMI_API void FDPurifyFaceSeqEle(MemHandle mem, fpnfSeq* seq, fpnfSeq* work) {
  if (!seq || !work) return;
  fpnf_nfClearSeq(work);
  for (int32_t i = 0; i < seq->total; ++i) {
    FDCandidate c = *at(seq, i);
    if (c.height == -1) continue;
    c.height = c.width;
    fpnf_nfSeqPush(work, &c, mem);
  }
  fpnf_nfClearSeq(seq);
  for (int32_t i = 0; i < work->total; ++i) fpnf_nfSeqPush(seq, at(work, i), mem);
}

}  // extern "C"

void fd_CompactFaces(DetectedFaceList* R, const FaceEngineRecord* e) {
  if (R && e) compact(R, e);
}

// Does nothing when groups are confirmed on sight. Otherwise it verifies the unconfirmed faces and
// then compacts, since verification leaves empty slots in the list.
void fd_VerifyFinalFaces(MemHandle mem, DetectedFaceList* R, FaceEngineRecord* e) {
  if (!R || !e || e->confirmGroups) return;
  FDVerifyCandidatesHaar(mem, R, e);
  compact(R, e);
}
