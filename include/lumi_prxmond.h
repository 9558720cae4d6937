/* The proximity gesture, pulse and tilt daemon as a library: main() only calls prxmond_main,
   so tests can run the whole program in a child process against the platform stand-ins. */
#ifndef LUMI_PRXMOND_H
#define LUMI_PRXMOND_H

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the daemon with the program's command line; returns 0 in every case. */
int prxmond_main(int argc, char** argv);

#ifdef __cplusplus
}
#endif

#endif
