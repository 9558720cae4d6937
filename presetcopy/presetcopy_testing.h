/* Test controls of the preset copier (not used by the program). */
#ifndef PRESETCOPY_TESTING_H
#define PRESETCOPY_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Back to the program's start state: file counter 0, 150 wait rounds of 2 s, no faults. */
void PresetcopyTestReset(void);
/* How many rounds the copier waits for a target folder, and the sleep of each round. */
void PresetcopyTestSetWait(int rounds, unsigned micros);
/* The next readEintr reads and writeEintr writes fail with EINTR; the next partialWrites
   writes of more than one byte write only half. */
void PresetcopyTestInjectIo(int readEintr, int writeEintr, int partialWrites);
/* The process-wide count of files the copier was about to copy. */
int PresetcopyTestFileCount(void);

#ifdef __cplusplus
}
#endif

#endif
