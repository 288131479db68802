#pragma once
// A scripted scanner backend for tests: its devices, what opening and scanning answer, and a
// record of every call, so that the scanner thread's logic can be checked without hardware.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scanner/scanner_device.h"

namespace quorvy::platform {

struct FakeScannerScript {
    std::optional<std::string> init_error;
    std::vector<ScannerInfo> devices;
    // Opening any id not among `devices` fails with this text.
    std::string open_error = "Invalid argument (status 4)";
    // What acquire answers: pages, or an error.
    std::vector<std::string> pages;
    // With `make_page`: acquire delivers this many pages made one by one when each is due,
    // instead of `pages`, so that a long feed is never held by the fake itself.
    std::size_t made_pages = 0;
    std::function<std::string(std::size_t index)> make_page;
    std::optional<std::string> acquire_error;
    // acquire waits for its stop token instead of answering.
    bool hang = false;
    // With `hang`: acquire does not heed its stop token either, only `release_hang`.
    bool ignores_cancel = false;
};

class FakeScannerBackend final : public ScannerBackend {
  public:
    explicit FakeScannerBackend(FakeScannerScript script) : script_(std::move(script)) {}

    Result<void, std::string> init() override;
    void shutdown() override;
    std::vector<ScannerInfo> list_devices() override;
    Result<std::unique_ptr<ScanSession>, std::string> open(const std::string& id) override;

    // What happened, one text per call: "init", "list", "open <id>", "settings <dpi> <intent>
    // [<w>x<h>]", "acquire", "shutdown".
    std::vector<std::string> calls() const;
    void record(std::string call);
    const FakeScannerScript& script() const { return script_; }
    // Blocks until acquire has been entered `count` times.
    void wait_for_acquires(std::size_t count);
    // Ends an acquire that ignores cancellation.
    void release_hang();

  private:
    FakeScannerScript script_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::size_t acquires_ = 0;
    bool hang_released_ = false;
    friend class FakeScanSession;
};

}  // namespace quorvy::platform
