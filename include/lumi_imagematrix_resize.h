/* Image matrix library: the resize front. */
#ifndef LUMI_IMAGEMATRIX_RESIZE_H
#define LUMI_IMAGEMATRIX_RESIZE_H

#include "lumi_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
