/*
 * Both kinds of waiter sleep on one condition variable. The exclusive side tests only actual
 * holders, while the shared side also tests asking_, so a request that is still waiting already
 * blocks new readers.
 */
#include "sync/maintenance_lock.h"

namespace quorvy {

void MaintenanceLock::lock() {
    std::unique_lock guard(mutex_);
    ++asking_;
    ++waiting_;
    // Announcements are not tested here, so a thread that has made one can still take the
    // exclusive hold itself.
    changed_.wait(guard, [this] { return !writer_ && readers_ == 0; });
    --waiting_;
    --asking_;
    writer_ = true;
}

bool MaintenanceLock::try_lock() {
    std::lock_guard guard(mutex_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
}

void MaintenanceLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        writer_ = false;
    }
    changed_.notify_all();
}

void MaintenanceLock::lock_shared() {
    std::unique_lock guard(mutex_);
    ++waiting_;
    changed_.wait(guard, [this] { return !pending_locked(); });
    --waiting_;
    ++readers_;
}

bool MaintenanceLock::try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (pending_locked()) return false;
    ++readers_;
    return true;
}

void MaintenanceLock::unlock_shared() {
    bool last = false;
    {
        std::lock_guard guard(mutex_);
        last = --readers_ == 0;
    }
    // Only the departure of the last reader can satisfy a waiting writer, and no reader waits on
    // readers_.
    if (last) changed_.notify_all();
}

MaintenanceLock::Announcement::Announcement(MaintenanceLock& lock) : lock_(lock) {
    std::lock_guard guard(lock_.mutex_);
    ++lock_.asking_;
}

MaintenanceLock::Announcement::~Announcement() {
    {
        std::lock_guard guard(lock_.mutex_);
        --lock_.asking_;
    }
    // Shared waiters may have been held back by this count alone.
    lock_.changed_.notify_all();
}

bool MaintenanceLock::maintenance_pending() const {
    std::lock_guard guard(mutex_);
    return pending_locked();
}

std::size_t MaintenanceLock::waiting() const {
    std::lock_guard guard(mutex_);
    return waiting_;
}

}  // namespace quorvy
