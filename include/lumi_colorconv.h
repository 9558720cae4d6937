/* Colour conversion, resize and the parallel task engine (McvStatus results). */
#ifndef LUMI_COLORCONV_H
#define LUMI_COLORCONV_H

#include "lumi_color.h"
#include "lumi_resize.h"
#include "lumi_tasks.h"
#include "lumi_color_extra.h"

#endif
