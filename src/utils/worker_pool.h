#pragma once
// A pool of threads that runs jobs in the order they were queued. The program's two pools and
// the rules for what runs where are in utils/runtime.h.
#include <chrono>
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
    // Unless shut down: finishes every queued job (also jobs that running jobs queue meanwhile),
    // then joins.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `job` on the pool; an exception leaving it is logged and dropped. False (the job is
    // destroyed unrun) once the pool is shut down.
    bool spawn(std::function<void()> job);

    // Runs `job` on the pool; the future carries its result or its exception. Once the pool is
    // shut down the job is dropped and the future holds std::future_error (broken promise).
    template <class F>
    auto submit(F&& job) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        // std::function needs a copyable target and packaged_task is move-only.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        auto result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

    // Stops taking jobs and drops the queued ones that have not started (outside the lock); the
    // running ones go on.
    void close();

    // close(), then waits until `deadline` for the running ones to end. True when none is left
    // running: every thread has then been joined. False leaves the late jobs running on their
    // threads; the destructor would wait for them.
    bool shutdown(std::chrono::steady_clock::time_point deadline);

    // The number of threads started so far.
    std::size_t thread_count() const;
    // The number of jobs running now.
    std::size_t running() const;

  private:
    bool enqueue(std::function<void()> job);
    void run();
    void join_all();

    mutable std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_changed_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    const std::size_t max_threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;  // no more threads wait for work once the queue is empty
    bool closed_ = false;    // shut down: new jobs are refused
};

}  // namespace quorvy
