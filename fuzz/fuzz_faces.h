// A face engine for the engine targets whose answers come from the input: the real detector
// finds no face on tiles and costs most of a run (fuzz_face covers it, with the stitch
// engine's modes and scales among its choices), while faces placed anywhere in and around a
// frame reach the body, weight and face-seam paths.
#ifndef LUMI_FUZZ_FUZZ_FACES_H
#define LUMI_FUZZ_FUZZ_FACES_H

#include <atomic>

#include "../StitchEngine/SEK/SEKTesting.h"
#include "fuzz_input.h"
#include "lumi_face_types.h"

namespace fuzz {

class InputFaces {
 public:
  static constexpr int kAnswers = 8, kFaces = 4;

  // Draws the answers of this input and puts the engine in place; Restore() before the next
  // input.
  static void Install(Input& in) {
    InputFaces& s = Get();
    s.next_.store(0);
    for (Answer& a : s.answers_) {
      a.count = (in.U8() & 3) == 0 ? static_cast<int32_t>(in.U8() % (kFaces + 1)) : 0;
      a.code = in.U8() & 1 ? 1 : in.Range(0, 13);
      for (int k = 0; k < kFaces; ++k)
        for (int c = 0; c < 4; ++c) a.where[k][c] = in.U16();
      a.edges = (in.U8() & 15) == 0;
      for (int c = 0; c < 4; ++c) a.edge[c] = in.Int(-100, 500);
    }
    RSE_TestSetFaceEngine(&kCalls);
  }
  static void Restore() { RSE_TestSetFaceEngine(nullptr); }

 private:
  struct Answer {
    int32_t count, code;
    uint16_t where[kFaces][4];
    bool edges;
    int32_t edge[4];
  };
  struct Handle {
    int32_t maxFaces;
  };
  static InputFaces& Get() {
    static InputFaces s;
    return s;
  }

  static int32_t Initial(MemHandle mem, void** out, int32_t, int32_t, int32_t maxFaces) {
    if (!out || maxFaces < 1) return 2;
    auto* h = static_cast<Handle*>(MMemAlloc(mem, sizeof(Handle)));
    if (!h) return 4;
    h->maxFaces = maxFaces;
    *out = h;
    return 0;
  }
  // Rectangles in the frame's corners-first order, mostly inside the frame and a few pixels
  // past its sides; now and then one corner anywhere.
  static int32_t Detect(MemHandle, void* engine, ImageMatrix* image, FaceResult* r, int32_t, int32_t, int32_t,
                        int32_t) {
    if (!engine || !image || !r) return 2;
    r->nCount = 0;
    const Answer& a = Get().answers_[Get().next_.fetch_add(1) % kAnswers];
    const int32_t cap = static_cast<Handle*>(engine)->maxFaces;
    const int32_t n = a.count < cap ? a.count : cap;
    const int32_t w = image->width > 1 ? image->width : 2, h = image->height > 1 ? image->height : 2;
    for (int32_t k = 0; k < n; ++k) {
      const uint16_t* q = a.where[k];
      const int32_t l = q[0] % (w + 8) - 4, t = q[1] % (h + 8) - 4;
      const int32_t side = 8 + q[2] % (w > h ? w : h);
      int32_t* o = r->pRects + 4 * k;
      o[0] = l, o[1] = t, o[2] = l + side, o[3] = t + side * (90 + q[3] % 30) / 100;
      if (a.edges) o[q[3] & 3] = a.edge[q[3] & 3];
      r->pCodes[k] = a.code;
    }
    r->nCount = n;
    return 0;
  }
  static int32_t Uninitial(MemHandle mem, void* engine) {
    MMemFree(mem, engine);
    return 0;
  }
  static void* FotCreate(MemHandle mem) { return MMemAlloc(mem, 8); }
  static int32_t FotSearch(void*, void*, ImageMatrix*, FaceResult*, int32_t, FaceOutlinePoints*, int32_t) {
    return 1;
  }
  static void FotRelease(MemHandle mem, void** h) {
    if (!h) return;
    MMemFree(mem, *h);
    *h = nullptr;
  }
  static constexpr RseFaceEngineCalls kCalls = {Initial, Detect, Uninitial, FotCreate, FotSearch, FotRelease};

  Answer answers_[kAnswers] = {};
  std::atomic<uint32_t> next_{0};
};

}  // namespace fuzz

#endif
