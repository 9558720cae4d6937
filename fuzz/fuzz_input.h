// Shared pieces of the fuzz targets: reading choices from the fuzzer's bytes, and images whose
// every plane is a heap block of exactly the bytes its record describes (pitch x rows), so the
// sanitizer flags a single byte read or written outside it.
#ifndef LUMI_FUZZ_FUZZ_INPUT_H
#define LUMI_FUZZ_FUZZ_INPUT_H

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <limits>

#include "lumi_types.h"
#include "mmem_testing.h"

namespace fuzz {

// Stops the run with a message the fuzzer records with the input.
[[noreturn]] inline void Fail(const char* what, long a = 0, long b = 0) {
  std::fprintf(stderr, "fuzz finding: %s (%ld, %ld)\n", what, a, b);
  std::abort();
}

// Choices drawn from the input; past its end every draw is 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t U8() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  bool Bit() { return (U8() & 1) != 0; }
  // lo..hi (inclusive): two bytes for spans up to 65536, four beyond; lo when hi is below lo.
  int32_t Range(int32_t lo, int32_t hi) {
    const int64_t span = int64_t{hi} - lo + 1;
    if (span <= 0) return lo;
    const int64_t v = span <= 65536 ? U16() % span : U32() % span;
    return static_cast<int32_t>(lo + v);
  }
  template <typename T, size_t N>
  T Pick(const T (&options)[N]) {
    return options[U8() % N];
  }
  // Mostly lo..hi; one time in sixteen a value at or past the edges of i32.
  int32_t Int(int32_t lo, int32_t hi) {
    if ((U8() & 15) != 0) return Range(lo, hi);
    static const int32_t kEdges[] = {0, -1, 1, -2, INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 65535, 65536,
                                     1 << 24, -(1 << 24), 1 << 30};
    return Pick(kEdges);
  }
  // Mostly lo..hi in steps of 1/16; one time in eight a float the arithmetic may not take.
  float Float(float lo, float hi) {
    if ((U8() & 7) != 0) return lo + (hi - lo) * static_cast<float>(U16()) / 65535.0f;
    const float kOdd[] = {0.0f, -0.0f, -1.0f, 1e-30f, 1e-40f, 1e-5f, 179.999f, 180.0f, 1e30f, 3.4e38f,
                          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()};
    return Pick(kOdd);
  }
  size_t Left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Bytes and rows of each plane of a tight layout, written from the format table (4:2:0
// chroma: height >> 1 rows; half-width chroma: width >> 1 bytes; semi-planar chroma rows as
// long as the luma rows). 0 planes for the codes without a layout here.
struct Shape {
  int planes = 0;
  int64_t bytes[3] = {0, 0, 0};
  int64_t rows[3] = {0, 0, 0};
};

inline Shape ShapeOf(uint32_t f, int32_t w32, int32_t h32) {
  Shape s;
  const int64_t w = w32 < 0 ? 0 : w32, h = h32 < 0 ? 0 : h32;
  auto one = [&](int64_t b) {
    s.planes = 1;
    s.bytes[0] = b;
    s.rows[0] = h;
  };
  auto three = [&](int64_t cb, int64_t cr) {
    s.planes = 3;
    s.bytes[0] = w, s.rows[0] = h;
    s.bytes[1] = s.bytes[2] = cb;
    s.rows[1] = s.rows[2] = cr;
  };
  switch (f) {
    case PIXFMT_GRAY: one(w); break;
    case PIXFMT_BGR565: case PIXFMT_RGB565: one(2 * w); break;
    case PIXFMT_BGR888: case PIXFMT_RGB888: one(3 * w); break;
    case PIXFMT_RGB32_301: case PIXFMT_BGRA8888: case PIXFMT_RGB32_303: case PIXFMT_ARGB8888: case PIXFMT_RGBA8888:
      one(4 * w);
      break;
    case PIXFMT_I420: case PIXFMT_YV12: three(w >> 1, h >> 1); break;
    case PIXFMT_I422V: case PIXFMT_I422V_VU: three(w, h >> 1); break;
    case PIXFMT_I422H: case PIXFMT_I422H_VU: three(w >> 1, h); break;
    case PIXFMT_I444: case PIXFMT_YV24: three(w, h); break;
    case PIXFMT_NV12: case PIXFMT_NV21:
      s.planes = 2;
      s.bytes[0] = s.bytes[1] = w;
      s.rows[0] = h, s.rows[1] = h >> 1;
      break;
    case PIXFMT_LPI422H: case PIXFMT_LPI422H_UV:
      s.planes = 2;
      s.bytes[0] = s.bytes[1] = w;
      s.rows[0] = s.rows[1] = h;
      break;
    default:
      if (f >= PIXFMT_YUYV && f <= PIXFMT_YYUV) one(2 * w);
      break;
  }
  return s;
}

// Largest plane block a target builds (inputs asking for more are skipped).
constexpr int64_t kMaxBlock = 1 << 20;

// The block limit of Image::Build: kMaxBlock unless a target lowers it (kernel targets whose
// per-pixel loops would spend the run on the widest frames).
inline int64_t& BlockLimit() {
  static int64_t limit = kMaxBlock;
  return limit;
}

// An image whose planes are separate heap blocks of exactly pitch x rows bytes (a pitch of 0
// or below gets an empty block). min_bytes[k], when larger, is the
// block size of plane k (outputs that a kernel states itself).
class Image {
 public:
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() { Free(); }

  // Pitches: each plane's row bytes plus a small pad, or now and then a value that cannot
  // hold the row. False when a block would be too large.
  bool Build(Input& in, uint32_t format, int32_t w, int32_t h, const int64_t* min_bytes = nullptr) {
    Free();
    m.format = format;
    m.width = w;
    m.height = h;
    const Shape s = ShapeOf(format, w, h);
    const int planes = s.planes ? s.planes : 1;
    for (int k = 0; k < planes; ++k) {
      const int64_t row = s.planes ? s.bytes[k] : 4 * static_cast<int64_t>(w < 0 ? 0 : w);
      const int64_t rows = s.planes ? s.rows[k] : (h < 0 ? 0 : h);
      int64_t pitch = row + (in.U8() & 7);
      switch (in.U8() & 31) {
        case 0: pitch = row - 1; break;
        case 1: pitch = 0; break;
        case 2: pitch = -row; break;
        case 3: pitch = INT32_MIN; break;
        case 4: pitch = INT32_MAX; break;
        case 5: pitch = row / 2; break;
        default: break;
      }
      if (pitch > INT32_MAX || pitch < INT32_MIN) pitch = INT32_MAX;
      m.pitch[k] = static_cast<int32_t>(pitch);
      int64_t bytes = (pitch > 0 ? pitch : 0) * rows;
      if (min_bytes && min_bytes[k] > bytes) bytes = min_bytes[k];
      if (bytes > BlockLimit()) {
        Free();
        return false;
      }
      // malloc(0) under the sanitizer: a unique start with no byte inside.
      blocks_[k] = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(bytes)));
      if (!blocks_[k]) blocks_[k] = static_cast<uint8_t*>(std::malloc(1));
      sizes_[k] = bytes;
      // Content from one seed byte, so the pixels do not use up the choices behind them.
      const uint8_t seed = in.U8();
      const int64_t varied = bytes < 4096 ? bytes : 4096;
      for (int64_t i = 0; i < varied; ++i) blocks_[k][i] = static_cast<uint8_t>(seed ^ (i * 29) ^ (i >> 7));
      if (bytes > varied) std::memset(blocks_[k] + varied, seed, static_cast<size_t>(bytes - varied));
      m.plane[k] = blocks_[k];
    }
    if ((in.U8() & 15) == 0) m.plane[in.U8() % planes] = nullptr;  // a missing plane now and then
    return true;
  }
  void Free() {
    for (int k = 0; k < 3; ++k) {
      std::free(blocks_[k]);
      blocks_[k] = nullptr;
      sizes_[k] = 0;
    }
    m = ImageMatrix{};
  }
  ImageMatrix m{};

