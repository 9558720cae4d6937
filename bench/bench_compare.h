// Benchmark main that also prints, for each registered pair, our time over the comparison
// library's time on the same frame (below 1.0: we are faster).
#ifndef LUMI_BENCH_COMPARE_H
#define LUMI_BENCH_COMPARE_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Keeps every timed repetition and the library's median aggregate of each benchmark; the ratio
// uses the median (computed here when only the single runs were reported, and taken from the
// aggregate when --benchmark_report_aggregates_only hides the single runs).
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        single_[name].push_back(r.GetAdjustedRealTime());
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Median time of a benchmark, or a negative value when it did not run.
  double Median(const std::string& name) const {
    auto m = median_.find(name);
    if (m != median_.end()) return m->second;
    auto s = single_.find(name);
    if (s == single_.end() || s->second.empty()) return -1.0;
    std::vector<double> v = s->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
  // Each line carries the one-minute load average at the start and at the end of the run:
  // on a shared machine a ratio taken under load must be told apart from a quiet one.
  void PrintRatios(double loadStart, double loadEnd) const {
    for (const auto& p : Pairs()) {
      const double a = Median(p.first), b = Median(p.second);
      if (a < 0 || b <= 0) continue;
      std::printf("ratio %-28s / %-28s = %.2f  (load %.2f start, %.2f end)\n", p.first.c_str(), p.second.c_str(),
                  a / b, loadStart, loadEnd);
    }
  }

 private:
  std::map<std::string, std::vector<double>> single_;
  std::map<std::string, double> median_;
};

// One-minute load average, or -1 where the system does not say.
inline double LoadAverage() {
  double load = -1.0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

inline int Main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  const double loadStart = LoadAverage();
  std::printf("load average at start: %.2f\n", loadStart);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double loadEnd = LoadAverage();
  std::printf("load average at end: %.2f\n", loadEnd);
  reporter.PrintRatios(loadStart, loadEnd);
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
