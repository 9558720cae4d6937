// Test controls of the task engine and the CPU core switches. Exported for the test suites
// only; nothing in the libraries calls them.
#ifndef LUMI_COLORCONV_TASK_TESTING_H
#define LUMI_COLORCONV_TASK_TESTING_H

#include "lumi_tasks.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Folder that holds the cpu<k>/online switches (null: the real one). Also forgets which
   cores this process switched on and every hold on them. 0, or -2 for a path too long. */
LUMI_API int32_t mcvTaskTestSetSysfsRoot(const char* root);

/* Configured and online processor counts seen by the engine and the CPU calls; a negative
   value asks the system again. */
LUMI_API void mcvTaskTestSetProcessorCounts(int32_t configured, int32_t online);

/* The id the next queued task receives. */
LUMI_API void mcvTaskTestSetNextId(TaskEngine* engine, uint32_t id);

/* Engine's cores-fired flag and its saved online states (16 entries). */
LUMI_API uint32_t mcvTaskTestCoresFired(TaskEngine* engine);
LUMI_API void mcvTaskTestSavedStates(TaskEngine* engine, uint32_t out[16]);

/* 1 once mcvParallelUninit has begun on the engine. */
LUMI_API uint32_t mcvTaskTestStopping(TaskEngine* engine);

/* Threads inside mcvWaitTask on the engine. */
LUMI_API uint32_t mcvTaskTestWaiters(TaskEngine* engine);

#ifdef __cplusplus
}
#endif

#endif
