// The Runner over the interpreter (see parallel.h).
#ifndef KUVO_MESHTAL_MESH_PARALLEL_PY_H
#define KUVO_MESHTAL_MESH_PARALLEL_PY_H

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "parallel.h"

namespace meshtal {
namespace mesh {

// Jobs run without the interpreter lock. With one thread they run on the
// calling thread, which takes the lock back for a moment every few thousand
// rows to let the interpreter run its signal handlers; with more, they run
// on worker threads (made at the first parallel run, kept until the runner
// goes) while the calling thread waits in slices of a millisecond or two
// and answers signals. An exception from a signal handler cancels the
// jobs; run() returns when they have all stopped, with the exception set.
class PyRunner : public Runner {
public:
    explicit PyRunner(std::size_t threads) : threads_(threads ? threads : 1) {}
    ~PyRunner() override;
    std::size_t threads() const override { return threads_; }
    bool run(std::size_t jobs, const std::function<void(std::size_t, Poll&)>& job) override;

private:
    void start_workers();
    void worker_loop();
    bool run_inline(std::size_t jobs, const std::function<void(std::size_t, Poll&)>& job);

    std::size_t threads_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    const std::function<void(std::size_t, Poll&)>* job_ = nullptr;
    std::size_t jobs_ = 0, next_ = 0, done_ = 0;
    unsigned long generation_ = 0;
    bool quit_ = false;
    std::atomic<bool> cancel_{false};
};

}  // namespace mesh
}  // namespace meshtal

#endif
