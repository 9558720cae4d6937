// The robust estimators on any point pairs: counts from none to a few hundred, coordinates that
// follow a model with noise and outliers or that are anything at all (NaN, infinities, huge),
// any frame size, and memory that runs out. Every call must give one of its stated codes and
// give back its memory.
#include <vector>

#include "fuzz_input.h"
#include "lumi_ransac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int which = in.U8() % 4;
  const int32_t n = in.Int(0, 300);
  if (n < -1 || n > 600) return 0;
  const int32_t width = in.Int(0, 2000), height = in.Int(0, 2000);
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  // Exact-size arrays (one element for an empty set, so each pointer is a block of its own).
  const size_t alloc = count ? count : 1;
  std::vector<float> x1(alloc), y1(alloc), x2(alloc), y2(alloc), x3(alloc), y3(alloc);
  // A model most points follow: shift, small rotation and scale, and noise.
  const float dx = in.Float(-100, 100), dy = in.Float(-100, 100), rot = in.Float(-0.2f, 0.2f);
  const float scale = in.Float(0.8f, 1.2f), noise = in.Float(0, 3);
  uint32_t r = in.U32() | 1;
  auto next = [&r]() {
    r ^= r << 13, r ^= r >> 17, r ^= r << 5;
    return static_cast<float>(r >> 8) / 16777216.0f;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t kind = in.U8();
    if ((kind & 7) == 0) {  // anything at all
      x1[i] = in.Float(-1e4f, 1e4f), y1[i] = in.Float(-1e4f, 1e4f);
      x2[i] = in.Float(-1e4f, 1e4f), y2[i] = in.Float(-1e4f, 1e4f);
      x3[i] = in.Float(-1e4f, 1e4f), y3[i] = in.Float(-1e4f, 1e4f);
      continue;
    }
    const float x = next() * 640, y = next() * 480;
    x1[i] = x, y1[i] = y;
    x2[i] = scale * (x - rot * y) + dx + noise * (next() - 0.5f);
    y2[i] = scale * (rot * x + y) + dy + noise * (next() - 0.5f);
    x3[i] = x2[i] + dx, y3[i] = y2[i] + dy;
    if ((kind & 7) == 1) x2[i] += 200 * next();  // an outlier
    if ((kind & 7) == 2 && i > 0) x1[i] = x1[i - 1], y1[i] = y1[i - 1];  // a repeated point
  }
  const long failAt = (in.U8() & 3) == 0 ? in.Range(1, 6) : 0;
  // The manager's block is kept from input to input: a fresh zeroed megabyte each time
  // cost a third of the run.
  MemHandle mem = MMemMgrCreate(fuzz::SharedBlock(1u << 20), 1u << 20);
  if (!mem) return 0;
  if (failAt) MMemTestFailAt(mem, failAt, 0);
  double A[4] = {0, 0, 0, 0}, t[2] = {0, 0}, P[2] = {0, 0};
  switch (which) {
    case 0: {
      const int32_t rc = NLS_RansacPerspectiveH(mem, width, height, x1.data(), y1.data(), x2.data(), y2.data(), n, A,
                                                t, P);
      fuzz::ExpectCode("NLS_RansacPerspectiveH code", rc, {0, -1, -2, -3, 4});
      break;
    }
    case 1: {
      const int32_t rc = NLS_RansacAffineH(mem, width, height, x1.data(), y1.data(), x2.data(), y2.data(), n, A, t);
      fuzz::ExpectCode("NLS_RansacAffineH code", rc, {0, 2, 3, 4});
      break;
    }
    case 2: {
      const int32_t rc = NLS_RansacSimilarPerspectiveH(mem, width, height, x1.data(), y1.data(), x2.data(), y2.data(),
                                                       n, A, t, P);
      fuzz::ExpectCode("NLS_RansacSimilarPerspectiveH code", rc, {0, -1, -2, -3, 4});
      break;
    }
    default: {
      std::vector<uint8_t> flags(alloc, 0xEE);
      const int32_t rc = NLS_RansacAffine3D(x1.data(), y1.data(), x2.data(), y2.data(), x3.data(), y3.data(), n,
                                            flags.data());
      fuzz::ExpectCode("NLS_RansacAffine3D code", rc, {0, 2, 3});
      if (rc == 0)
        for (size_t i = 0; i < count; ++i)
          if (flags[i] > 1) fuzz::Fail("NLS_RansacAffine3D flag", static_cast<long>(i), flags[i]);
      break;
    }
  }
  if (MMemTestLiveBlocks(mem) != 0) fuzz::Fail("estimator live blocks", MMemTestLiveBlocks(mem));
  MMemMgrDestroy(mem);
  return 0;
}
