/* Parallel task engine and the multi-threaded conversion and resize. */
#ifndef LUMI_TASKS_H
#define LUMI_TASKS_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- task engine ---- */

/* A fixed set of worker threads with a ring of 32 queued tasks and a ring of 32 finished
   ids. Opaque: created by mcvParallelInit, ended by mcvParallelUninit. */
typedef struct TaskEngine TaskEngine;

/* A task: one pointer argument, owned by the caller and valid until the task is collected. */
typedef void (*McvTaskFunc)(void* arg);

/* Starts the workers: threads 0 means one per online processor; otherwise the smaller of
   threads and the configured processors; never more than 16 (and at least 1). The engine's
   own memory comes from mem (null: the C heap). Null on failure, with nothing left behind. */
LUMI_API TaskEngine* mcvParallelInit(MemHandle mem, uint32_t threads);

/* Stops the workers (a running task completes; queued tasks are never run), joins them and
   frees the engine: 0. -1 null engine; -3 when another call is already stopping it. */
LUMI_API McvStatus mcvParallelUninit(TaskEngine* engine);

/* Queues a task; returns its id (0..0x7FFFFFFE, then 0 again) or a negative McvStatus:
   -1 null engine or function, -3 the engine is being stopped, -4 32 tasks are queued and
   none has been taken yet (nothing changes; wait for earlier ids and try again). */
LUMI_API int32_t mcvAddTask(TaskEngine* engine, McvTaskFunc func, void* arg);

/* Waits until the task with that id has finished and collects it: 0. Ids may be collected
   in any order; a finished one returns at once. Never waits for ever: -1 null engine;
   -2 for an id that is not outstanding (never issued, already collected, negative, or dropped
   because 32 finished ids were waiting uncollected); -3 for a task that will never run
   because the engine is being stopped. Each id is collected once. */
LUMI_API McvStatus mcvWaitTask(TaskEngine* engine, int32_t id);

/* Number of worker threads (0 for a null engine). */
LUMI_API uint32_t mcvParallelEngineCores(TaskEngine* engine);

/* Saves the online state of every processor core (at most 16) in the engine and switches
   offline cores on through the sysfs CPU switches. Process-wide: cores stay on while any
   engine of the process holds them; a second call on an engine whose cores are already
   fired keeps the saved states. Reports nothing: a switch that cannot be read ends the call
   with nothing saved; one that cannot be written ends the switching. */
LUMI_API void mcvTryFireCpu(TaskEngine* engine);

/* Releases the engine's hold on the fired cores; when the last holder of the process lets
   go, the cores that this process switched on are switched off again (and only those). */
LUMI_API void mcvTryRestoreCpu(TaskEngine* engine);

/* The task engine's own allocations: MMemAlloc / MMemFree on mem, or the C heap when mem
   is null. */
LUMI_API void* mcvMemAlloc(MemHandle mem, uint32_t size);
LUMI_API void mcvMemFree(MemHandle mem, void* ptr);

/* ---- multi-threaded colour conversion ---- */

/* A private engine of up to four workers (cores brought online for its lifetime) and the
   band workers of the 42 pairs below. */
typedef struct McvColorCvtMTContext McvColorCvtMTContext;

/* One band of rows of a conversion: rows first (even) up to end (exclusive). */
typedef struct McvColorBand {
  const ImageMatrix* src;
  ImageMatrix* dst;
  int32_t first;
  int32_t end;
  const uint8_t* alpha; /* alpha byte of the RGBA8888 / BGRA8888 destinations */
} McvColorBand;

/* Null on failure (a message on standard output; nothing is left running). */
LUMI_API McvColorCvtMTContext* mcvColorCvtInit_MultiThreads(void);
/* Converts src into dst in bands of whole row pairs, four per worker, and waits for all of
   them: 0 (also when a kernel refuses the bands, which then stay unwritten); -1 null context
   or image; -2 a pair without task number (with a message on standard output) or images of
   different sizes. alpha null: alpha 0. Calls on one context come from one thread at a time. */
LUMI_API McvStatus mcvColorCvtProcess_MultiThreads(McvColorCvtMTContext* ctx, const ImageMatrix* src,
                                                   ImageMatrix* dst, const uint8_t* alpha);
/* Puts the cores back, stops the engine and frees the context: 0; -1 null; -6 when the
   engine cannot be stopped (the context is then kept). */
LUMI_API McvStatus mcvColorCvtUnInit_MultiThreads(McvColorCvtMTContext* ctx);
/* Task number 0..41 of the pair of format codes, -1 for none. */
LUMI_API int32_t mcvColorCvtFunc(const ImageMatrix* src, const ImageMatrix* dst);

