/*
 * Tracks which drive paths the program itself is writing, so that callers can tell the resulting
 * events from outside changes. Suppressing or releasing a path adjusts a count and restarts its
 * grace; a query then looks at the global window first, and after that at the path and the folders
 * above it. Entries whose grace has run out move to a bounded list that serves snapshots. The
 * window and the entries have separate mutexes, and no method holds both at once.
 */
#include "sync/local/echo_registry.h"

#include <algorithm>

#include "sync/drive_keys.h"

namespace quorvy {

EchoSuppressionRegistry::EchoSuppressionRegistry(std::shared_ptr<const Clock> clock,
                                                 EchoSuppressionSettings settings)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()), settings_(settings) {
    // Set to the current time, so that the test at < quiet_until fails and the window starts
    // closed.
    window_.quiet_until = this->now();
}

SteadyTime EchoSuppressionRegistry::now() const {
    return clock_->steady_now();
}

void EchoSuppressionRegistry::suppress_path(std::string_view path) {
    if (path.empty()) return;
    const auto key = drive_path_key(path);
    std::lock_guard lock(entries_mutex_);
    // Nested suppressions of one path share an entry: after two suppress calls it takes two
    // releases until the count is 0 and the grace alone decides.
    auto& entry = entries_.try_emplace(key, Entry{0, now()}).first->second;
    ++entry.count;
    entry.expires_at = now() + settings_.grace;
    note_expiry_locked(entry.expires_at);
}

void EchoSuppressionRegistry::release_path(std::string_view path) {
    if (path.empty()) return;
    const auto key = drive_path_key(path);
    std::lock_guard lock(entries_mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // A release with no open suppression leaves the count at 0 but still restarts the grace.
    if (it->second.count > 0) --it->second.count;
    it->second.expires_at = now() + settings_.grace;
    note_expiry_locked(it->second.expires_at);
}

void EchoSuppressionRegistry::note_expiry_locked(SteadyTime expires_at) {
    next_expiry_ = std::min(next_expiry_, expires_at);
}

void EchoSuppressionRegistry::purge_locked(SteadyTime at) {
    // With a lookback of 30 s, a path whose grace ended at second 100 is dropped from second 130
    // on.
    while (!ended_.empty() && (ended_.front().first + settings_.snapshot_lookback <= at ||
                               ended_.size() > settings_.snapshot_lookback_paths)) {
        ended_.pop_front();
    }
    if (at < next_expiry_) return;
    // The walk below works this out anew from the released entries still in their grace; with none
    // left it stays at the maximum and later purges return early.
    next_expiry_ = SteadyTime::max();
    for (auto it = entries_.begin(); it != entries_.end();) {
        const Entry& entry = it->second;
        if (entry.count <= 0 && entry.expires_at <= at) {
            if (settings_.snapshot_lookback_paths > 0)
                ended_.emplace_back(entry.expires_at, it->first);
            it = entries_.erase(it);
            continue;
        }
        // An open suppression sets its grace again when it is released.
        if (entry.count <= 0) next_expiry_ = std::min(next_expiry_, entry.expires_at);
        ++it;
    }
    while (ended_.size() > settings_.snapshot_lookback_paths) ended_.pop_front();
}

bool EchoSuppressionRegistry::is_path_suppressed(std::string_view path) {
    const auto at = now();
    {
        std::lock_guard lock(window_mutex_);
        if (window_.active_builds > 0 || at < window_.quiet_until) return true;
    }
    if (path.empty()) return false;
    const auto key = drive_path_key(path);
    std::lock_guard lock(entries_mutex_);
    purge_locked(at);
    if (entries_.empty()) return false;
    // The path itself, then every folder above it: a suppressed folder covers its contents.
    for (std::size_t end = key.size(); end != std::string::npos && end > 0;
         end = key.rfind('\\', end - 1)) {
        // For a\b\c the keys tried are a\b\c, a\b and a. Cutting at separators keeps a suppressed
        // a\b from covering a\bc.
        const auto it = entries_.find(key.substr(0, end));
        if (it != entries_.end() && (it->second.count > 0 || at < it->second.expires_at)) {
            return true;
        }
    }
    return false;
}

void EchoSuppressionRegistry::begin_global_window() {
    std::lock_guard lock(window_mutex_);
    ++window_.active_builds;
}

void EchoSuppressionRegistry::end_global_window() {
    std::lock_guard lock(window_mutex_);
    // Overlapping builds are counted, so the window stays open until the last one ends; the quiet
    // period restarts at each end.
    if (window_.active_builds > 0) --window_.active_builds;
    window_.quiet_until = now() + settings_.rebuild_quiet;
}

GlobalSuppressionWindow EchoSuppressionRegistry::global_window() {
    std::lock_guard lock(window_mutex_);
    return window_;
}

SuppressionSnapshot EchoSuppressionRegistry::snapshot() {
    const auto at = now();
    SuppressionSnapshot out;
    {
        std::lock_guard lock(window_mutex_);
        out.everything = window_.active_builds > 0 || at < window_.quiet_until;
    }
    std::lock_guard lock(entries_mutex_);
    purge_locked(at);
    for (const auto& [key, entry] : entries_) {
        if (entry.count > 0 || at < entry.expires_at + settings_.snapshot_lookback) {
            out.keys.insert(key);
        }
    }
    for (const auto& [ended_at, key] : ended_) {
        // The purge stops at the first entry that is still recent, so each remembered path is
        // tested again here.
        if (at < ended_at + settings_.snapshot_lookback) out.keys.insert(key);
    }
    return out;
}

bool SuppressionSnapshot::covers(std::string_view path) const {
    if (everything) return true;
    if (path.empty() || keys.empty()) return false;
    const auto key = drive_path_key(path);
    for (std::size_t end = key.size(); end != std::string::npos && end > 0;
         end = key.rfind('\\', end - 1)) {
        if (keys.contains(key.substr(0, end))) return true;
    }
    return false;
}

void SuppressionSnapshot::merge(SuppressionSnapshot other) {
    everything = everything || other.everything;
    keys.merge(other.keys);
}

std::size_t EchoSuppressionRegistry::entry_count() {
    std::lock_guard lock(entries_mutex_);
    return entries_.size();
}

}  // namespace quorvy
