/* Image matrix library: drawing into image matrices. */
#ifndef LUMI_IMAGEMATRIX_DRAW_H
#define LUMI_IMAGEMATRIX_DRAW_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
