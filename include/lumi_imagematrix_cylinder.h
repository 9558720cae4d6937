/* Image matrix library: seam blending, cylinder tables and projection, sharpening, accumulation. */
#ifndef LUMI_IMAGEMATRIX_CYLINDER_H
#define LUMI_IMAGEMATRIX_CYLINDER_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
