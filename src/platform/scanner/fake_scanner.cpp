/*
 * Plays a scanner from a script: calls to the backend and its sessions are logged as text, and the
 * answers come from the script. A session keeps a reference to the backend that opened it, so the
 * backend must outlive it. The log, the acquire counter and the release flag share one mutex and
 * one condition variable, through which another thread can wait for an acquire to begin or let a
 * hung one go.
 */
#include "platform/scanner/fake_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

namespace quorvy::platform {

class FakeScanSession final : public ScanSession {
  public:
    explicit FakeScanSession(FakeScannerBackend& backend) : backend_(backend) {}

    void apply_settings(const DeviceScanSettings& s) override {
        const char* intent = s.intent == ScanIntent::Color       ? "color"
                             : s.intent == ScanIntent::Grayscale ? "grayscale"
                                                                 : "text";
        std::string call = fmt::format("settings {} {}", s.dpi, intent);
        if (s.area) call += fmt::format(" {}x{}", s.area->width_mm, s.area->height_mm);
        backend_.record(std::move(call));
    }

    // A hang takes precedence over a scripted error, and an error over pages, so a script with
    // both hang and acquire_error ends as Cancelled.
    Result<std::size_t, AcquireError> acquire(std::stop_token stop, const PageSink& sink) override {
        {
            // Entry and counter change under one lock, so whoever sees the new count also finds
            // "acquire" in the log. Calling record() in here would lock the same mutex twice.
            std::lock_guard lock(backend_.mutex_);
            backend_.calls_.push_back("acquire");
            ++backend_.acquires_;
        }
        backend_.changed_.notify_all();
        const auto& script = backend_.script();
        if (script.hang && script.ignores_cancel) {
            std::unique_lock lock(backend_.mutex_);
            // The flag stays set, so a release that came before this wait still ends it.
            backend_.changed_.wait(lock, [this] { return backend_.hang_released_; });
            return make_unexpected(AcquireError{AcquireFailure::Cancelled, "cancelled"});
        }
        if (script.hang) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            // The predicate is never true, so only a stop request ends the wait, at once if it was
            // already made.
            cv.wait(lock, stop, [] { return false; });
            return make_unexpected(AcquireError{AcquireFailure::Cancelled, "cancelled"});
        }
        if (script.acquire_error) {
            return make_unexpected(AcquireError{AcquireFailure::Device, *script.acquire_error});
        }
        const std::size_t count = script.make_page ? script.made_pages : script.pages.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Checked before each page only: with three pages, a stop made while the sink takes
            // the second ends as Cancelled, but one made during the third still answers 3.
            if (stop.stop_requested())
                return make_unexpected(AcquireError{AcquireFailure::Cancelled, "cancelled"});
            if (!sink(script.make_page ? script.make_page(i) : script.pages[i]))
                return make_unexpected(AcquireError{AcquireFailure::Refused, "page refused"});
        }
        return count;
    }

  private:
    FakeScannerBackend& backend_;
};

Result<void, std::string> FakeScannerBackend::init() {
    record("init");
    if (script_.init_error) return make_unexpected(*script_.init_error);
    return {};
}

void FakeScannerBackend::shutdown() {
    record("shutdown");
}

std::vector<ScannerInfo> FakeScannerBackend::list_devices() {
    record("list");
    return script_.devices;
}

Result<std::unique_ptr<ScanSession>, std::string> FakeScannerBackend::open(const std::string& id) {
    record("open " + id);
    const bool known = std::any_of(script_.devices.begin(), script_.devices.end(),
                                   [&](const ScannerInfo& d) { return d.id == id; });
    if (!known) return make_unexpected(script_.open_error);
    return std::unique_ptr<ScanSession>(new FakeScanSession(*this));
}

std::vector<std::string> FakeScannerBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeScannerBackend::record(std::string call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    changed_.notify_all();
}

void FakeScannerBackend::wait_for_acquires(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The counter is never reset, so `count` is a total over all sessions of this backend.
    changed_.wait(lock, [&] { return acquires_ >= count; });
}

void FakeScannerBackend::release_hang() {
    {
        std::lock_guard lock(mutex_);
        hang_released_ = true;
    }
    changed_.notify_all();
}

}  // namespace quorvy::platform
