#include <stdio.h>

#include "lumi_sweep.h"

int main(void) {
  VersionRecord v;
  if (NLS_GetVersionInfo(&v) != 0) return 1;
  printf("found lumisweep\n");
  return 0;
}
