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

#ifdef __cplusplus
}
#endif

#endif
