/*
 * Runs queued jobs on threads added on demand up to a limit. enqueue() stores a job and wakes a
 * worker; each worker loops in run(), taking the oldest job and executing it with the lock
 * released. mutex_ guards the queue, the thread list, the counters and both flags. The destructor
 * sets only stopping_, so workers drain the queue first, whereas close() also sets closed_ and
 * empties it.
 */
#include "utils/worker_pool.h"

#include "utils/logger.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::utils::worker_pool">;

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : WorkerPool(threads, threads) {}

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {
    if (min_threads > max_threads_) throw std::invalid_argument("min_threads above max_threads");
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < min_threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    join_all();
}

void WorkerPool::join_all() {
    // Jobs still running may queue more work and so start threads; join until none is left.
    for (;;) {
        // Swapped out so that the joins run unlocked: a worker needs mutex_ to finish, and a
        // running job needs it to queue more.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& thread : threads) thread.join();
    }
}

bool WorkerPool::spawn(std::function<void()> job) {
    return enqueue(std::move(job));
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t WorkerPool::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool WorkerPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back(std::move(job));
            // A notified worker counts as idle until it wakes, so idle_ is compared with the queue
            // length, not with zero: one idle worker and two queued jobs (1 < 2) start another
            // thread.
            if (idle_ < queue_.size() && threads_.size() < max_threads_) {
                threads_.emplace_back([this] { run(); });
            }
            work_.notify_one();
            return true;
        }
    }
    return false;  // `job` is destroyed here, outside the lock
}

void WorkerPool::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        stopping_ = true;
        dropped.swap(queue_);
    }
    work_.notify_all();
    dropped.clear();  // their destructors may answer someone; never under the lock
}

bool WorkerPool::shutdown(std::chrono::steady_clock::time_point deadline) {
    close();
    bool all_ended = false;
    {
        std::unique_lock lock(mutex_);
        all_ended = idle_changed_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }
    if (!all_ended) return false;
    // No job runs and closed_ refuses new ones, so each worker finds the queue empty and returns.
    join_all();
    return true;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;  // stopping and drained
            job = std::move(queue_.front());
            queue_.pop_front();
            // Counted in the same locked section as the pop, so shutdown() cannot miss a job that
            // has left the queue but not yet begun.
            ++running_;
        }
        try {
            job();
        } catch (const std::exception& e) {
            log()->error("Background task failed: {}", e.what());
        } catch (...) {
            log()->error("Background task failed with an unknown exception");
        }
        job = nullptr;  // what it holds goes before the job counts as ended
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_changed_.notify_all();
    }
}

}  // namespace quorvy
