/*
 * Asks the library for its version and prints it, returning 1 on failure.
 */
#include <stdio.h>

#include <lumisweep/lumi_burst.h>

int main(void) {
  VersionRecord v;
  if (NPSL_GetVersionInfo(&v) != 0) return 1;
  printf("streamlap %u.%u.%u %s\n", (unsigned)v.major, (unsigned)v.minor, (unsigned)v.build, v.version);
  return 0;
}
