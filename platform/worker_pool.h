// Threads for converting several files at once: a few workers that run one
// function, and the lock and wake-up they share with the thread that owns
// them. The system's part is in worker_pool_posix.cpp (POSIX threads) and
// worker_pool_windows.cpp (the system's own threads, SRW lock and condition
// variable: MinGW's C++ library in its default thread model has no
// std::thread).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// How many processors this process may run on; at least 1.
int ProcessorCount();

// How many more files this process may have open at once (the descriptors
// its limit leaves, ulimit -n), counted up to `wanted`: no more is looked for.
size_t FilesLeftToOpen(size_t wanted);

// A lock with one condition that every waiter waits on.
class Monitor {
public:
    Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;
    ~Monitor();

    void Lock();
    void Unlock();
    // With the lock held: lets go of it until WakeAll() (or a spurious
    // wake-up), then holds it again. Callers wait in a loop on their condition.
    void Wait();
    void WakeAll();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Holds a monitor's lock for as long as it lives.
class MonitorHold {
public:
    explicit MonitorHold(Monitor& monitor) : monitor_(monitor) { monitor_.Lock(); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;
    ~MonitorHold() { monitor_.Unlock(); }

    void Wait() { monitor_.Wait(); }

private:
    Monitor& monitor_;
};

// A conversion's deepest frames hold about 100 KiB; the sanitizers' frames
// are larger.
constexpr size_t kConversionStackBytes = size_t{4} << 20;

// Threads that each run work() once, each on a stack of `stackBytes`. The
// signals that end the process are left to the thread that made them: on
// POSIX the workers block every signal, so the clean-up handlers run on the
// main thread. When the system refuses a thread, fewer run; Count() says how
// many. Once the threads have returned, their stacks are given back to the
// system, not kept for later threads: a memory limit (ulimit -v) counts them.
class WorkerThreads {
public:
    WorkerThreads(int count, std::function<void()> work, size_t stackBytes = kConversionStackBytes);
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads();  // waits until every thread has returned from work()

    int Count() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
