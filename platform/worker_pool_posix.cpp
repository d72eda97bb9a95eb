// Worker threads on POSIX systems: pthreads.
#include "platform/worker_pool.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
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

size_t FilesLeftToOpen(size_t wanted) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    // A new file takes the lowest number that is free, and none at or past
    // the limit: the free numbers below it are what is left. Past the first
    // `wanted` free ones, the rest need not be counted.
    const int end = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
    size_t left = 0;
    for (int fd = 0; fd < end && left < wanted; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ++left;
    return left;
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
    struct Thread {
        pthread_t id;
        void* stack;  // mapped here, unmapped once the thread has returned
        size_t stackBytes;
    };
    std::function<void()> work;
    std::vector<Thread> threads;
};

namespace {

extern "C" void* RunWork(void* state) {
    static_cast<const std::function<void()>*>(state)->operator()();
    return nullptr;
}

// A stack of its own for a thread, its lowest page a guard; null when the
// system gives none. The C library would keep the stacks it makes after
// their threads, tens of MiB, for the next threads.
void* MapStack(size_t bytes) {
    void* stack = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return nullptr;
    if (mprotect(stack, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
        munmap(stack, bytes);
        return nullptr;
    }
    return stack;
}

}  // namespace

WorkerThreads::WorkerThreads(int count, std::function<void()> work, size_t stackBytes)
    : state_(std::make_unique<State>()) {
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
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stackBytes = (std::max<size_t>(stackBytes, 16 * page) + page - 1) / page * page;
    pthread_attr_t attributes;
    const bool ready = pthread_attr_init(&attributes) == 0;
    for (int i = 0; ready && i < count; ++i) {
        State::Thread thread{{}, MapStack(stackBytes), stackBytes};
        if (thread.stack == nullptr) break;
        if (pthread_attr_setstack(&attributes, thread.stack, stackBytes) != 0 ||
            pthread_create(&thread.id, &attributes, RunWork, &state_->work) != 0) {
            munmap(thread.stack, stackBytes);
            break;
        }
        state_->threads.push_back(thread);
    }
    if (ready) pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

WorkerThreads::~WorkerThreads() {
    for (const State::Thread& thread : state_->threads) {
        pthread_join(thread.id, nullptr);
        munmap(thread.stack, thread.stackBytes);
    }
}

int WorkerThreads::Count() const { return static_cast<int>(state_->threads.size()); }
