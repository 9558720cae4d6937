/*
 * Hands control straight to presetcopy_main, whose result becomes the exit status.
 */
#include "presetcopy.h"

int main() { return presetcopy_main(); }
