// Process-wide state of the frame dump (caller's thread only).
#ifndef SEK_DEBUG_H
#define SEK_DEBUG_H

#include <cstdio>

// Creates or truncates a file that only the process's user may read (0600), never through a
// symbolic link; null when it cannot.
FILE* RseOpenPrivateFile(const char* path);

// Takes the time stamp of the default dump folder and restarts the dump numbering at 1.
void RseDumpPrepare();

#endif
