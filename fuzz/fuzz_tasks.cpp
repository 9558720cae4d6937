// The task engine: engines of any thread count (a long-lived one and, now and then, a fresh
// one on a memory block of its own), tasks queued past the ring's 32, tasks that queue more
// tasks on another engine, tasks collected in any order, twice, never issued or never
// collected, engines stopped with tasks still queued, and two threads adding and waiting at
// once. Every id returned is collected or refused with a stated code; every block is back
// at the end.
#include <atomic>
#include <thread>

#include "fuzz_input.h"
#include "lumi_tasks.h"
#include "mmem.h"

namespace {

struct Counter {
  std::atomic<int> runs{0};
};

void Bump(void* p) { static_cast<Counter*>(p)->runs.fetch_add(1, std::memory_order_relaxed); }

// Spins a little so that the ring fills up behind it.
void Slow(void* p) {
  for (volatile int k = 0; k < 2000; k = k + 1) {
  }
  Bump(p);
}

// Queues one task on a second engine and waits for it: nesting across engines never blocks
// the engine it runs on.
struct Nest {
  TaskEngine* other;
  Counter* counter;
  std::atomic<int32_t> code;
};
void Nested(void* p) {
  Nest* n = static_cast<Nest*>(p);
  const int32_t id = mcvAddTask(n->other, Bump, n->counter);
  n->code.store(id < 0 ? id : mcvWaitTask(n->other, id));
}

TaskEngine* Shared() {
  static TaskEngine* e = mcvParallelInit(nullptr, 3);
  return e;
}
TaskEngine* Inner() {
  static TaskEngine* e = mcvParallelInit(nullptr, 1);
  return e;
}

constexpr int kMaxIds = 96;

// Adds and waits on one engine as the input says; returns the tasks that must have run.
void Drive(fuzz::Input& in, TaskEngine* e, Counter& c, Nest* nests, int nestCount, int steps) {
  int32_t ids[kMaxIds];
  int n = 0;
  for (int s = 0; s < steps; ++s) {
    const uint8_t op = in.U8() & 7;
    if (op < 4 && n < kMaxIds) {
      McvTaskFunc f = op == 0 ? Slow : Bump;
      void* arg = &c;
      if (op == 3 && nestCount > 0) {
        f = Nested;
        arg = &nests[in.U8() % nestCount];
      }
      const int32_t id = mcvAddTask(e, f, arg);
      if (id >= 0) ids[n++] = id;
      else fuzz::ExpectCode("mcvAddTask status", id, {-4});
      if (id == -4) {
        // A full ring: collect the oldest before going on.
        for (int k = 0; k < n; ++k) fuzz::ExpectCode("wait on a full ring", mcvWaitTask(e, ids[k]), {0, -2});
        n = 0;
      }
    } else if (op < 6 && n > 0) {
      const int k = in.U8() % n;
      fuzz::ExpectCode("mcvWaitTask status", mcvWaitTask(e, ids[k]), {0, -2});
      // Collected once: a second wait is refused.
      if (in.Bit()) fuzz::ExpectCode("second wait", mcvWaitTask(e, ids[k]), {-2});
      ids[k] = ids[--n];
    } else if (op == 6) {
      fuzz::ExpectCode("wait on an id never issued", mcvWaitTask(e, static_cast<int32_t>(in.U32() | 0x40000000u)),
                       {-2, 0});
    } else {
      fuzz::ExpectCode("null arguments", mcvAddTask(e, nullptr, &c), {-1});
      fuzz::ExpectCode("null engine", mcvWaitTask(nullptr, 0), {-1});
    }
  }
  // Ids dropped because 32 finished ones were waiting uncollected come back as -2.
  for (int k = 0; k < n; ++k) fuzz::ExpectCode("final wait", mcvWaitTask(e, ids[k]), {0, -2});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  TaskEngine* shared = Shared();
  TaskEngine* inner = Inner();
  if (!shared || !inner) fuzz::Fail("mcvParallelInit of the shared engines");
  const fuzz::HeapBalance heap;
  Counter c;
  Nest nests[2] = {{inner, &c, {0}}, {inner, &c, {0}}};
  // Fresh engines and a second thread cost thread starts: one input in eight each.
  const uint8_t pick = in.U8();
  const int mode = (pick & 7) == 0 ? 1 : (pick & 7) == 1 ? 2 : (pick & 7) == 2 ? 3 : 0;
  if (mode == 0) {
    Drive(in, shared, c, nests, 2, in.Range(0, 80));
  } else if (mode == 1) {
    // A fresh engine on its own block, stopped with whatever is still queued.
    MemHandle mem = (in.U8() & 1) ? MMemMgrCreate(fuzz::SharedBlock(1 << 20), 1 << 20) : nullptr;
    TaskEngine* e = mcvParallelInit(mem, in.Range(0, 5));
    if (e) {
      const uint32_t cores = mcvParallelEngineCores(e);
      if (cores < 1 || cores > 16) fuzz::Fail("engine cores", cores);
      int32_t ids[40];
      int n = 0;
      const int adds = in.Range(0, 40);
      for (int k = 0; k < adds; ++k) {
        const int32_t id = mcvAddTask(e, (in.U8() & 1) ? Slow : Bump, &c);
        if (id >= 0) ids[n++] = id;
        else fuzz::ExpectCode("mcvAddTask status", id, {-4});
      }
      const int waits = in.Range(0, n);
      for (int k = 0; k < waits; ++k) fuzz::ExpectCode("wait before the stop", mcvWaitTask(e, ids[k]), {0, -2});
      fuzz::ExpectCode("mcvParallelUninit", mcvParallelUninit(e), {0});
    }
    if (mem) {
      if (MMemTestLiveBlocks(mem) != 0) fuzz::Fail("engine blocks left on its manager", MMemTestLiveBlocks(mem));
      MMemMgrDestroy(mem);
    }
  } else if (mode == 2) {
    // Two threads on one engine at once.
    const int steps = in.Range(0, 60);
    fuzz::Input other(data, size);
    Counter c2;
    std::thread t([&] { Drive(other, shared, c2, nullptr, 0, steps); });
    Drive(in, shared, c, nests, 2, steps);
    t.join();
  } else {
    fuzz::ExpectCode("null engine stop", mcvParallelUninit(nullptr), {-1});
    if (mcvParallelEngineCores(nullptr) != 0) fuzz::Fail("cores of a null engine");
    void* p = mcvMemAlloc(nullptr, in.U16());
    mcvMemFree(nullptr, p);
  }
  for (const Nest& n : nests) fuzz::ExpectCode("nested task", n.code.load(), {0, -4});
  heap.Check("task engine live heap blocks");
  return 0;
}
