// Log lines of the stitch engine: tag "RSE_" at INFO priority; a failure message is followed
// by the line and unit that reported it. Each source file defines RSE_UNIT before including.
#ifndef SEK_LOG_H
#define SEK_LOG_H

#include "plat_log.h"

#define RSE_LOG(...) __android_log_print(PLAT_LOG_INFO, "RSE_", __VA_ARGS__)

#define RSE_LOG_FAIL(...)                                                     \
  do {                                                                        \
    __android_log_print(PLAT_LOG_INFO, "RSE_", __VA_ARGS__);                  \
    __android_log_print(PLAT_LOG_INFO, "RSE_", "--- line %d in %s", __LINE__, \
                        RSE_UNIT);                                            \
  } while (0)

#endif
