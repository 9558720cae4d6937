// Keeps a benchmark's timing thread on one processor. On a virtual machine whose processors
// run at different speeds (shared with other guests), a thread free to move lands on a fast
// or a slow one from run to run; two forms of a call compared on different processors give
// a ratio of the processors, not of the code.
#ifndef LUMI_BENCH_PIN_H
#define LUMI_BENCH_PIN_H

#include <pthread.h>
#include <sched.h>

namespace lumibench {

// The k-th processor the process may run on, or -1.
inline int NthAllowedCpu(int k) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set) && k-- == 0) return c;
  return -1;
}

// Pins the calling thread to one processor while it lives, and gives the old mask back.
class PinHere {
 public:
  explicit PinHere(int cpu) {
    if (cpu < 0 || pthread_getaffinity_np(pthread_self(), sizeof(old_), &old_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
  }
  ~PinHere() {
    if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof(old_), &old_);
  }
  PinHere(const PinHere&) = delete;
  PinHere& operator=(const PinHere&) = delete;

 private:
  cpu_set_t old_;
  bool pinned_ = false;
};

}  // namespace lumibench

#endif
