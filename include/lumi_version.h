/* Version record filled by the version calls of both libraries. Usable from C and C++. */
#ifndef LUMI_VERSION_H
#define LUMI_VERSION_H

#include <stdint.h>

typedef struct VersionRecord {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t revision;
  char version[50];
  char date[50]; /* mm/dd/yyyy */
  char notice[50];
} VersionRecord;

#endif
