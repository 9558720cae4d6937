// Threads of the test process, for "no worker left running" checks.
#ifndef LUMI_TESTS_SUPPORT_THREAD_COUNT_H
#define LUMI_TESTS_SUPPORT_THREAD_COUNT_H

namespace lumitest {

// Threads of the process now. The first call starts and ends a thread, so that helper
// threads a runtime starts with the first thread of a program (a sanitizer's) are counted
// from the start.
int ThreadsOfProcess();

// The thread count once it has settled at n (a joined thread can stay listed for a moment),
// or the count when two seconds have passed.
int ThreadsSettleAt(int n);

}  // namespace lumitest

#endif
