/* Parallel task engine and the multi-threaded conversion and resize. */
#ifndef LUMI_TASKS_H
#define LUMI_TASKS_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
