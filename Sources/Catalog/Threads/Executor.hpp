#pragma once
// The threading tools of every library, in this folder:
//   Executor        runs work later, elsewhere, in the order it was posted (the interface below)
//   WorkerPool      a bounded set of worker threads; the one place where the engine's threads are made
//   SerialExecutor  one item at a time, in order, on a pool's workers
//   TaskGroup       background tasks on a pool, each with a stop token; stopAll() raises them and waits
//   ManualExecutor  queues only; tests drain it by hand
// The app injects its main executor (one that posts to the GUI thread) wherever work must come back there.
// No thread is ever detached: whoever makes a worker stops and joins it.
#include <functional>

namespace tomery::catalog {

// Runs work somewhere else, later, in the order it was posted. The app gives one that posts to the GUI thread;
// tests give a ManualExecutor that they drain by hand.
class Executor {
public:
    virtual ~Executor() = default;
    virtual void post(std::function<void()> work) = 0;
};

}  // namespace tomery::catalog
