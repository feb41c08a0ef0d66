// The Runner over the interpreter: no worker thread ever touches an
// interpreter object; the calling thread alone calls PyErr_CheckSignals.
#include "parallel_py.h"

#include <chrono>

#include "../frame/compat.h"

namespace meshtal {
namespace mesh {

namespace {

// Takes the lock back to run the signal handlers, on the one thread that
// runs them (`signals`, asked while the lock was held); elsewhere signals
// never stop the jobs.
class LockPoll : public Poll {
public:
    LockPoll(PyThreadState** state, bool signals) : state_(state), signals_(signals) {}
    bool should_stop() override {
        if (!signals_) return false;
        // The new thread state goes back through state_ into run_inline's variable, which is what
        // its last PyEval_RestoreThread takes. A failing PyErr_CheckSignals leaves its exception
        // set for the caller of run().
        PyEval_RestoreThread(*state_);
        int r = PyErr_CheckSignals();
        *state_ = PyEval_SaveThread();
        if (r < 0) stopped = true;
        return stopped;
    }
    bool stopped = false;

private:
    PyThreadState** state_;
    bool signals_;
};

class FlagPoll : public Poll {
public:
    explicit FlagPoll(const std::atomic<bool>& flag) : flag_(flag) {}
    bool should_stop() override { return flag_.load(std::memory_order_relaxed); }

private:
    const std::atomic<bool>& flag_;
};

}  // namespace

PyRunner::~PyRunner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so that a worker between testing its wait condition and falling
        // asleep cannot miss it. The inner job loop does not look at quit_, so jobs already posted
        // finish before join() returns.
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool PyRunner::run_inline(std::size_t jobs, const std::function<void(std::size_t, Poll&)>& job) {
    bool signals = compat::handles_signals();
    PyThreadState* state = PyEval_SaveThread();
    LockPoll poll(&state, signals);
    for (std::size_t k = 0; k < jobs && !poll.stopped; ++k) job(k, poll);
    PyEval_RestoreThread(state);
    return !poll.stopped;
}

void PyRunner::start_workers() {
    for (std::size_t k = 0; k < threads_; ++k) workers_.emplace_back([this] { worker_loop(); });
}

void PyRunner::worker_loop() {
    FlagPoll poll(cancel_);
    unsigned long seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quit_ || (generation_ != seen && next_ < jobs_); });
        if (quit_) return;
        while (next_ < jobs_) {
            // Taking the index under the mutex gives each job to one worker; the mutex is free
            // again while the job runs.
            std::size_t k = next_++;
            const auto* job = job_;
            lock.unlock();
            // A cancelled job is skipped but still counted in done_, because run() waits for done_
            // to reach jobs_.
            if (!cancel_.load()) (*job)(k, poll);
            lock.lock();
            if (++done_ == jobs_) finished_.notify_all();
        }
        seen = generation_;
    }
}

bool PyRunner::run(std::size_t jobs, const std::function<void(std::size_t, Poll&)>& job) {
    if (jobs == 0) return true;
    if (threads_ == 1 || jobs == 1) return run_inline(jobs, job);
    if (workers_.empty()) {
        try {
            start_workers();
        } catch (const std::system_error&) {
            // A failure partway keeps the threads already made, and they share the jobs; with
            // none, the calling thread does the work.
            if (workers_.empty()) return run_inline(jobs, job);
        }
    }
    cancel_.store(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Borrowed pointer: it stays good because run() does not return before done_ reaches
        // jobs_, and it is cleared there.
        job_ = &job;
        jobs_ = jobs;
        next_ = 0;
        done_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    bool interrupted = false;
    bool signals = compat::handles_signals();
    PyThreadState* state = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(mutex_);
    if (!signals) finished_.wait(lock, [&] { return done_ >= jobs_; });
    while (done_ < jobs_) {
        if (finished_.wait_for(lock, std::chrono::milliseconds(2), [&] { return done_ >= jobs_; })) break;
        // The exception is already set, so no more handlers are run; the workers only have to
        // count off the remaining jobs.
        if (interrupted) continue;
        lock.unlock();
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() < 0) {
            interrupted = true;
            cancel_.store(true);
        }
        state = PyEval_SaveThread();
        lock.lock();
    }
    // With jobs_ at 0, a worker that wakes late, its seen behind generation_, finds its wait
    // condition false and sleeps on.
    jobs_ = 0;
    job_ = nullptr;
    lock.unlock();
    PyEval_RestoreThread(state);
    return !interrupted;
}

}  // namespace mesh
}  // namespace meshtal
