// Cascade models: validating loaders of the stored tables, their release, and the binding
// that folds every feature's geometry into integral offsets per rotation and scale.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "fd_tables.h"
#include "lumi_face.h"

namespace {

constexpr int32_t kWindow = 20;
constexpr int32_t kMaxScales = 16;
constexpr int32_t kMaxStages = 4096;
// Bounds the features of a whole cascade as well as of one stage, which keeps the 32-bit
// allocation sizes below from overflowing.
constexpr int32_t kMaxWeak = 1 << 16;
// One lookup table is 48 entries of 16 bits, hence the steps of 48 int16_t in the loader.
constexpr int32_t kLutBytes = 96;

// Bounded little-endian reader over a table.
struct Reader {
  // ok is sticky: after one short read the later ones fail too, so a caller can read several words
  // and test ok once.
  const uint8_t* p;
  int32_t size;
  int32_t at;
  bool ok;
  bool need(int32_t n) {
    // Compares with the bytes left instead of adding n to at, which could overflow.
    if (!ok || n < 0 || size - at < n) ok = false;
    return ok;
  }
  int32_t word() {
    // A failed read yields 0 and does not advance, so the value means nothing until ok has been
    // checked.
    if (!need(4)) return 0;
    const uint32_t v = static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
                       static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
    at += 4;
    return static_cast<int32_t>(v);
  }
  // Takes 64 bits so that a count times a record size from the table arrives without wrapping.
  void skip(int64_t n) {
    if (!ok || n < 0 || size - at < n) {
      ok = false;
      return;
    }
    at += static_cast<int32_t>(n);
  }
};

struct Rect {
  int32_t x, y, w, h;
};
// Unpacks x, y, w and h from the lowest byte up: 0x0A050201 is x 1, y 2, w 5, h 10. None can be
// negative.
inline Rect rect_of(int32_t word) {
  const uint32_t u = static_cast<uint32_t>(word);
  return Rect{static_cast<int32_t>(u & 255), static_cast<int32_t>((u >> 8) & 255), static_cast<int32_t>((u >> 16) & 255),
              static_cast<int32_t>(u >> 24)};
}
inline bool in_window(const Rect& r) {
  return r.w >= 1 && r.h >= 1 && r.x + r.w <= kWindow && r.y + r.h <= kWindow;
}
inline bool inside(const Rect& a, const Rect& b) {  // a within b
  return a.x >= b.x && a.y >= b.y && a.x + a.w <= b.x + b.w && a.y + a.h <= b.y + b.h;
}

// Rectangles of one Haar feature that the kind can bind.
bool haar_feature_valid(int32_t kind, const Rect* r) {
  // These tests include the conditions scale_feature insists on for kinds 5 and 6, so a feature
  // that passes here is not skipped at binding.
  for (int32_t i = 0; i < (kind == 4 ? 3 : 2); ++i)
    if (!in_window(r[i])) return false;
  const Rect& a = r[0];
  const Rect& b = r[1];
  switch (kind) {
    case 0:
      // The second rectangle must be the left half, rounded down: a width of 5 goes with 2.
      return a.w >= 2 && b.x == a.x && b.y == a.y && b.h == a.h && b.w == a.w / 2;
    case 1:
      return a.h >= 2 && b.x == a.x && b.y == a.y && b.w == a.w && b.h == a.h / 2;
    case 2:
    case 7:
    case 9:
      // The second rectangle is a strip of full height inside the first; the next group is the
      // same with rows and columns exchanged.
      return inside(b, a) && b.y == a.y && b.h == a.h;
    case 3:
    case 8:
    case 10:
      return inside(b, a) && b.x == a.x && b.w == a.w;
    // The second and third rectangles are the upper left and lower right quarters, so the third
    // one's corner marks the centre.
    case 4: {
      const Rect& c = r[2];
      return a.w >= 2 && a.h >= 2 && b.x == a.x && b.y == a.y && b.w == a.w / 2 && b.h == a.h / 2 &&
             c.x == a.x + a.w / 2 && c.y == a.y + a.h / 2 && c.w == b.w && c.h == b.h;
    }
    case 5:
      return b.w == a.w && b.h == a.h;
    case 6:
      // The second has the first one's sides exchanged; squares are refused because the exchange
      // could not be told apart.
      return b.w == a.h && b.h == a.w && b.w != a.w;
    default:
      return false;
  }
}

// A code holds x and y in 5 bits each and the level in the next 6; the granule is 1 << level
// pixels square. At level 3 x may reach 12, as 12 + 8 = 20. Levels above 3 must be refused here
// because granule_offset keeps only two bits of the level.
inline bool granule_valid(uint32_t code) {
  const int32_t x = code & 31, y = (code >> 5) & 31, level = (code >> 10) & 63;
  if (level > 3) return false;
  const int32_t g = 1 << level;
  return x + g <= kWindow && y + g <= kWindow;
}

// Slots per rotation and scale of a stage with these kind counts.
inline int32_t slot_count(const int32_t* k, int32_t n) {
  // Has to agree with slots_of_kind, or stages would overlap in the shared block. One feature each
  // of kinds 0, 5 and 6 gives 3 * 3 + 1 + 3 = 13, which is 3 + 4 + 6.
  return 3 * n + k[5] + 3 * k[6] + k[7] + k[8] + k[9] + k[10];
}

inline int32_t round_half(double v) { return static_cast<int32_t>(v + 0.5); }

// The largest scale goes to index 0 and scale 1 to the last. With five scales and a 20-pixel
// window, entry 4 is 18 * 18 = 324 and entry 3 is 22 * 22 = 484. Only the first half of the areas
// array is written.
void fill_areas(int32_t* areas, int32_t sc, int32_t w, int32_t h, bool haar) {
  double f = 1.0;
  for (int32_t i = 0; i < sc; ++i) {
    const int32_t rw = round_half((w - 2) * f), rh = round_half((h - 2) * f);
    areas[sc - 1 - i] = haar ? rw * rw : rh * rw;
    f *= 1.2;
  }
}

// Works on a copy of the pointer, so the caller's field keeps its old value and must not be used
// again.
void free_block(void* p, MemHandle mem) { fpnf_nfFree(&p, mem); }

bool header_ok(Reader& rd, int32_t* count, int32_t* w, int32_t* h, int32_t minStages) {
  // The first header word is read past without a check; the stage count, width and height follow
  // it.
  rd.word();
  *count = rd.word();
  *w = rd.word();
  *h = rd.word();
  return rd.ok && *count >= minStages && *count <= kMaxStages && *w == kWindow && *h == kWindow;
}

// A cascade record with its window areas and stage array, or null with nothing left allocated.
template <typename C, typename S>
C* new_cascade(MemHandle mem, int32_t count, int32_t sc, int32_t w, int32_t h) {
  C* c = static_cast<C*>(fpnf_nfAlloc(sizeof(C), mem));
  if (!c) return nullptr;
  memset(c, 0, sizeof(*c));
  c->count = count;
  c->scaleCount = sc;
  c->width = w;
  c->height = h;
  // Room for 2 * sc entries: the window areas fill the first half, and the Haar loader keeps its
  // stage count in the very last.
  c->areas = static_cast<int32_t*>(fpnf_nfAlloc(8 * sc, mem));
  c->stages = static_cast<S*>(fpnf_nfAlloc(static_cast<int32_t>(sizeof(S)) * count, mem));
  if (!c->areas || !c->stages) {
    free_block(c->areas, mem);
    free_block(c->stages, mem);
    free_block(c, mem);
    return nullptr;
  }
  // Null pointers in stages not yet filled let the loader's cleanup walk the whole array.
  memset(c->stages, 0, sizeof(S) * count);
  return c;
}

}  // namespace

