// Worker threads on Windows: the system's threads, SRW lock and condition
// variable.
#include "platform/worker_pool.h"

#include <windows.h>

#include <bit>
#include <vector>

int ProcessorCount() {
    // The processors this process may use (its affinity), in its group.
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return std::popcount(static_cast<unsigned long long>(process));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

// Handles have no limit that a batch could reach.
size_t FilesLeftToOpen(size_t wanted) { return wanted; }

struct Monitor::State {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;  // neither needs releasing

void Monitor::Lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::Unlock() { ReleaseSRWLockExclusive(&state_->lock); }
void Monitor::Wait() { SleepConditionVariableSRW(&state_->changed, &state_->lock, INFINITE, 0); }
void Monitor::WakeAll() { WakeAllConditionVariable(&state_->changed); }

struct WorkerThreads::State {
    std::function<void()> work;
    std::vector<HANDLE> threads;
};

namespace {

DWORD WINAPI RunWork(void* state) {
    static_cast<const std::function<void()>*>(state)->operator()();
    return 0;
}

}  // namespace

WorkerThreads::WorkerThreads(int count, std::function<void()> work, size_t stackBytes)
    : state_(std::make_unique<State>()) {
    state_->work = std::move(work);
    state_->threads.reserve(static_cast<size_t>(count));
    // Ctrl-C and Ctrl-Break reach the process on a thread the console makes,
    // whatever these do. The stack is reserved, not committed, so it costs
    // address space only, and goes with the thread.
    for (int i = 0; i < count; ++i) {
        const HANDLE thread =
            CreateThread(nullptr, stackBytes, RunWork, &state_->work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) break;
        state_->threads.push_back(thread);
    }
}

WorkerThreads::~WorkerThreads() {
    for (HANDLE thread : state_->threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

int WorkerThreads::Count() const { return static_cast<int>(state_->threads.size()); }