 private:
  uint8_t* blocks_[3] = {nullptr, nullptr, nullptr};
  int64_t sizes_[3] = {0, 0, 0};
};

// Square tiles of pseudo-random levels over rows x pitch bytes, moved shift bytes to the left,
// so kernels that look for edges and blobs see them at every scale rather than the flat
// content of a large block.
inline void FillTiles(uint8_t* p, int64_t pitch, int64_t rows, uint32_t seed, int tile, int shift = 0) {
  if (!p || pitch <= 0 || tile < 1) return;
  auto level = [&](int64_t col, int64_t y) {
    uint32_t v = static_cast<uint32_t>(col) * 73856093u;
    v ^= static_cast<uint32_t>(y / tile) * 19349663u ^ seed;
    v ^= v >> 13, v *= 0x5bd1e995u, v ^= v >> 15;
    return static_cast<uint8_t>(v);
  };
  if (shift < 0) {
    for (int64_t y = 0; y < rows; ++y)
      for (int64_t x = 0; x < pitch; ++x) p[y * pitch + x] = level((x + shift) / tile, y);
    return;
  }
  for (int64_t y = 0; y < rows; ++y) {
    uint8_t* row = p + y * pitch;
    if (y > 0 && y / tile == (y - 1) / tile) {  // the row of tiles above, once more
      std::memcpy(row, row - pitch, static_cast<size_t>(pitch));
      continue;
    }
    // One level per run of a tile's columns (runs of one to three stored directly: a call per
    // pixel of the sanitizer's memset cost more than the kernels on one-pixel tiles).
    for (int64_t x = 0; x < pitch;) {
      const int64_t col = (x + shift) / tile, end = std::min<int64_t>(pitch, (col + 1) * tile - shift);
      const uint8_t v = level(col, y);
      if (end - x < 4) {
        for (; x < end; ++x) row[x] = v;
      } else {
        std::memset(row + x, v, static_cast<size_t>(end - x));
        x = end;
      }
    }
  }
}

