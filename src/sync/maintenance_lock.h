#pragma once
// The lock that keeps sync runs out of the drive while a drive move or the sign-out's wipe
// works on it: runs hold it shared, a move or a wipe exclusively. Unlike std::shared_mutex
// (whose glibc form lets readers in while a writer waits) a move or a wipe that asks for it
// turns new shared holders away from that moment on, so a stream of runs cannot hold it off.
// Meets the SharedMutex requirements, so std::unique_lock and std::shared_lock take it.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quorvy {

class MaintenanceLock {
  public:
    // Exclusive: announces the maintenance, then waits for every shared holder to leave.
    void lock();
    bool try_lock();
    void unlock();

    // Shared: waits while maintenance is held or asked for.
    void lock_shared();
    // Refused while maintenance is held or asked for.
    bool try_lock_shared();
    void unlock_shared();

    // While it lives, maintenance counts as asked for (new shared holders are turned away)
    // before the exclusive hold is requested; a move takes one before it tells the page.
    class Announcement {
      public:
        explicit Announcement(MaintenanceLock& lock);
        ~Announcement();
        Announcement(const Announcement&) = delete;
        Announcement& operator=(const Announcement&) = delete;

      private:
        MaintenanceLock& lock_;
    };

    // Whether a move or a wipe holds the lock or asks for it.
    bool maintenance_pending() const;
    // How many callers wait for the lock, shared or exclusive (not those holding it).
    std::size_t waiting() const;

  private:
    bool pending_locked() const { return writer_ || asking_ > 0; }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t asking_ = 0;   // announcements and waiting exclusive requests
    std::size_t waiting_ = 0;  // waiting requests of either kind
    bool writer_ = false;
};

}  // namespace quorvy