extern "C" {

// The features, bins, packed words and slots of all stages are four shared blocks whose starts
// stage 0 holds. The lookup tables belong to the stored table and are not freed here.
LUMI_API void fpnf_ReleaseLUTHidCascade(MemHandle mem, LUTHaarClassifierCascade* c) {
  if (!c) return;
  if (c->stages) {
    LUTHaarStage* s0 = &c->stages[0];
    free_block(s0->features, mem);
    free_block(s0->bins, mem);
    // packed[0] points into the stage's pointer block, and the word it points at is the start of
    // the shared block. Both have to be read before the loop below frees that pointer block.
    free_block(s0->packed[0] ? *s0->packed[0] : nullptr, mem);
    free_block(s0->slots[0] ? s0->slots[0][0] : nullptr, mem);
    // The stage count may have been lowered since loading; the pointer blocks of the stages
    // beyond it were made all the same. The stage array keeps its allocated length in areas.
    const int32_t stages = c->areas ? c->areas[2 * c->scaleCount - 1] : c->count;
    for (int32_t i = 0; i < stages; ++i) free_block(c->stages[i].slots[0], mem);
  }
  free_block(c->areas, mem);
  free_block(c->stages, mem);
  free_block(c, mem);
}

LUMI_API void fpnf_ReleaseLUTHidSparseCascade(MemHandle mem, LUTSparseClassifierCascade* c) {
  if (!c) return;
  if (c->stages) {
    // Stage 0's first slices are the starts of the two blocks shared by all stages. Bins, tables
    // and granule words lie in the stored table and are left alone.
    free_block(c->stages[0].slots[0], mem);
    free_block(c->stages[0].slots2[0], mem);
  }
  free_block(c->areas, mem);
  free_block(c->stages, mem);
  free_block(c, mem);
}

}  // extern "C"

