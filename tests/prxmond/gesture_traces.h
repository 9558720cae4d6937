// Sample traces of an object passing over the sensor: quiet stretches at a baseline, swipes
// where one channel rises before the other, and a hand held over both.
#ifndef LUMI_TESTS_PRXMOND_GESTURE_TRACES_H
#define LUMI_TESTS_PRXMOND_GESTURE_TRACES_H

#include <utility>
#include <vector>

namespace prxtest {

using Trace = std::vector<std::pair<int, int>>;

inline void AddQuiet(Trace* t, int n, int d0 = 200, int d1 = 100) {
  for (int i = 0; i < n; ++i) t->push_back({d0, d1});
}

// 13 samples: the leading channel is raised on samples 0-9, the trailing one on 3-12.
inline void AddSwipe(Trace* t, bool d0First, int amplitude = 60, int d0 = 200, int d1 = 100) {
  for (int i = 0; i < 13; ++i) {
    const bool lead = i <= 9, trail = i >= 3;
    const int a0 = d0First ? lead : trail;
    const int a1 = d0First ? trail : lead;
    t->push_back({d0 + amplitude * a0, d1 + amplitude * a1});
  }
}

inline void AddPresence(Trace* t, int n, int amplitude = 60, int d0 = 200, int d1 = 100) {
  for (int i = 0; i < n; ++i) t->push_back({d0 + amplitude, d1 + amplitude});
}

}  // namespace prxtest

#endif
