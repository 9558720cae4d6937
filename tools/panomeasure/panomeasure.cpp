// Times `lumisweep pano` on a set of frames (the whole run: reading, matching, stitching,
// writing) and cv::Stitcher on the same frames, single-threaded, each the median of N runs.
//   panomeasure LUMISWEEP RUNS FRAME... [-- PANO_OPTION...]
// Pin it to one core (taskset -c N) so both sides get one core. On a loaded machine the CPU
// time (user + system) is the steadier figure; both are printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/stitching.hpp>

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// One run of the program with the arguments; its exit code, or -1; cpu gets its user + system time.
int Run(const std::vector<std::string>& args, double* cpu) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) return -1;
  *cpu = Seconds(use.ru_utime) + Seconds(use.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: panomeasure LUMISWEEP RUNS FRAME... [-- PANO_OPTION...]\n");
    return 2;
  }
  const std::string lumisweep = argv[1];
  const int runs = std::max(1, std::atoi(argv[2]));
  std::vector<std::string> frames, extra;
  bool options = false;
  for (int i = 3; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--")) options = true;
    else (options ? extra : frames).push_back(argv[i]);
  }
  const std::string out = "/tmp/panomeasure-" + std::to_string(getpid()) + ".jpg";
  std::vector<std::string> args = {lumisweep, "pano"};
  args.insert(args.end(), frames.begin(), frames.end());
  args.insert(args.end(), {"-o", out});
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<double> ours, oursCpu;
  int code = 0;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    double cpu = 0;
    code = Run(args, &cpu);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    oursCpu.push_back(cpu);
  }
  const cv::Mat ourPano = cv::imread(out);
  std::remove(out.c_str());
  std::printf("lumisweep pano: median %.3f s wall, %.3f s CPU of %d runs (exit %d), panorama %dx%d\n", Median(ours),
              Median(oursCpu), runs, code, ourPano.cols, ourPano.rows);

  cv::setNumThreads(1);
  std::vector<double> theirs, theirsCpu;
  cv::Mat pano;
  cv::Stitcher::Status status = cv::Stitcher::OK;
  for (int r = 0; r < runs; ++r) {
    // Reading the files is part of the run, as it is for lumisweep.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = ProcessCpu();
    std::vector<cv::Mat> read;
    for (const std::string& f : frames) read.push_back(cv::imread(f));
    cv::Ptr<cv::Stitcher> stitcher = cv::Stitcher::create(cv::Stitcher::PANORAMA);
    status = stitcher->stitch(read, pano);
    if (status == cv::Stitcher::OK) cv::imwrite(out, pano);
    theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    theirsCpu.push_back(ProcessCpu() - c0);
  }
  std::remove(out.c_str());
  std::printf("cv::Stitcher:   median %.3f s wall, %.3f s CPU of %d runs (status %d), panorama %dx%d\n",
              Median(theirs), Median(theirsCpu), runs, static_cast<int>(status), pano.cols, pano.rows);
  std::printf("ratio (cv::Stitcher / lumisweep pano): %.1f wall, %.1f CPU\n", Median(theirs) / Median(ours),
              Median(theirsCpu) / Median(oursCpu));
  return 0;
}
