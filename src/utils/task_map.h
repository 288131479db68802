#pragma once
// Background tasks by key (e.g. one lock renewal per file id). Each task is a std::jthread whose
// body takes the std::stop_token that aborting it triggers; a finished task stays in the map
// until it is replaced or aborted.
//
// Stopping a task waits for it to end, always outside the map's mutex, so a task may call into
// its own map; a task that aborts or replaces itself is stopped and detached instead of joined.
// Two tasks must not abort each other at the same time (each would wait for the other).
#include <concepts>
#include <cstddef>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorvy {

template <class Key>
class TaskMap {
  public:
    TaskMap() = default;
    ~TaskMap() { abort_all(); }

    TaskMap(const TaskMap&) = delete;
    TaskMap& operator=(const TaskMap&) = delete;

    // Starts `body(stop_token)` under `key`. An earlier task under the key is stopped and, once
    // the new one runs, waited for.
    template <class F>
    requires std::invocable<std::decay_t<F>, std::stop_token>
    void start(const Key& key, F&& body) {
        std::jthread old;
        {
            std::lock_guard lock(mutex_);
            std::jthread fresh(std::forward<F>(body));
            old = std::exchange(tasks_[key], std::move(fresh));
        }
        finish(old);
    }

    // Stops the task under `key`, waits for it to end and removes it; false when none was there.
    bool abort(const Key& key) {
        std::jthread task;
        {
            std::lock_guard lock(mutex_);
            auto found = tasks_.find(key);
            if (found == tasks_.end()) return false;
            task = std::move(found->second);
            tasks_.erase(found);
        }
        finish(task);
        return true;
    }

    // Stops every task, waits for them to end and empties the map.
    void abort_all() {
        std::map<Key, std::jthread> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        // Ask all first so they wind down together, then wait for each.
        for (auto& [key, task] : tasks) task.request_stop();
        for (auto& [key, task] : tasks) finish(task);
    }

    bool contains(const Key& key) const {
        std::lock_guard lock(mutex_);
        return tasks_.contains(key);
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

  private:
    static void finish(std::jthread& task) {
        if (!task.joinable()) return;
        task.request_stop();
        if (task.get_id() == std::this_thread::get_id()) {
            task.detach();  // joining itself would throw
        } else {
            task.join();
        }
    }

    mutable std::mutex mutex_;
    std::map<Key, std::jthread> tasks_;
};

}  // namespace quorvy