LUTHaarClassifierCascade* fd_LoadHaarCascade(MemHandle mem, LUTHaarClassifierCascade* partner, const void* table,
                                             int32_t size, int32_t scaleCount) {
  // The table is walked twice: once to check every field and add up sizes, then to fill the
  // stages. The cascade keeps pointers into the table, so the table must outlive it. A failure
  // returns null.
  if (!table || size < 16 || scaleCount < 1 || scaleCount > kMaxScales) return nullptr;
  if (reinterpret_cast<uintptr_t>(table) & 3) return nullptr;  // read as 32-bit words in place
  const uint8_t* t = static_cast<const uint8_t*>(table);
  Reader rd{t, size, 0, true};
  int32_t count, w, h;
  if (!header_ok(rd, &count, &w, &h, 1)) return nullptr;
  if (partner && partner->count != count) return nullptr;
  const bool mirrored = partner != nullptr;

  // First walk: validate everything and size the shared blocks.
  int64_t weak_total = 0, slot_total = 0;
  for (int32_t s = 0; s < count && rd.ok; ++s) {
    const int32_t n = rd.word();
    int32_t k[11];
    int64_t ksum = 0;
    for (int32_t i = 0; i < 11; ++i) {
      k[i] = rd.word();
      if (k[i] < 0) rd.ok = false;
      ksum += k[i];
    }
    rd.word();  // threshold
    if (!rd.ok || n < 1 || n > kMaxWeak || ksum != n) return nullptr;
    // A mirror takes some lookup tables from its partner by position, so each stage must have the
    // same features per kind in the same order of kinds.
    if (mirrored) {
      const LUTHaarStage& ps = partner->stages[s];
      if (ps.count != n || memcmp(ps.kindCount, k, sizeof(k)) != 0) return nullptr;
    }
    for (int32_t kind = 0; kind < 11; ++kind)
      for (int32_t i = 0; i < k[kind]; ++i) {
        Rect r[3];
        const int32_t rects = kind == 4 ? 3 : 2;
        for (int32_t j = 0; j < rects; ++j) r[j] = rect_of(rd.word());
        rd.word();  // t
        rd.word();  // x1
        if (!rd.ok || !haar_feature_valid(kind, r)) return nullptr;
      }
    // A mirror's table holds lookup tables only for kinds 0 and 4. With two of kind 0, one of kind
    // 4 and ten features in all, that is 288 bytes instead of 960.
    rd.skip(static_cast<int64_t>(mirrored ? k[0] + k[4] : n) * kLutBytes);
    weak_total += n;
    slot_total += slot_count(k, n);
    // Limits the slots to 1 << 26 words over all rotations and scales, so their size in bytes, at
    // most 1 << 28, fits the 32-bit allocation argument.
    if (weak_total > kMaxWeak || slot_total * 4 * scaleCount > (1 << 26)) return nullptr;
  }
  // The walk must end exactly at the size, so a table with bytes left over is refused as well.
  if (!rd.ok || rd.at != size) return nullptr;

  // Allocations; any failure frees what was taken.
  const int32_t N = static_cast<int32_t>(weak_total), C = static_cast<int32_t>(slot_total);
  LUTHaarClassifierCascade* c = new_cascade<LUTHaarClassifierCascade, LUTHaarStage>(mem, count, scaleCount, w, h);
  if (!c) return nullptr;
  // Per feature: six words of geometry, two of bins, and one packed word for each of the four
  // rotations.
  int32_t* features = static_cast<int32_t*>(fpnf_nfAlloc(24 * N, mem));
  int32_t* bins = static_cast<int32_t*>(fpnf_nfAlloc(8 * N, mem));
  uint32_t* packed = static_cast<uint32_t*>(fpnf_nfAlloc(16 * N, mem));
  int32_t* slots = static_cast<int32_t*>(fpnf_nfAlloc(16 * scaleCount * C, mem));
  bool ok = features && bins && packed && slots;
  if (ok) {
    memset(slots, 0, static_cast<size_t>(16) * scaleCount * C);  // unbound slots read the base entry
    memset(packed, 0, static_cast<size_t>(16) * N);
    c->stages[0].features = features;
    c->stages[0].bins = bins;
    fill_areas(c->areas, scaleCount, w, h, true);
    c->areas[2 * scaleCount - 1] = count;  // the spare entry remembers the stages allocated
  }
  for (int32_t s = 0; ok && s < count; ++s) {
    // One block per stage holds the slot pointers of the four rotations at each scale, then four
    // packed pointers: 24 pointers at five scales. slots[0] is its start and the pointer to free.
    void* block = fpnf_nfAlloc(static_cast<int32_t>(sizeof(void*)) * 4 * (scaleCount + 1), mem);
    if (!block) {
      ok = false;
      break;
    }
    int32_t** tables = static_cast<int32_t**>(block);
    uint32_t** words = reinterpret_cast<uint32_t**>(tables + 4 * scaleCount);
    for (int32_t r = 0; r < 4; ++r) {
      c->stages[s].slots[r] = tables + r * scaleCount;
      c->stages[s].packed[r] = words + r;
    }
  }
  if (!ok) {
    for (int32_t s = 0; s < count; ++s) free_block(c->stages[s].slots[0], mem);
    free_block(features, mem);
    free_block(bins, mem);
    free_block(packed, mem);
    free_block(slots, mem);
    free_block(c->areas, mem);
    free_block(c->stages, mem);
    free_block(c, mem);
    return nullptr;
  }

  // Second walk: fill the stages.
  rd = Reader{t, size, 16, true};
  int32_t weak_at = 0, slot_at = 0;
  for (int32_t s = 0; s < count; ++s) {
    LUTHaarStage& st = c->stages[s];
    st.count = rd.word();
    for (int32_t i = 0; i < 11; ++i) st.kindCount[i] = rd.word();
    st.threshold = rd.word();
    st.features = features + 6 * weak_at;
    st.bins = bins + 2 * weak_at;
    for (int32_t r = 0; r < 4; ++r) {
      // The block is ordered by rotation, then scale, then stage. With five scales and C = 100,
      // rotation index 1, scale index 2 and slot_at 30 give (5 + 2) * 100 + 30 = 730.
      for (int32_t j = 0; j < scaleCount; ++j) st.slots[r][j] = slots + (static_cast<ptrdiff_t>(r) * scaleCount + j) * C + slot_at;
      *st.packed[r] = packed + static_cast<ptrdiff_t>(r) * N + weak_at;
    }
    int32_t i = 0;
    for (int32_t kind = 0; kind < 11; ++kind)
      for (int32_t m = 0; m < st.kindCount[kind]; ++m, ++i) {
        // The rectangles sit in words 0, 2 and 4; the third is stored for kind 4 only and stays
        // zero for the rest.
        int32_t* f = st.features + 6 * i;
        memset(f, 0, 24);
        f[0] = rd.word();
        f[2] = rd.word();
        if (kind == 4) f[4] = rd.word();
        const int32_t tt = rd.word();
        // The bias is applied once here; unsigned arithmetic makes an extreme stored value wrap
        // instead of overflowing.
        st.bins[2 * i] = static_cast<int32_t>(8192u - static_cast<uint32_t>(tt));
        st.bins[2 * i + 1] = rd.word();
      }
    // Used in place, not copied. Everything before it is whole words or 96-byte tables, so the
    // alignment checked at the start still holds.
    const int16_t* luts = reinterpret_cast<const int16_t*>(t + rd.at);
    st.ownLut = luts;
    if (mirrored) {
      // Kinds 0 and 4 read this cascade's own tables, while the other kinds read the partner's.
      // Without a partner, both parts lie in this table, those of kinds 0 and 4 first.
      st.otherLut = partner->stages[s].otherLut;
      rd.skip(static_cast<int64_t>(st.kindCount[0] + st.kindCount[4]) * kLutBytes);
    } else {
      st.otherLut = luts + 48 * (st.kindCount[0] + st.kindCount[4]);
      rd.skip(static_cast<int64_t>(st.count) * kLutBytes);
    }
    weak_at += st.count;
    slot_at += slot_count(st.kindCount, st.count);
  }
  return c;
}

