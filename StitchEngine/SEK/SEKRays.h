// Ray sets of the rotation fits: two arrays of n ray pointers (dst, src) and the 2n rays they
// point at, from one pool; 56 bytes a point on the 32-bit target.
#ifndef SEK_RAYS_H
#define SEK_RAYS_H

#include <cstdint>

#include "lumi_stitch.h"

struct RseRaySets {
  MemMgrEx* pool = nullptr;
  double** dst = nullptr;
  double** src = nullptr;
  double* rays = nullptr;

  bool Allocate(MemMgrEx* p, int32_t n) {
    pool = p;
    const uint32_t ptrBytes = static_cast<uint32_t>(n) * sizeof(double*);
    dst = static_cast<double**>(MMemAlloc_EX(pool, ptrBytes));
    src = dst ? static_cast<double**>(MMemAlloc_EX(pool, ptrBytes)) : nullptr;
    rays = src ? static_cast<double*>(MMemAlloc_EX(pool, static_cast<uint32_t>(n) * 6 * sizeof(double))) : nullptr;
    if (!rays) {
      Free();
      return false;
    }
    for (int32_t k = 0; k < n; ++k) {
      dst[k] = rays + 6 * k;
      src[k] = rays + 6 * k + 3;
    }
    return true;
  }
  void Free() {
    MMemFree_EX(pool, rays);
    MMemFree_EX(pool, src);
    MMemFree_EX(pool, dst);
    rays = nullptr;
    src = dst = nullptr;
  }
};

#endif