/* Band workers (McvTaskFunc, argument a McvColorBand), in task-number order. */
LUMI_API void mcvColorCvtBandTask_NV21toRGBA8888(void* band);    /* 0 */
LUMI_API void mcvColorCvtBandTask_NV21toRGB888(void* band);      /* 1 */
LUMI_API void mcvColorCvtBandTask_NV21toBGR888(void* band);      /* 2 */
LUMI_API void mcvColorCvtBandTask_NV21toI420(void* band);        /* 3 */
LUMI_API void mcvColorCvtBandTask_NV21toBGRA8888(void* band);    /* 4 */
LUMI_API void mcvColorCvtBandTask_NV12toI420(void* band);        /* 5 */
LUMI_API void mcvColorCvtBandTask_NV12toRGBA8888(void* band);    /* 6 */
LUMI_API void mcvColorCvtBandTask_NV12toBGRA8888(void* band);    /* 7 */
LUMI_API void mcvColorCvtBandTask_I420toRGBA8888(void* band);    /* 8 */
LUMI_API void mcvColorCvtBandTask_I420toRGB888(void* band);      /* 9 */
LUMI_API void mcvColorCvtBandTask_I420toNV21(void* band);        /* 10 */
LUMI_API void mcvColorCvtBandTask_I420toYUYV(void* band);        /* 11 */
LUMI_API void mcvColorCvtBandTask_I420toBGRA8888(void* band);    /* 12 */
LUMI_API void mcvColorCvtBandTask_I420toBGR888(void* band);      /* 13 */
LUMI_API void mcvColorCvtBandTask_RGBA8888toNV21(void* band);    /* 14 */
LUMI_API void mcvColorCvtBandTask_RGBA8888toNV12(void* band);    /* 15 */
LUMI_API void mcvColorCvtBandTask_RGBA8888toI420(void* band);    /* 16 */
LUMI_API void mcvColorCvtBandTask_BGRA8888toNV21(void* band);    /* 17 */
LUMI_API void mcvColorCvtBandTask_BGRA8888toNV12(void* band);    /* 18 */
LUMI_API void mcvColorCvtBandTask_BGRA8888toI420(void* band);    /* 19 */
LUMI_API void mcvColorCvtBandTask_RGB888toI420(void* band);      /* 20 */
LUMI_API void mcvColorCvtBandTask_BGR888toI420(void* band);      /* 21 */
LUMI_API void mcvColorCvtBandTask_BGR888toNV21(void* band);      /* 22 */
LUMI_API void mcvColorCvtBandTask_I422HtoI420(void* band);       /* 23 */
LUMI_API void mcvColorCvtBandTask_I422HtoNV21(void* band);       /* 24 */
LUMI_API void mcvColorCvtBandTask_I422HtoNV12(void* band);       /* 25 */
LUMI_API void mcvColorCvtBandTask_I422HtoYUYV(void* band);       /* 26 */
LUMI_API void mcvColorCvtBandTask_I422HtoLPI422H(void* band);    /* 27 */
LUMI_API void mcvColorCvtBandTask_I422VtoI420(void* band);       /* 28 */
LUMI_API void mcvColorCvtBandTask_I422VtoNV21(void* band);       /* 29 */
LUMI_API void mcvColorCvtBandTask_I422VtoNV12(void* band);       /* 30 */
LUMI_API void mcvColorCvtBandTask_I422VtoYUYV(void* band);       /* 31 */
LUMI_API void mcvColorCvtBandTask_I422VtoLPI422H(void* band);    /* 32 */
LUMI_API void mcvColorCvtBandTask_I444toI420(void* band);        /* 33 */
LUMI_API void mcvColorCvtBandTask_I444toNV21(void* band);        /* 34 */
LUMI_API void mcvColorCvtBandTask_I444toNV12(void* band);        /* 35 */
LUMI_API void mcvColorCvtBandTask_I444toYUYV(void* band);        /* 36 */
LUMI_API void mcvColorCvtBandTask_I444toLPI422H(void* band);     /* 37 */
LUMI_API void mcvColorCvtBandTask_BGRA8888toLPI422H(void* band); /* 38 */
LUMI_API void mcvColorCvtBandTask_LPI422HtoBGRA8888(void* band); /* 39 */
LUMI_API void mcvColorCvtBandTask_RGBA8888toLPI422H(void* band); /* 40 */
LUMI_API void mcvColorCvtBandTask_LPI422HtoRGBA8888(void* band); /* 41 */


/* ---- multi-threaded resize ---- */

/* An engine (the caller's or its own) with one band of destination rows per thread. */
typedef struct McvResizeMTContext McvResizeMTContext;

typedef struct McvResizeBand {
  const ImageMatrix* src;
  ImageMatrix* dst;
  int32_t first;
  int32_t end;  /* exclusive */
  int32_t mode; /* as mcvResize: 2 nearest, anything else bilinear */
} McvResizeBand;

/* engine null: one of its own, one worker per online processor. Brings offline cores online
   for the context's lifetime. Null on failure (a message on standard output; an engine made
   here is stopped again, the cores are put back). */
LUMI_API McvResizeMTContext* mcvResizeMultiThreadsInit(TaskEngine* engine);
/* mcvResize of the whole destination in bands of even starts, taken in turn by the engine's
   workers and the calling thread, and waits for them: 0 (also for formats mcvResize refuses, which leave dst unwritten); -1 null
   argument; -2 formats differ, destination width or height or source height not above 2.
   A band the engine does not take runs on the calling thread. */
LUMI_API McvStatus mcvResizeMultiThreadsProcess(McvResizeMTContext* ctx, const ImageMatrix* src, ImageMatrix* dst,
                                                int32_t mode);
/* Puts the cores back, stops the engine unless keepEngine is non-zero, frees the context:
   0; -1 null; -6 when the engine cannot be stopped (the context is then kept). */
LUMI_API McvStatus mcvResizeMultiThreadsUninit(uint32_t keepEngine, McvResizeMTContext* ctx);
/* Band task (McvTaskFunc, argument a McvResizeBand): 12 x W bytes of work buffer from the heap. */
LUMI_API void mcvResizeBandTask(void* band);

#ifdef __cplusplus
}
#endif

#endif
