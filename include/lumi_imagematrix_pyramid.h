/* Image matrix library: gray pyramids, pyramid matching and linear blending. */
#ifndef LUMI_IMAGEMATRIX_PYRAMID_H
#define LUMI_IMAGEMATRIX_PYRAMID_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
