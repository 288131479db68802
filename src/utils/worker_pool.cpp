#include "utils/worker_pool.h"

#include "utils/logger.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace quorvy {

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
    // Jobs still running may queue more work and so start threads; join until none is left.
    for (;;) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) break;
        for (auto& thread : threads) thread.join();
    }
}

void WorkerPool::spawn(std::function<void()> job) {
    enqueue(std::move(job));
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void WorkerPool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        if (idle_ < queue_.size() && threads_.size() < max_threads_) {
            threads_.emplace_back([this] { run(); });
        }
    }
    work_.notify_one();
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
        }
        try {
            job();
        } catch (const std::exception& e) {
            get_logger("quorvy_desktop_lib::utils::worker_pool")
                ->error("Background task failed: {}", e.what());
        } catch (...) {
            get_logger("quorvy_desktop_lib::utils::worker_pool")
                ->error("Background task failed with an unknown exception");
        }
    }
}

}  // namespace quorvy