LUTSparseClassifierCascade* fd_LoadSparseCascade(MemHandle mem, LUTSparseClassifierCascade* partner,
                                                 const void* table, int32_t size, int32_t scaleCount,
                                                 int32_t minStages) {
  // Follows the same two walks as the Haar loader and also leaves pointers into the table, which
  // must outlive the cascade.
  if (!table || size < 16 || scaleCount < 1 || scaleCount > kMaxScales) return nullptr;
  if (reinterpret_cast<uintptr_t>(table) & 3) return nullptr;
  const uint8_t* t = static_cast<const uint8_t*>(table);
  Reader rd{t, size, 0, true};
  int32_t count, w, h;
  if (!header_ok(rd, &count, &w, &h, minStages < 1 ? 1 : minStages)) return nullptr;
  if (partner && partner->count != count) return nullptr;
  const bool mirrored = partner != nullptr;
  int64_t words_total = 0;
  for (int32_t s = 0; s < count && rd.ok; ++s) {
    const int32_t n = rd.word();
    rd.word();  // threshold
    int32_t k[4];
    int64_t ksum = 0;
    for (int32_t i = 0; i < 4; ++i) {
      k[i] = rd.word();
      if (k[i] < 0) rd.ok = false;
      ksum += k[i];
    }
    if (!rd.ok || n < 1 || n > kMaxWeak || ksum != n) return nullptr;
    if (mirrored) {
      const LUTSparseStage& ps = partner->stages[s];
      if (ps.count != n || memcmp(ps.kindCount, k, sizeof(k)) != 0) return nullptr;
    }
    // A feature of kind i has i + 1 words, so one feature of each kind makes 1 + 2 + 3 + 4 = 10.
    const int64_t W = static_cast<int64_t>(k[0]) + 2 * k[1] + 3 * k[2] + 4 * k[3];
    for (int64_t i = 0; i < W && rd.ok; ++i) {
      // Each word holds two granule codes, one in each half, and both have to fit the window.
      const uint32_t word = static_cast<uint32_t>(rd.word());
      if (rd.ok && (!granule_valid(word & 0xFFFFu) || !granule_valid(word >> 16))) return nullptr;
    }
    // A mirror's table ends each stage after the words; its bins and lookup tables are the
    // partner's.
    if (!mirrored) rd.skip(static_cast<int64_t>(n) * (8 + kLutBytes));
    words_total += W;
    if (words_total > 4 * kMaxWeak) return nullptr;
  }
  if (!rd.ok || rd.at != size) return nullptr;

  const int32_t W = static_cast<int32_t>(words_total);
  LUTSparseClassifierCascade* c =
      new_cascade<LUTSparseClassifierCascade, LUTSparseStage>(mem, count, scaleCount, w, h);
  if (!c) return nullptr;
  // 32 bytes a word: four rotations with two 32-bit offsets each. The second block serves the
  // second set of levels.
  uint32_t* first = static_cast<uint32_t*>(fpnf_nfAlloc(32 * W, mem));
  uint32_t* second = static_cast<uint32_t*>(fpnf_nfAlloc(32 * W, mem));
  if (!first || !second) {
    free_block(first, mem);
    free_block(second, mem);
    free_block(c->areas, mem);
    free_block(c->stages, mem);
    free_block(c, mem);
    return nullptr;
  }
  memset(first, 0, static_cast<size_t>(32) * W);
  memset(second, 0, static_cast<size_t>(32) * W);
  fill_areas(c->areas, scaleCount, w, h, false);
  rd = Reader{t, size, 16, true};
  int32_t word_at = 0;
  for (int32_t s = 0; s < count; ++s) {
    LUTSparseStage& st = c->stages[s];
    st.count = rd.word();
    st.threshold = rd.word();
    for (int32_t i = 0; i < 4; ++i) st.kindCount[i] = rd.word();
    const int32_t sw = st.kindCount[0] + 2 * st.kindCount[1] + 3 * st.kindCount[2] + 4 * st.kindCount[3];
    st.words = reinterpret_cast<const uint32_t*>(t + rd.at);
    rd.skip(4 * static_cast<int64_t>(sw));
    for (int32_t r = 0; r < 4; ++r) {
      // Slices are ordered by rotation, then stage, with two offsets a word: W = 200, r = 2 and
      // word_at = 15 start at 830.
      st.slots[r] = first + 2 * (static_cast<ptrdiff_t>(r) * W + word_at);
      st.slots2[r] = second + 2 * (static_cast<ptrdiff_t>(r) * W + word_at);
    }
    if (mirrored) {
      // Copies the partner's pointers, which lead into the partner's table, so that table has to
      // stay in place for the mirror too.
      st.bins = partner->stages[s].bins;
      st.lut = partner->stages[s].lut;
    } else {
      st.bins = reinterpret_cast<const int32_t*>(t + rd.at);
      rd.skip(8 * static_cast<int64_t>(st.count));
      st.lut = reinterpret_cast<const int16_t*>(t + rd.at);
      rd.skip(static_cast<int64_t>(kLutBytes) * st.count);
    }
    word_at += sw;
  }
  return c;
}

