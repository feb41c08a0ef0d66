// How the layout parsers run pieces of work (no Python.h here): a Runner
// runs jobs 0..n-1, in parallel when it has threads, and each job asks its
// Poll every few thousand rows whether to stop (Ctrl-C). parallel.cpp
// implements it over the interpreter: the parse runs without the
// interpreter lock, the main thread answers signals.
#ifndef KUVO_MESHTAL_MESH_PARALLEL_H
#define KUVO_MESHTAL_MESH_PARALLEL_H

#include <cstddef>
#include <functional>

namespace meshtal {
namespace mesh {

constexpr std::size_t kPollRows = 4096;

class Poll {
public:
    virtual ~Poll() = default;
    // True when the work is to stop now.
    virtual bool should_stop() = 0;
};

class Runner {
public:
    virtual ~Runner() = default;
    virtual std::size_t threads() const = 0;
    // Runs job(k, poll) for k in [0, jobs); false when interrupted (the
    // jobs have all returned by then).
    virtual bool run(std::size_t jobs, const std::function<void(std::size_t, Poll&)>& job) = 0;
};

}  // namespace mesh
}  // namespace meshtal

#endif
