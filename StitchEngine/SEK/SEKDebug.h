// Process-wide state of the frame dump (caller's thread only).
#ifndef SEK_DEBUG_H
#define SEK_DEBUG_H

// Takes the time stamp of the default dump folder and restarts the dump numbering at 1.
void RseDumpPrepare();

#endif
