/* Colour conversion: mcvColorCvt and its kernels. */
#ifndef LUMI_COLOR_H
#define LUMI_COLOR_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
