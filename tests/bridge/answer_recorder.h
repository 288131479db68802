#pragma once
// Records what the dispatcher sends back to the page, standing in for the desktop's delivery.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/desktop.h"

namespace quorvy::testing {

struct Delivery {
    std::string command;
    bool ok = false;
    std::string text;  // the JSON text on success, else the error text
    std::thread::id thread;
};

class AnswerRecorder {
  public:
    // A responder whose answers land here; the recorder must outlive it.
    Responder responder(const std::string& command) {
        return Responder(command, [this, command](bool ok, std::string text) {
            // Notified under the lock: a waiter may destroy the recorder as soon as it wakes.
            std::lock_guard lock(mutex_);
            deliveries_.push_back({command, ok, std::move(text), std::this_thread::get_id()});
            changed_.notify_all();
        });
    }

    // True once at least `count` answers arrived (within a generous time limit).
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return deliveries_.size() >= count; });
    }

    std::vector<Delivery> deliveries() const {
        std::lock_guard lock(mutex_);
        return deliveries_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Delivery> deliveries_;
};

// A stand-in application state: commands only pass the pointer on, so the tests need an
// identity, not a built AppState (which owns the database, the engine, ...).
inline std::shared_ptr<AppState> fake_app_state() {
    auto owner = std::make_shared<int>(0);
    return std::shared_ptr<AppState>(owner, reinterpret_cast<AppState*>(owner.get()));
}

}  // namespace quorvy::testing