extern "C" {

LUMI_API LUTHaarClassifierCascade* fpnf_LoadLUTHidCascade(MemHandle mem, LUTHaarClassifierCascade* partner,
                                                         const void* table, int32_t scaleCount) {
  // Only tables whose size is known can be walked safely.
  const int32_t size = fd_TableSize(table);
  return size < 0 ? nullptr : fd_LoadHaarCascade(mem, partner, table, size, scaleCount);
}

LUMI_API LUTSparseClassifierCascade* fpnf_LoadLUTHidSparseCascade(MemHandle mem,
                                                                 LUTSparseClassifierCascade* partner,
                                                                 const void* table, int32_t scaleCount) {
  // The size is looked up by address, so a table that fd_TableSize does not know gives null.
  const int32_t size = fd_TableSize(table);
  return size < 0 ? nullptr : fd_LoadSparseCascade(mem, partner, table, size, scaleCount, 3);
}

}  // extern "C"

// ---- binding ----

namespace {

struct Box {
  int32_t c0, r0, c1, r1;  // columns [c0, c1), rows [r0, r1)
};

Box box(int32_t c, int32_t r, int32_t w, int32_t h) { return Box{c, r, c + w, r + h}; }

// Turns a box inside a window of side ws. Because ends are exclusive, an old end becomes a new
// start without a correction. With ws = 20, columns 2..5 and rows 1..9 become columns 1..9 and
// rows 15..18 for rotation 2, and columns 11..19 and rows 2..5 for rotation 3.
Box turn(const Box& b, int32_t rot, int32_t ws) {
  switch (rot) {
    case 2:
      return Box{b.r0, ws - b.c1, b.r1, ws - b.c0};
    case 3:
      return Box{ws - b.r1, b.c0, ws - b.r0, b.c1};
    case 4:
      return Box{ws - b.c1, ws - b.r1, ws - b.c0, ws - b.r0};
    default:
      return b;
  }
}

enum Corner { kTopLeft, kTopRight, kBottomRight };

// Picks the corner of the turned box that becomes the base. Kind 0 at rotation 2 and kind 1 at
// rotation 3 have their stored half turned below or to the right of the other half, so the base
// moves to the bottom right corner.
Corner corner_of(int32_t rot, int32_t kind) {
  switch (rot) {
    case 2:
      return kind == 0 ? kBottomRight : (kind == 4 ? kTopRight : kTopLeft);
    case 3:
      return kind == 1 ? kBottomRight : (kind == 4 ? kTopRight : kTopLeft);
    case 4:
      return kBottomRight;
    default:
      return kTopLeft;
  }
}

void corner_point(const Box& b, Corner k, int32_t* c, int32_t* r) {
  *c = k == kTopLeft ? b.c0 : b.c1;
  *r = k == kBottomRight ? b.r1 : b.r0;
}

// One feature at one scale, upright: the rectangles whose corners become bases, and the
// extents of the unit part each base stands for.
struct Scaled {
  int32_t bases;  // 1 or 2
  Box rect[2];
  // Width and height of one unit in upright pixels; the binding exchanges them for rotations 2 and
  // 3.
  int32_t p[2], q[2];
  Box whole;  // kinds 0 and 1: both halves (the stored rectangle is the first)
};

bool scale_feature(int32_t kind, const int32_t* f, int32_t q10, Scaled* out) {
  // q10 is the scale times 1024, and this rounds to nearest: at 1228, 5 becomes 6652 >> 10 = 6.
  // The helpers below round in their own ways, so exchanging them shifts features by a pixel.
  auto R = [q10](int32_t v) { return (q10 * v + 512) >> 10; };
  auto half = [&](int32_t v) { return (R(v) + 1) >> 1; };
  // 1365 / 4096 stands for one third, taken after the side is rounded: at q10 = 1474, 9 scales to
  // 13 and gives 4.
  auto third = [&](int32_t v) { return (1365 * R(v) + 2048) >> 12; };
  // Adds only an eighth before dividing by four, so it mostly rounds down: at scale 1, a side of 7
  // gives 1 and 8 gives 2.
  auto quarter = [q10](int32_t v) { return (q10 * v + 512) >> 12; };
  auto even = [q10](int32_t v) { return (((q10 * 2 * v + 512) >> 10) + 1) >> 1; };
  const Rect r0 = rect_of(f[0]), r1 = rect_of(f[2]), r2 = rect_of(f[4]);
  Scaled& s = *out;
  s.bases = 1;
  switch (kind) {
    case 0: {
      // Both halves get the same width and are laid out from the scaled dividing line. At scale 1,
      // x = 4 and w = 5 give a = 3 and c = 6, so the pair covers columns 3..9, one more than
      // stored.
      const int32_t a = half(r0.w), c = R(r0.x + r1.w);
      s.rect[0] = box(c - a, R(r0.y), a, R(r0.h));
      s.whole = box(c - a, R(r0.y), 2 * a, R(r0.h));
      s.p[0] = a;
      s.q[0] = R(r0.h);
      return true;
    }
    case 1: {
      const int32_t e = half(r0.h), r = R(r0.y + r1.h);
      s.rect[0] = box(R(r0.x), r - e, R(r1.w), e);
      s.whole = box(R(r0.x), r - e, R(r1.w), 2 * e);
      s.p[0] = R(r1.w);
      s.q[0] = e;
      return true;
    }
    case 2: {
      // Starts one third before the middle strip, so three equal strips surround it even when the
      // rounded sides would not divide evenly.
      const int32_t t = third(r0.w);
      s.rect[0] = box(R(r1.x) - t, R(r1.y), 3 * t, R(r0.h));
      s.p[0] = t;
      s.q[0] = R(r0.h);
      return true;
    }
    case 3: {
      const int32_t t = third(r0.h);
      s.rect[0] = box(R(r1.x), R(r1.y) - t, R(r1.w), 3 * t);
      s.p[0] = R(r1.w);
      s.q[0] = t;
      return true;
    }
    case 4: {
      const int32_t a = half(r0.w), e = half(r0.h);
      // Built outwards from the centre, where the third rectangle begins, so the four quarters
      // come out equal.
      s.rect[0] = box(R(r2.x) - a, R(r2.y) - e, 2 * a, 2 * e);
      s.p[0] = a;
      s.q[0] = e;
      return true;
    }
    default:
      break;
  }
  s.bases = 2;
  int32_t b0c, b0r, b1c, b1r, p, q;
  switch (kind) {
    case 5: {
      if (r1.w != r0.w) return false;
      const int32_t a = even(r0.w), e = even(r0.h);
      // Rectangles side by side, stacked, or offset by half a height have their starts rounded
      // separately. In the remaining cases both are laid out from one shared corner, so rounding
      // opens no gap between them.
      if (r1.x == r0.x) {
        b0c = R(r0.x), b0r = R(r0.y), b1c = R(r0.x), b1r = R(r1.y);
      } else if (r1.y == r0.y) {
        b0c = R(r0.x), b0r = R(r0.y), b1c = R(r1.x), b1r = R(r0.y);
      } else if (r1.y - r0.y == (r0.h >> 1)) {
        b0c = R(r0.x), b0r = R(r0.y), b1c = R(r1.x), b1r = R(r1.y);
      } else if (r0.x >= r1.x) {
        b0c = R(r1.x + r0.w), b0r = R(r1.y) - e, b1c = R(r1.x + r0.w) - a, b1r = R(r1.y);
      } else {
        b0c = R(r1.x) - a, b0r = R(r1.y) - e, b1c = R(r1.x), b1r = R(r1.y);
      }
      s.rect[0] = box(b0c, b0r, a, e);
      s.rect[1] = box(b1c, b1r, a, e);
      s.p[0] = s.p[1] = a;
      s.q[0] = s.q[1] = e;
      return true;
    }
    case 6: {
      if (r1.w == r0.w) return false;
      const int32_t a = R(r0.w), e = R(r0.h);
      // Both rectangles meet at one scaled corner; the first lies above it, the second below with
      // its sides exchanged.
      if (r0.x < r1.x) {
        b0c = R(r1.x) - a, b0r = R(r1.y) - e, b1c = R(r1.x), b1r = R(r1.y);
      } else {
        b0c = R(r1.x + r1.w), b0r = R(r1.y) - e, b1c = R(r1.x + r1.w) - e, b1r = R(r1.y);
      }
      s.rect[0] = box(b0c, b0r, a, e);
      s.rect[1] = box(b1c, b1r, e, a);
      s.p[0] = a, s.q[0] = e, s.p[1] = e, s.q[1] = a;
      return true;
    }
    case 7: {
      const int32_t t = third(r0.w);
      p = t, q = R(r0.h);
      s.rect[0] = box(R(r0.x), R(r0.y), 3 * t, q);
      s.rect[1] = box(R(r1.x), R(r0.y), t, q);
      break;
    }
    case 8: {
      const int32_t t = third(r0.h);
      p = R(r1.w), q = t;
      s.rect[0] = box(R(r0.x), R(r0.y), p, 3 * t);
      s.rect[1] = box(R(r0.x), R(r1.y), p, t);
      break;
    }
    case 9: {
      const int32_t u = quarter(r0.w);
      // Makes the first rectangle the three quarters beside the strip. At scale 1, a width of 8
      // with the strip at the left edge gives u = 2, and the part starts 2 columns in and is 6
      // wide.
      const int32_t start = r1.x == r0.x ? R(r0.x) + u : R(r0.x);
      p = u, q = R(r0.h);
      s.rect[0] = box(start, R(r0.y), 3 * u, q);
      s.rect[1] = box(R(r1.x), R(r0.y), u, q);
      break;
    }
    case 10: {
      const int32_t u = quarter(r0.h);
      p = R(r1.w), q = u;
      // Unlike kind 9, the first rectangle spans all four quarters and so contains the strip.
      s.rect[0] = box(R(r0.x), R(r0.y), p, 4 * u);
      s.rect[1] = box(R(r0.x), R(r1.y), p, u);
      break;
    }
    default:
      return false;
  }
  s.p[0] = s.p[1] = p;
  s.q[0] = s.q[1] = q;
  return true;
}

// Kinds up to 4 store one base and two extents; the others add a second base, and kind 6 also a
// second pair of extents. A change here needs the same change in slot_count.
inline int32_t slots_of_kind(int32_t kind) { return kind <= 4 ? 3 : (kind == 6 ? 6 : 4); }

void set_view(fpnfMatHeader* v, const fpnfImageHeader* img) {
  // A missing image or a failed conversion leaves an all-zero view, which is why the Haar binding
  // tests data afterwards.
  if (!img || !fpnf_nfGetMat(img, v, nullptr)) memset(v, 0, sizeof(*v));
}

}  // namespace

