#include <stdio.h>

#include <lumisweep/lumi_sweep.h>

/* Calls into the library and into the platform memory manager its header brings in. */
int main(void) {
  VersionRecord v;
  if (NLS_GetVersionInfo(&v) != 0) return 1;
  void* p = MMemAlloc(NULL, 16);
  if (!p) return 1;
  MMemFree(NULL, p);
  printf("lumisweep %u.%u.%u %s\n", (unsigned)v.major, (unsigned)v.minor, (unsigned)v.build, v.version);
  return 0;
}
