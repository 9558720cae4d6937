/* Fixed paths of the programs (/data, /system, /mnt/sdcard, /sys, /dev/input, ...) go through
   one root: the phone's own file system, or a folder tests point at. */
#ifndef PLATBASE_ROOT_H
#define PLATBASE_ROOT_H

#include <stddef.h>

#include "mmem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the path of fixed (an absolute path) under the root into out: the root is the
   environment's LUMI_PLAT_ROOT (read once) or what a test set; none means fixed itself.
   0 on success, -1 when the result does not fit size bytes or an argument is missing. */
PLATBASE_API int PlatRootPath(const char* fixed, char* out, size_t size);

/* Test control: sets the root (null or "" for none), overriding the environment. */
PLATBASE_API void PlatRootTestSet(const char* root);

#ifdef __cplusplus
}
#endif

#endif