extern "C" {

LUMI_API void fpnf_nfInitialCascade(LUTHaarClassifierCascade* c, const fpnfImageHeader* sum,
                                    const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16) {
  if (!c || !c->stages) return;
  set_view(&c->sum, sum);
  set_view(&c->sqsum, sqsum);
  set_view(&c->sum16, sum16);
  if (!c->sum.data) return;
  // The row length goes into every offset, so the cascade has to be bound again before it reads an
  // integral of another width.
  const int32_t pitch = c->sum.cols;
  double s = 1.0;
  for (int32_t i = 1; i < c->scaleCount; ++i) s *= 1.2;
  // Taken from the spare entry, so stages cut off by a lowered count are bound as well.
  const int32_t stages = c->areas[2 * c->scaleCount - 1];
  // Runs from the largest scale, 1.2 to the 4th = 2.0736 for five scales, down to 1, the order
  // fill_areas uses. The 0.99 leaves room for rounding in the repeated product.
  for (int32_t j = 0; j < c->scaleCount && s > 0.99; ++j, s *= 0.8333333333333334) {
    const int32_t q10 = static_cast<int32_t>(1024 * s);
    const int32_t ws = static_cast<int32_t>(c->width * s + 0.5);
    const bool base_scale = j == c->scaleCount - 1;
    for (int32_t st = 0; st < stages; ++st) {
      LUTHaarStage& stage = c->stages[st];
      // A feature's scaled geometry is the same for the four rotations: scaled once, turned
      // four times.
      int32_t at = 0, i = 0;
      for (int32_t kind = 0; kind < 11; ++kind)
        for (int32_t m = 0; m < stage.kindCount[kind]; ++m, ++i) {
          const int32_t slotAt = at;
          // Advanced before the feature can be skipped, so the following ones stay in step with
          // the sizes the loader reserved.
          at += slots_of_kind(kind);
          Scaled sc;
          if (!scale_feature(kind, stage.features + 6 * i, q10, &sc)) continue;
          for (int32_t rot = 1; rot <= 4; ++rot) {
            int32_t* slot = stage.slots[rot - 1][j] + slotAt;
            // A rounded-up rectangle can overhang the turned window by a pixel: each stored
            // rectangle's start is held at 0 with its extent kept, so no base reads before the
            // window. Two-base kinds clamp each rectangle on its own.
            Box b[2];
            for (int32_t k = 0; k < sc.bases; ++k) {
              b[k] = turn(sc.rect[k], rot, ws);
              // Shifts, does not cut: columns -1..5 become 0..6.
              if (b[k].c0 < 0) b[k].c1 -= b[k].c0, b[k].c0 = 0;
              if (b[k].r0 < 0) b[k].r1 -= b[k].r0, b[k].r0 = 0;
            }
            // Kinds 0 and 1 store one half; the other is read beside it. When the rounded
            // halves overhang the window, a turned second half would start before the window
            // (and read before the patch integral for a window at its edge): both halves move
            // in together.
            if (kind <= 1) {
              const Box w = turn(sc.whole, rot, ws);
              const int32_t dc = w.c0 < 0 ? -w.c0 : 0, dr = w.r0 < 0 ? -w.r0 : 0;
              b[0].c0 += dc, b[0].c1 += dc, b[0].r0 += dr, b[0].r1 += dr;
            }
            const bool swap = rot == 2 || rot == 3;
            const Corner corner = corner_of(rot, kind);
            int32_t bc[2], br[2], pp[2], qq[2];
            for (int32_t k = 0; k < sc.bases; ++k) {
              corner_point(b[k], corner, &bc[k], &br[k]);
              // A quarter turn exchanges the unit's width and height.
              pp[k] = swap ? sc.q[k] : sc.p[k];
              qq[k] = swap ? sc.p[k] : sc.q[k];
            }
            // Offsets count entries of the integral, and row extents are multiplied by the row
            // length beforehand. With a pitch of 51, column 3 and row 2 give 105, and 4 rows give
            // 204.
            slot[0] = bc[0] + pitch * br[0];
            slot[1] = pp[0];
            slot[2] = qq[0] * pitch;
            if (sc.bases == 2) {
              slot[3] = bc[1] + pitch * br[1];
              if (kind == 6) {
                slot[4] = pp[1];
                slot[5] = qq[1] * pitch;
              }
            }
            // Only scale 1 gets packed words. Its window is 20 pixels, so 5 bits hold a coordinate
            // or an extent. Two-base words store only the first pair of extents; for kind 6 the
            // second pair is the first exchanged.
            if (base_scale) {
              uint32_t wd;
              if (sc.bases == 1)
                wd = (bc[0] & 1023u) | (br[0] & 1023u) << 10 | (pp[0] & 31u) << 20 | (qq[0] & 31u) << 25;
              else
                wd = (bc[0] & 31u) | (bc[1] & 31u) << 5 | (br[0] & 31u) << 10 | (br[1] & 31u) << 15 |
                     (pp[0] & 31u) << 20 | (qq[0] & 31u) << 25;
              (*stage.packed[rot - 1])[i] = wd;
            }
          }
        }
    }
  }
}

}  // extern "C"

