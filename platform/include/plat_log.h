/* Android log stand-in: __android_log_print writes "<priority> <tag>: <message>" to
   standard error; tests can capture the lines instead. */
#ifndef PLATBASE_LOG_H
#define PLATBASE_LOG_H

#include "mmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities, as the platform numbers them. */
enum {
  PLAT_LOG_VERBOSE = 2,
  PLAT_LOG_DEBUG = 3,
  PLAT_LOG_INFO = 4,
  PLAT_LOG_WARN = 5,
  PLAT_LOG_ERROR = 6,
  PLAT_LOG_FATAL = 7
};

PLATBASE_API int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Test controls: while capture is on, lines are kept (not printed) until cleared. */
PLATBASE_API void PlatLogTestCapture(int on);
PLATBASE_API int PlatLogTestLineCount(void);
/* Copies line i as "<tag>: <message>" into buf (cut to size); returns its priority or -1. */
PLATBASE_API int PlatLogTestLine(int i, char* buf, int size);
PLATBASE_API void PlatLogTestClear(void);

#ifdef __cplusplus
}
#endif

#endif
