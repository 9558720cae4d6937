/*
 * Checks what the multi-thread contexts for colour conversion and resizing do to processor cores,
 * worker threads and a shared task engine. The fixture builds a fake cpu folder, points the
 * library at it and notes the thread count; tests then read the core files after init and uninit,
 * and teardown expects the thread count to be back. Forced allocation failures and a blocked
 * worker reach the error paths, where the cores must be restored and a caller's engine left
 * usable.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../colorconv/task_testing.h"
#include "lumi_tasks.h"
#include "mem_checks.h"
#include "thread_count.h"
#include "mmem_testing.h"

namespace {

using lumitest::ThreadsOfProcess;
using lumitest::ThreadsSettleAt;

// Handshake between a test and a task on a worker: the task reports that it has started, then
// blocks until Open. Both flags are guarded by m, and the Gate must outlive the task.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return started; });
  }
};

// Notifies before waiting, so WaitStarted can return while this task still occupies its worker.
// The wait releases m, which lets Open take it.
void PassGate(void* p) {
  auto* g = static_cast<Gate*>(p);
  std::unique_lock<std::mutex> l(g->m);
  g->started = true;
  g->cv.notify_all();
  g->cv.wait(l, [&] { return g->open; });
}

void Nothing(void*) {}

// Four cores, 2 and 3 offline, in a fake cpu folder the library is pointed at.
class MtContexts : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumi_mtctx_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // null.
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    root_ = buf.data();
    const char* states[] = {"1\n", "1\n", "0\n", "0\n"};
    for (int k = 0; k < 4; ++k) {
      mkdir((root_ + "/cpu" + std::to_string(k)).c_str(), 0755);
      std::ofstream(Path(k)) << states[k];
    }
    ASSERT_EQ(mcvTaskTestSetSysfsRoot(root_.c_str()), 0);
    // Matches the folder above: four cores, two of them online.
    mcvTaskTestSetProcessorCounts(4, 2);
    // Taken before a test creates any engine, so it is the count TearDown expects to return to.
    threads_ = ThreadsOfProcess();
  }
  void TearDown() override {
    // This also covers tests that never count threads themselves: an engine left running after a
    // failed init shows up here.
    EXPECT_EQ(ThreadsSettleAt(threads_), threads_) << "worker threads left running";
    mcvTaskTestSetProcessorCounts(-1, -1);
    std::system(("rm -rf '" + root_ + "'").c_str());
    mcvTaskTestSetSysfsRoot(root_.c_str());  // gone now: nothing can be read or switched
  }
  std::string Path(int k) const { return root_ + "/cpu" + std::to_string(k) + "/online"; }
  // Joins the raw contents of both files. SetUp writes a newline after each digit, so an untouched
  // pair would read differently from "00"; that value shows the library has written the files.
  std::string Cores23() {
    std::string s;
    for (int k = 2; k < 4; ++k) {
      std::ifstream f(Path(k));
      std::stringstream t;
      t << f.rdbuf();
      s += t.str();
    }
    return s;
  }

  std::string root_;
  int threads_ = 0;
};

TEST_F(MtContexts, ColourContextHoldsTheCoresUntilUnInit) {
  lumitest::HeapLeakCheck leaks;
  McvColorCvtMTContext* ctx = mcvColorCvtInit_MultiThreads();
  ASSERT_NE(ctx, nullptr);
  // Four workers are expected although two cores were online at the start, because init switches
  // the other two on.
  EXPECT_EQ(ThreadsSettleAt(threads_ + 4), threads_ + 4);
  EXPECT_EQ(Cores23(), "11");
  EXPECT_EQ(mcvColorCvtUnInit_MultiThreads(ctx), MCV_OK);
  EXPECT_EQ(Cores23(), "00");
}

TEST_F(MtContexts, ColourInitFailureStopsItsEngineAndRestoresTheCores) {
  lumitest::HeapLeakCheck leaks;
  testing::internal::CaptureStdout();
  // Makes one allocation fail; the call with zeros after the init turns this off again.
  MMemTestFailAt(nullptr, 1, 0);
  McvColorCvtMTContext* ctx = mcvColorCvtInit_MultiThreads();
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] mcvColorCvt init failed!!\n");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Cores23(), "00");
}

TEST_F(MtContexts, ResizeInitFailureWithItsOwnEngine) {
  lumitest::HeapLeakCheck leaks;
  testing::internal::CaptureStdout();
  MMemTestFailAt(nullptr, 1, 0);
  // With a null engine the context makes its own, which this failure must stop again.
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(nullptr);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] mcvColorCvt init failed!!\n");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Cores23(), "00");
}

TEST_F(MtContexts, ResizeInitFailureKeepsTheCallersEngine) {
  lumitest::HeapLeakCheck leaks;
  TaskEngine* engine = mcvParallelInit(nullptr, 2);
  ASSERT_NE(engine, nullptr);
  testing::internal::CaptureStdout();
  MMemTestFailAt(nullptr, 1, 0);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  MMemTestFailAt(nullptr, 0, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] mcvColorCvt init failed!!\n");
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(Cores23(), "00");
  // A task that can still be queued and waited for shows that the failed init did not stop the
  // caller's engine.
  const int32_t id = mcvAddTask(engine, Nothing, nullptr);
  EXPECT_GE(id, 0);
  EXPECT_EQ(mcvWaitTask(engine, id), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);
}

TEST_F(MtContexts, ResizeUninitKeepingTheEngineRestoresTheCores) {
  lumitest::HeapLeakCheck leaks;
  TaskEngine* engine = mcvParallelInit(nullptr, 2);
  ASSERT_NE(engine, nullptr);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(Cores23(), "11");
  // The flag 1 keeps the engine running, yet the cores go back offline: they are held by the
  // context, not by the engine.
  EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);
  EXPECT_EQ(Cores23(), "00");
  const int32_t id = mcvAddTask(engine, Nothing, nullptr);
  EXPECT_GE(id, 0);
  EXPECT_EQ(mcvWaitTask(engine, id), MCV_OK);
  EXPECT_EQ(mcvParallelUninit(engine), MCV_OK);

  // Without the keep flag the context stops the engine, whoever made it.
  ctx = mcvResizeMultiThreadsInit(nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(mcvResizeMultiThreadsUninit(0, ctx), MCV_OK);
  EXPECT_EQ(Cores23(), "00");
}

TEST_F(MtContexts, ResizeUninitWhileTheEngineIsBeingStopped) {
  lumitest::HeapLeakCheck leaks;
  TaskEngine* engine = mcvParallelInit(nullptr, 1);
  ASSERT_NE(engine, nullptr);
  McvResizeMTContext* ctx = mcvResizeMultiThreadsInit(engine);
  ASSERT_NE(ctx, nullptr);
  Gate gate;
  ASSERT_GE(mcvAddTask(engine, PassGate, &gate), 0);
  gate.WaitStarted();  // the worker holds the task, so the stop below has to wait for it
  // Starts as an error, so the final MCV_OK can only come from the stop call.
  McvStatus stopped = MCV_ERR_SHUTDOWN;
  std::thread stopper([&] { stopped = mcvParallelUninit(engine); });
  // Limits the wait to five seconds, so an engine that never reports stopping fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!mcvTaskTestStopping(engine) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(mcvTaskTestStopping(engine));

  testing::internal::CaptureStdout();
  // The engine is already being stopped, so this second stop is refused. The cores are restored
  // all the same.
  EXPECT_EQ(mcvResizeMultiThreadsUninit(0, ctx), MCV_ERR_SHUTDOWN);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] Parallel engine UnInit failed!!\n");
  EXPECT_EQ(Cores23(), "00");
  EXPECT_EQ(mcvResizeMultiThreadsUninit(1, ctx), MCV_OK);  // the context was kept: free it now
  // Opened only now, because the stop had to stay in progress during the checks above.
  gate.Open();
  // Joining comes before stopped is read and before gate goes out of scope.
  stopper.join();
  EXPECT_EQ(stopped, MCV_OK);
}

}  // namespace
