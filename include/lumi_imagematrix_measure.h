/* Image matrix library: luminance reduction, differences, profiles, gradients, flips. */
#ifndef LUMI_IMAGEMATRIX_MEASURE_H
#define LUMI_IMAGEMATRIX_MEASURE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
