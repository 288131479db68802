#pragma once
// The scanner hardware behind one small interface: list the attached scanners, open one, apply
// resolution, colour intent and scan area, and read every page it delivers as an encoded image.
// Backends: SANE (sane_backend.h) and a scripted fake (fake_scanner.h). All calls of one
// backend come from one thread, the scanner thread, except ScanSession::acquire's stop, which
// may arrive from another.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "utils/result.h"

namespace quorvy::platform {

enum class ScanIntent { Color, Grayscale, Text };

// The scan area from the top-left corner, in millimetres.
struct ScanArea {
    double width_mm = 0;
    double height_mm = 0;
    bool operator==(const ScanArea&) const = default;
};

struct DeviceScanSettings {
    std::uint32_t dpi = 300;  // both axes
    ScanIntent intent = ScanIntent::Color;
    std::optional<ScanArea> area;  // none: the device's own
    bool operator==(const DeviceScanSettings&) const = default;
};

struct ScannerInfo {
    std::string id;    // what open() takes
    std::string name;  // for people
    std::string type;  // the backend's kind of device ("flatbed scanner", "virtual device", ...)
};

enum class AcquireFailure {
    Device,     // the device failed; `reason` says how
    Cancelled,  // the stop token was triggered
    Refused,    // the page sink refused a page; the caller knows why
};

struct AcquireError {
    AcquireFailure kind = AcquireFailure::Device;
    std::string reason;
};

// Takes one page of a transfer, an encoded image, as soon as it has been read; false ends the
// transfer (the device is cancelled and acquire answers Refused).
using PageSink = std::function<bool(std::string page)>;

// An opened device; closed when destroyed.
class ScanSession {
  public:
    virtual ~ScanSession() = default;
    // Values the device does not offer or refuses are left at the device's own.
    virtual void apply_settings(const DeviceScanSettings& settings) = 0;
    // Every page of one transfer, in order, each an encoded image (PNM, PNG, BMP, JPEG, TIFF)
    // handed to `sink` before the next is read, so that no more than one page is held here:
    // one page from a flatbed, each sheet from a document feeder. Answers the number of pages
    // delivered. A requested stop cancels the transfer in progress.
    virtual Result<std::size_t, AcquireError> acquire(std::stop_token stop,
                                                      const PageSink& sink) = 0;
};

class ScannerBackend {
  public:
    virtual ~ScannerBackend() = default;
    // Once, on the scanner thread, before anything else; the error is the backend's text.
    virtual Result<void, std::string> init() = 0;
    // After the last call; only when init() succeeded.
    virtual void shutdown() = 0;
    // The attached scanners (cameras and video devices are left out), in the backend's order.
    virtual std::vector<ScannerInfo> list_devices() = 0;
    // The error is the backend's text for why the device could not be opened.
    virtual Result<std::unique_ptr<ScanSession>, std::string> open(const std::string& id) = 0;
};

}  // namespace quorvy::platform
