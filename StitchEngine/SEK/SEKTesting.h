// Test control of the stitch engine: a hook that the worker runs before each step of a frame,
// so tests can hold the worker inside a frame or make a frame fail.
#ifndef SEK_TESTING_H
#define SEK_TESTING_H

#include <stdint.h>

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RSE_TEST_STEP_ALIGN = 1, RSE_TEST_STEP_PROJECT = 2 };

/* Called on the worker with the step and the frame index; a non-zero result fails the step
   with that code. Null removes the hook. Set it while no worker runs. */
typedef int32_t (*RseTestFrameHook)(void* user, int32_t step, int32_t index);
LUMI_API void RSE_TestSetFrameHook(RseTestFrameHook hook, void* user);

/* Non-zero: the worker runs only the hooks of each frame, not its alignment and projection,
   so tests of the worker's protocol need no frames that match. Set it while no worker runs. */
LUMI_API void RSE_TestSetSkipFrameSteps(int32_t skip);

/* Zero: the per-frame alignment neither refines matched rotations from the pixels nor maps
   pyramid points to the centres of the frame pixels they cover, so the plain point alignment
   can be compared; non-zero (the default) turns both on. Set it while no worker runs. */
LUMI_API void RSE_TestSetAlignRefinement(int32_t on);

/* The face engine calls the face wrappers make; tests put a scripted double in their place.
   Null restores the library's engines. Set it while no wrapper is in use. */
struct FaceResult;
struct FaceOutlinePoints;
typedef struct RseFaceEngineCalls {
  int32_t (*initial)(MemHandle mem, void** pHandle, int32_t mode, int32_t scale, int32_t maxFaces);
  int32_t (*detect)(MemHandle mem, void* engine, ImageMatrix* image, struct FaceResult* result, int32_t a4,
                    int32_t a5, int32_t a6, int32_t a7);
  int32_t (*uninitial)(MemHandle mem, void* engine);
  void* (*fotCreate)(MemHandle mem);
  int32_t (*fotSearch)(void* h1, void* h2, ImageMatrix* image, struct FaceResult* result, int32_t mode,
                       struct FaceOutlinePoints* out, int32_t unused);
  void (*fotRelease)(MemHandle mem, void** pHandle);
} RseFaceEngineCalls;
LUMI_API void RSE_TestSetFaceEngine(const RseFaceEngineCalls* calls);

#ifdef __cplusplus
}
#endif

#endif