namespace {

// Offset of a granule of the W-wide window turned to the rotation, from the level-0 pixel
// of the window position.
int32_t granule_offset(uint32_t code, int32_t rot, int32_t W, fpnfImageHeader* const* levels) {
  // Two bits of the level are enough because the loader has refused codes above level 3.
  const int32_t x = code & 31, y = (code >> 5) & 31, level = (code >> 10) & 3;
  const int32_t g = 1 << level;
  int32_t col = x, row = y;
  switch (rot) {
    case 2:
      // The same turn as for boxes, applied to a square of side g: with W = 20, x = 2, y = 5 and g
      // = 4, rotation 2 gives column 5 and row 14.
      col = y, row = W - x - g;
      break;
    case 3:
      col = W - y - g, row = x;
      break;
    case 4:
      col = W - x - g, row = W - y - g;
      break;
    default:
      break;
  }
  // Subtracting the pixel pointers is only meaningful when all levels lie in one allocation, as
  // make_images lays them out.
  const ptrdiff_t plane = levels[level]->data - levels[0]->data;
  return static_cast<int32_t>(plane + static_cast<ptrdiff_t>(row) * levels[level]->step + col);
}

bool levels_ok(fpnfImageHeader* const* levels) {
  if (!levels) return false;
  for (int32_t i = 0; i < 4; ++i)
    if (!levels[i] || !levels[i]->data) return false;
  return true;
}

template <bool kPacked16>
void bind_sparse(LUTSparseClassifierCascade* c, fpnfImageHeader* const* levels, bool second) {
  // Runs to the current count, so a stage cut off beforehand would keep unbound offsets.
  for (int32_t s = 0; s < c->count; ++s) {
    LUTSparseStage& st = c->stages[s];
    const int32_t words = st.kindCount[0] + 2 * st.kindCount[1] + 3 * st.kindCount[2] + 4 * st.kindCount[3];
    for (int32_t rot = 1; rot <= 4; ++rot) {
      uint32_t* out = second ? st.slots2[rot - 1] : st.slots[rot - 1];
      for (int32_t i = 0; i < words; ++i) {
        const uint32_t w = st.words[i];
        const uint32_t a = static_cast<uint32_t>(granule_offset(w & 0xFFFFu, rot, c->width, levels));
        const uint32_t b = static_cast<uint32_t>(granule_offset(w >> 16, rot, c->width, levels));
        // The packed form keeps the low 16 bits of each offset, one word a pair: 100 and 300 make
        // 300 * 65536 + 100. The wide form takes two words. Both write to the same slots, so the
        // last binding decides which layout a reader finds there.
        if (kPacked16) {
          out[i] = (a & 0xFFFFu) | b << 16;
        } else {
          out[2 * i] = a;
          out[2 * i + 1] = b;
        }
      }
    }
  }
}

}  // namespace

