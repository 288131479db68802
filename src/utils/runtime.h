#pragma once
// The program's threads, its clock and its stop request, as one object that the program owns
// (lib/app.cpp builds it, the set-up hands it to AppState) and tests build for themselves.
//
// Where work runs (these rules keep a slow server from holding up quick commands):
// - quick(): a small fixed pool for work that never waits: memory, the local database, small
//   local files, handing work to the GUI thread. A quick job never waits for the network, a
//   device, a sync run, a child process, a lock that is held across such a wait, or another job.
// - blocking(): an elastic pool (it grows on demand up to its limit, its threads are kept) for
//   work that waits: network calls, file transfers, device I/O, a sync run, child processes.
//   When it is full, waiting work queues behind waiting work only; quick() never sees it.
// - A job of either pool never waits for another job of either pool (a full pool would wait for
//   itself), and never waits for the GUI thread (which is gone during the shutdown).
// - A loop that lives as long as the session (scheduler, watcher, lock renewals) runs on its own
//   std::jthread (see TaskMap), not on a pool, where it would hold a thread for good. It stops
//   when stop_token() is requested (link it with std::stop_callback) and its owner joins it
//   before the shutdown destroys the desktop.
// - Every wait in a job or loop honours stop_token(): stop_sleep, Notify, channels, and
//   HttpRequest::stop / ApiClientOptions::stop for transfers in progress.
//
// The shutdown: shutdown(bound) refuses new jobs from then on (spawn answers false), requests
// stop_token(), drops queued jobs that have not started, and waits up to `bound` for the running
// ones to end.
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>

#include "utils/clock.h"
#include "utils/worker_pool.h"

namespace quorvy {

struct RuntimeOptions {
    // Threads of quick().
    std::size_t quick_threads = 4;
    // Most threads blocking() grows to.
    std::size_t blocking_threads = 64;
    // "Now" for the program; null: the system clock.
    std::shared_ptr<const Clock> clock;
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions options = {});
    // Requests stop, then finishes what the pools still hold (see WorkerPool); a program calls
    // shutdown() first.
    ~Runtime();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    WorkerPool& quick() { return *quick_; }
    WorkerPool& blocking() { return *blocking_; }

    const Clock& clock() const { return *clock_; }
    const std::shared_ptr<const Clock>& shared_clock() const { return clock_; }

    // Requested by shutdown(): every job and loop of the program ends its waits on it.
    std::stop_token stop_token() const { return stop_.get_token(); }
    bool stop_requested() const { return stop_.stop_requested(); }

    // See above. True when every job ended within `bound` (the pools' threads are joined); false
    // when some still run (the caller must not destroy what they use).
    bool shutdown(std::chrono::milliseconds bound);

  private:
    std::shared_ptr<const Clock> clock_;
    std::stop_source stop_;
    std::unique_ptr<WorkerPool> quick_;
    std::unique_ptr<WorkerPool> blocking_;
};

}  // namespace quorvy
