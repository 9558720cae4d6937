/* Image matrix library: luminance and colour correction, histogram matching. */
#ifndef LUMI_IMAGEMATRIX_CORRECT_H
#define LUMI_IMAGEMATRIX_CORRECT_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