extern "C" {

LUMI_API void nfInitialSparseCascade_32shift(LUTSparseClassifierCascade* c, const fpnfImageHeader* sum,
                                             const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16,
                                             fpnfImageHeader* const* levels, int32_t unused) {
  (void)unused;
  if (!c || !c->stages) return;
  set_view(&c->sum, sum);
  set_view(&c->sqsum, sqsum);
  set_view(&c->sum16, sum16);
  // When a level is missing, the views are already replaced but the offsets keep their earlier
  // values.
  if (!levels_ok(levels)) return;
  for (int32_t i = 0; i < 4; ++i) c->levels[i] = levels[i];
  bind_sparse<false>(c, levels, false);
}

LUMI_API void fpnf_InitialSparseCascade(LUTSparseClassifierCascade* c, const fpnfImageHeader* sum,
                                        const fpnfImageHeader* sqsum, const fpnfImageHeader* sum16,
                                        fpnfImageHeader* const* levels, fpnfImageHeader* const* levels2) {
  if (!c || !c->stages) return;
  set_view(&c->sum, sum);
  set_view(&c->sqsum, sqsum);
  set_view(&c->sum16, sum16);
  if (levels_ok(levels)) {
    for (int32_t i = 0; i < 4; ++i) c->levels[i] = levels[i];
    bind_sparse<true>(c, levels, false);
  }
  // Each set of levels is bound on its own; a missing one leaves its slots as they were.
  if (levels_ok(levels2)) {
    for (int32_t i = 0; i < 4; ++i) c->levels2[i] = levels2[i];
    bind_sparse<true>(c, levels2, true);
  }
}

}  // extern "C"

// ---- the table set ----

namespace {

// Plain variables without a lock, so change the set only while no other thread is loading or
// looking up tables.
FaceModelTableSet g_test_set;
bool g_test_set_on = false;

}  // namespace

extern "C" LUMI_API void NFD_TestSetModelTables(const FaceModelTableSet* set) {
  // Copies the set but not the table data it points to, so that data must stay in place as long as
  // the set or a cascade loaded from it is in use.
  if (set) g_test_set = *set;
  g_test_set_on = set != nullptr;
}

extern "C" LUMI_API void NFD_TestGetModelTables(FaceModelTableSet* out) {
  if (out) *out = g_test_set_on ? g_test_set : kFaceBuiltInTables;
}

namespace {
// Atomic: a test may set it while another thread creates an engine.
std::atomic<int32_t> g_confirmation{FD_CONFIRM_VERIFY};
}  // namespace

extern "C" LUMI_API void NFD_TestSetConfirmation(int32_t rule) {
  // A value other than the groups rule counts as verify. Engines read the rule once, at creation,
  // so existing ones keep theirs.
  g_confirmation.store(rule == FD_CONFIRM_GROUPS ? FD_CONFIRM_GROUPS : FD_CONFIRM_VERIFY);
}
extern "C" LUMI_API int32_t NFD_TestGetConfirmation(void) { return g_confirmation.load(); }
int32_t fd_ConfirmationRule() { return g_confirmation.load(); }

const FaceModelTableSet* fd_ModelTables() { return g_test_set_on ? &g_test_set : &kFaceBuiltInTables; }

// Compares addresses, not contents, the test set first: a copy of a known table elsewhere in
// memory gives -1.
int32_t fd_TableSize(const void* table) {
  if (!table) return -1;
  if (g_test_set_on)
    for (const FaceModelTable& t : g_test_set.table)
      if (t.data == table) return t.size;
  int32_t n = 0;
  const FaceModelTable* known = fd_KnownTables(&n);
  for (int32_t i = 0; i < n; ++i)
    if (known[i].data == table) return known[i].size;
  return -1;
}
