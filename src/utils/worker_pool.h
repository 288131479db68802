#pragma once
// A pool of threads that runs jobs in the order they were queued.
//
// Rules that keep the pools free of deadlock:
// - A job never waits for another job of its own pool (every thread could end up waiting).
// - A worker-pool job that must wait for something slow (file work, a blocking call) hands that
//   work to blocking_pool() and waits for its future; blocking-pool jobs never wait for jobs of
//   either pool.
// - A loop that lives as long as the session belongs on its own std::jthread (see TaskMap), not
//   on a pool, where it would hold a thread for good.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvy {

class WorkerPool {
  public:
    // A pool of `threads` threads (at least one), all started now.
    explicit WorkerPool(std::size_t threads);
    // Starts `min_threads` threads and adds one, up to `max_threads`, whenever a job is queued
    // while no thread is free.
    WorkerPool(std::size_t min_threads, std::size_t max_threads);
    // Finishes every queued job (also jobs that running jobs queue meanwhile), then joins.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on the pool; an exception leaving it is logged and dropped.
    void spawn(std::function<void()> job);

    // Runs `job` on the pool; the future carries its result or its exception.
    template <class F>
    auto submit(F&& job) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        // std::function needs a copyable target and packaged_task is move-only.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        auto result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    // The number of threads started so far.
    std::size_t thread_count() const;

  private:
    void enqueue(std::function<void()> job);
    void run();

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    const std::size_t max_threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace quorvy
