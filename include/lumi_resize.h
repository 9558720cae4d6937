/* Resize kernels. */
#ifndef LUMI_RESIZE_H
#define LUMI_RESIZE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
