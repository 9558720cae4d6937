// Benchmark main that also prints, for each registered pair, our time over the comparison
// library's time on the same frame (below 1.0: we are faster).
#ifndef LUMI_BENCH_COMPARE_H
#define LUMI_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumibench {

inline std::vector<std::pair<std::string, std::string>>& Pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

struct PairRegistrar {
  PairRegistrar(const char* ours, const char* theirs) { Pairs().emplace_back(ours, theirs); }
};

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& p : Pairs()) {
      auto a = times_.find(p.first), b = times_.find(p.second);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("ratio %-28s / %-28s = %.2f\n", p.first.c_str(), p.second.c_str(), a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace lumibench

#define LUMI_BENCH_CONCAT2(a, b) a##b
#define LUMI_BENCH_CONCAT(a, b) LUMI_BENCH_CONCAT2(a, b)
// LUMI_COMPARE(BM_Ours, BM_Theirs): print BM_Ours' time over BM_Theirs' after the run.
#define LUMI_COMPARE(ours, theirs) \
  static ::lumibench::PairRegistrar LUMI_BENCH_CONCAT(lumi_pair_, __LINE__)(#ours, #theirs)
#define LUMI_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::lumibench::Main(argc, argv); }

#endif
