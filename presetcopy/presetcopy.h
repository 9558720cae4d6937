/* The preset copier as a library: the program's main calls presetcopy_main. */
#ifndef PRESETCOPY_H
#define PRESETCOPY_H

#ifdef __cplusplus
extern "C" {
#endif

/* One run: media folders once (marker file), shaders when missing or too small.
   0 when everything went through, 1 when something could not be copied. */
int presetcopy_main(void);

#ifdef __cplusplus
}
#endif

#endif
