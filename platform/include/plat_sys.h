/* Stand-ins for what the phone's system gives the programs: the fixed paths (re-rooted under
   a folder that tests choose), the system properties, the driver nodes and the input-device
   name query. Without a root every path is the real one and every node is a plain file. */
#ifndef PLATBASE_SYS_H
#define PLATBASE_SYS_H

#include <stddef.h>
#include <sys/types.h>

#include "mmem.h" /* PLATBASE_API */

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the fixed absolute path, placed under the root, into out. Returns 0, or -1 when the
   path is null or not absolute, or the result does not fit. The root comes from the
   environment variable LUMI_PLAT_ROOT (read once) unless a test has set one. */
PLATBASE_API int PlatRootPath(const char* fixed, char* out, size_t size);

/* Platform system properties: values of at most 91 bytes. property_get copies the value (or
   the default, or "" without one) and returns its length; property_set returns 0 or -1. */
enum { PLAT_PROP_VALUE_MAX = 92 };
PLATBASE_API int property_get(const char* name, char* value, const char* default_value);
PLATBASE_API int property_set(const char* name, const char* value);

/* Driver nodes: open, read, write and close with the POSIX meanings. */
PLATBASE_API int PlatNodeOpen(const char* path, int flags);
PLATBASE_API ssize_t PlatNodeRead(int fd, void* buf, size_t count);
PLATBASE_API ssize_t PlatNodeWrite(int fd, const void* buf, size_t count);
PLATBASE_API int PlatNodeClose(int fd);

/* Name of the input device open on fd, NUL-terminated in buf; returns its length, or 0 or
   less when the device gives none. */
PLATBASE_API int PlatInputDeviceName(int fd, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