// The same over every plane the record's format lays out (planes without a layout untouched).
inline void FillTiles(const ImageMatrix& m, uint32_t seed, int tile, int shift = 0) {
  const Shape s = ShapeOf(m.format, m.width, m.height);
  for (int k = 0; k < s.planes; ++k) FillTiles(m.plane[k], m.pitch[k], s.rows[k], seed, tile, shift);
}

// A rectangle: null, inside the image, near its edges, or anything at all.
inline const ImageRect* PickRect(Input& in, const ImageMatrix& m, ImageRect* r) {
  switch (in.U8() & 7) {
    case 0: return nullptr;
    case 1: {
      auto clamp = [](int64_t v) {
        return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
      };
      *r = {in.Int(-4, 4), in.Int(-4, 4), clamp(int64_t{m.width} + in.Int(-4, 4)),
            clamp(int64_t{m.height} + in.Int(-4, 4))};
      return r;
    }
    case 2: *r = {in.Int(-70, 70), in.Int(-70, 70), in.Int(-70, 70), in.Int(-70, 70)}; return r;
    case 3: *r = {static_cast<int32_t>(in.U32()), static_cast<int32_t>(in.U32()), static_cast<int32_t>(in.U32()),
                  static_cast<int32_t>(in.U32())};
      return r;
    default: {
      const int32_t w = m.width > 0 ? m.width : 1, h = m.height > 0 ? m.height : 1;
      const int32_t l = in.Range(0, w - 1 < 65535 ? w - 1 : 65535), t = in.Range(0, h - 1 < 65535 ? h - 1 : 65535);
      const int32_t rw = in.Range(0, w - l < 65535 ? w - l : 65535), rh = in.Range(0, h - t < 65535 ? h - t : 65535);
      *r = {l, t, l + rw, t + rh};
      return r;
    }
  }
}

// A caller's memory block for the engines, kept from input to input: a fresh zeroed vector of
// tens of megabytes for every input would cost more than the engine's run.
inline uint8_t* SharedBlock(size_t bytes) {
  static uint8_t* block = nullptr;
  static size_t size = 0;
  if (bytes > size) {
    std::free(block);
    block = static_cast<uint8_t*>(std::malloc(bytes));
    size = block ? bytes : 0;
  }
  return block;
}

// A memory manager over the shared block: a call given it must give back every block it
// takes; `what` names the caller in the failure.
struct ManagedBlock {
  ManagedBlock(size_t bytes, const char* what) : mem(MMemMgrCreate(SharedBlock(bytes), bytes)), what(what) {}
  ~ManagedBlock() {
    if (MMemTestLiveBlocks(mem) != 0) Fail(what, MMemTestLiveBlocks(mem));
    MMemMgrDestroy(mem);
  }
  ManagedBlock(const ManagedBlock&) = delete;
  ManagedBlock& operator=(const ManagedBlock&) = delete;
  MemHandle mem;
  const char* what;
};

// Live heap blocks of the memory manager around a call: every block a call takes it gives
// back (the caller frees only what the call hands over).
class HeapBalance {
 public:
  HeapBalance() : live_(MMemTestLiveBlocks(nullptr)) {}
  void Check(const char* what) const {
    const long now = MMemTestLiveBlocks(nullptr);
    if (now != live_) Fail(what, live_, now);
  }

 private:
  long live_;
};

// With LUMI_FUZZ_PRINT set (when replaying an input), the records and rectangles of a call.
inline bool Printing() {
  static const bool on = std::getenv("LUMI_FUZZ_PRINT") != nullptr;
  return on;
}
inline void Print(const char* name, const ImageMatrix& m) {
  if (!Printing()) return;
  std::fprintf(stderr, "%s: format 0x%x %d x %d pitches %d %d %d planes %p %p %p\n", name, m.format, m.width, m.height,
               m.pitch[0], m.pitch[1], m.pitch[2], static_cast<void*>(m.plane[0]), static_cast<void*>(m.plane[1]),
               static_cast<void*>(m.plane[2]));
}
inline void Print(const char* name, const ImageRect* r) {
  if (!Printing()) return;
  if (!r) std::fprintf(stderr, "%s: null\n", name);
  else std::fprintf(stderr, "%s: %d %d %d %d\n", name, r->left, r->top, r->right, r->bottom);
}

inline void ExpectCode(const char* what, long code, std::initializer_list<long> allowed) {
  for (long a : allowed)
    if (code == a) return;
  Fail(what, code);
}

}  // namespace fuzz

// Kernel targets: planes of a quarter megabyte at most, since the per-pixel loops cost the
// same on wider ones.
#define LUMI_FUZZ_SMALL_PLANES()                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    fuzz::BlockLimit() = 256 << 10;                    \
    return 0;                                          \
  }

#endif
