// Worker threads on POSIX systems: pthreads.
#include "platform/worker_pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

int ProcessorCount() {
#ifdef CPU_COUNT
    // The processors this process may use (taskset, a container's cpuset).
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

struct Monitor::State {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}

Monitor::~Monitor() {
    pthread_cond_destroy(&state_->changed);
    pthread_mutex_destroy(&state_->mutex);
}

void Monitor::Lock() { pthread_mutex_lock(&state_->mutex); }
void Monitor::Unlock() { pthread_mutex_unlock(&state_->mutex); }
void Monitor::Wait() { pthread_cond_wait(&state_->changed, &state_->mutex); }
void Monitor::WakeAll() { pthread_cond_broadcast(&state_->changed); }

struct WorkerThreads::State {
    std::function<void()> work;
    std::vector<pthread_t> threads;
};

namespace {

// A conversion's deepest frames hold about 100 KiB; the sanitizers' frames
// are larger. Set, so that an unlimited stack limit does not make each
// thread reserve a lot of address space.
constexpr size_t kStackBytes = size_t{4} << 20;

extern "C" void* RunWork(void* state) {
    static_cast<const std::function<void()>*>(state)->operator()();
    return nullptr;
}

}  // namespace

WorkerThreads::WorkerThreads(int count, std::function<void()> work) : state_(std::make_unique<State>()) {
    state_->work = std::move(work);
#ifdef M_ARENA_MAX
    // Every thread allocates from the one heap. The C library would give
    // each its own, reserving 64 MiB of address space apiece for good, which
    // a memory limit (ulimit -v) counts against the conversions; a
    // conversion makes few allocations, so sharing the heap costs nothing
    // that shows.
    mallopt(M_ARENA_MAX, 1);
#endif
    state_->threads.reserve(static_cast<size_t>(count));
    // A new thread starts with its maker's signal mask: every signal blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attributes;
    const bool sized = pthread_attr_init(&attributes) == 0;
    if (sized) pthread_attr_setstacksize(&attributes, kStackBytes);
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, sized ? &attributes : nullptr, RunWork, &state_->work) != 0) break;
        state_->threads.push_back(thread);
    }
    if (sized) pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WorkerThreads::~WorkerThreads() {
    for (pthread_t thread : state_->threads) pthread_join(thread, nullptr);
}

int WorkerThreads::Count() const { return static_cast<int>(state_->threads.size()); }
