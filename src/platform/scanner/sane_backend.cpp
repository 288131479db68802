#include "platform/scanner/sane_backend.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/scanner/sane_frame.h"
#include "utils/logger.h"
#include "utils/text.h"

// SANE backends read the device in a thread of their own (sanei_thread), which switches itself to
// asynchronous cancellation and is stopped with pthread_cancel at the end of every page. A thread
// cancelled asynchronously can die inside free() or the loader's TLS set-up while it holds their
// locks; the next thread that needs the lock then waits forever: the reader itself at its exit
// (and sane_read with it, in pthread_join), or the next page's pthread_create in sane_start.
// Asynchronous cancellation is never used in this program, so a request for it keeps the thread
// at deferred cancellation, which acts only at cancellation points (write, read, sleeps) where
// no such lock is held. The executable exports this definition (CMakeLists.txt) so that the
// backends, which SANE loads with dlopen, bind to it rather than to the C library's.
extern "C" int pthread_setcanceltype(int type, int* old_type) {
    if (type != PTHREAD_CANCEL_DEFERRED && type != PTHREAD_CANCEL_ASYNCHRONOUS) return EINVAL;
    if (old_type != nullptr) *old_type = PTHREAD_CANCEL_DEFERRED;
    return 0;
}

namespace quorvy::platform {
namespace {

// A backend's reader thread may reset process-wide signal dispositions for itself (the test
// backend sets SIGTERM and SIGPIPE back to their defaults), which would let a later SIGTERM end
// the program without its shutdown, or a write to a closed pipe kill it. The program's own
// dispositions, taken when a scan begins, are put back after every call into the backend.
class SignalDispositions {
  public:
    SignalDispositions() {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            ::sigaction(kSignals[i], nullptr, &saved_[i]);
    }
    ~SignalDispositions() { restore(); }
    SignalDispositions(const SignalDispositions&) = delete;
    SignalDispositions& operator=(const SignalDispositions&) = delete;

    void restore() const {
        for (std::size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction now {};
            ::sigaction(kSignals[i], nullptr, &now);
            if (now.sa_handler != saved_[i].sa_handler)
                ::sigaction(kSignals[i], &saved_[i], nullptr);
        }
    }

  private:
    static constexpr std::array<int, 4> kSignals{SIGTERM, SIGINT, SIGPIPE, SIGHUP};
    std::array<struct sigaction, kSignals.size()> saved_{};
};

constexpr auto log = target_logger<"quorvy_desktop_lib::platform::scanner::sane">;

std::string status_text(SANE_Status status) {
    return fmt::format("{} (status {})", sane_strstatus(status), static_cast<int>(status));
}

std::string pnm(const std::vector<std::uint8_t>& samples, int width, int height, bool colour) {
    std::string out = fmt::format("{}\n{} {}\n255\n", colour ? "P6" : "P5", width, height);
    out.append(reinterpret_cast<const char*>(samples.data()), samples.size());
    return out;
}

class SaneSession final : public ScanSession {
  public:
    SaneSession(SANE_Handle handle, SaneOptions options)
        : handle_(handle), options_(std::move(options)) {}
    ~SaneSession() override {
        sane_cancel(handle_);
        sane_close(handle_);
    }

    void apply_settings(const DeviceScanSettings& settings) override {
        if (options_.source) set_text("source", *options_.source);
        set_number(SANE_NAME_SCAN_RESOLUTION, settings.dpi);
        switch (settings.intent) {
            case ScanIntent::Color:
                set_mode({"color"});
                break;
            case ScanIntent::Grayscale:
                set_mode({"gray", "grayscale"});
                break;
            case ScanIntent::Text:
                set_mode({"lineart", "binary", "black & white", "halftone", "gray"});
                break;
        }
        if (settings.area) {
            set_number(SANE_NAME_SCAN_TL_X, 0);
            set_number(SANE_NAME_SCAN_TL_Y, 0);
            set_number(SANE_NAME_SCAN_BR_X, settings.area->width_mm);
            set_number(SANE_NAME_SCAN_BR_Y, settings.area->height_mm);
        }
    }

    Result<std::size_t, AcquireError> acquire(std::stop_token stop, const PageSink& sink) override {
        const SignalDispositions dispositions;  // put back at every return
        std::stop_callback cancel(stop, [this] { sane_cancel(handle_); });
        const bool feeder = is_feeder();
        std::size_t pages = 0;
        for (;;) {
            if (stop.stop_requested()) return cancelled();
            const SANE_Status started = sane_start(handle_);
            if (started == SANE_STATUS_NO_DOCS && pages > 0) break;
            if (started == SANE_STATUS_CANCELLED || stop.stop_requested()) return cancelled();
            if (started != SANE_STATUS_GOOD) return device_error(started);
            auto page = read_page(stop, dispositions);
            if (!page) return make_unexpected(std::move(page.error()));
            ++pages;
            if (!sink(std::move(*page))) {
                sane_cancel(handle_);
                return make_unexpected(AcquireError{AcquireFailure::Refused, "page refused"});
            }
            if (!feeder) break;
        }
        sane_cancel(handle_);
        return pages;
    }

  private:
    static Result<std::size_t, AcquireError> cancelled() {
        return make_unexpected(AcquireError{AcquireFailure::Cancelled, "cancelled"});
    }
    Result<std::size_t, AcquireError> device_error(SANE_Status status) {
        sane_cancel(handle_);
        return make_unexpected(AcquireError{AcquireFailure::Device, status_text(status)});
    }

    // Reads the frames of one page (one, or three for a three-pass colour scanner).
    Result<std::string, AcquireError> read_page(std::stop_token stop,
                                                const SignalDispositions& dispositions) {
        std::vector<std::uint8_t> rgb;  // for three-pass frames
        for (bool first = true;; first = false) {
            if (!first) {
                const SANE_Status next = sane_start(handle_);
                if (next != SANE_STATUS_GOOD) return frame_error(next, stop);
            }
            SANE_Parameters p{};
            if (const SANE_Status s = sane_get_parameters(handle_, &p); s != SANE_STATUS_GOOD) {
                return frame_error(s, stop);
            }
            if (p.depth != 1 && p.depth != 8 && p.depth != 16) {
                sane_cancel(handle_);
                return make_unexpected(AcquireError{
                    AcquireFailure::Device, fmt::format("unsupported sample depth {}", p.depth)});
            }
            const int spp = p.format == SANE_FRAME_RGB ? 3 : 1;
            std::vector<std::uint8_t> raw;
            std::vector<SANE_Byte> buffer(64 * 1024);
            for (;;) {
                SANE_Int length = 0;
                const SANE_Status s = sane_read(handle_, buffer.data(),
                                                static_cast<SANE_Int>(buffer.size()), &length);
                dispositions.restore();
                if (s == SANE_STATUS_EOF) break;
                if (s != SANE_STATUS_GOOD) return frame_error(s, stop);
                raw.insert(raw.end(), buffer.begin(), buffer.begin() + length);
            }
            auto frame = frame_to_8bit(
                raw, FrameParameters{p.depth, spp, p.pixels_per_line, p.bytes_per_line});
            if (!frame) {
                return make_unexpected(AcquireError{AcquireFailure::Device, frame.error()});
            }
            const int lines = frame->lines;
            if (lines == 0) return std::string();
            auto samples = std::move(frame->samples);
            raw = {};  // a page is held once at a time, not once per step
            if (p.format == SANE_FRAME_GRAY || p.format == SANE_FRAME_RGB) {
                return pnm(samples, p.pixels_per_line, lines, spp == 3);
            }
            // Three-pass colour: put this channel into place.
            const std::size_t pixels = static_cast<std::size_t>(p.pixels_per_line) * lines;
            if (rgb.size() < pixels * 3) rgb.resize(pixels * 3, 0);
            const int channel = p.format == SANE_FRAME_RED     ? 0
                                : p.format == SANE_FRAME_GREEN ? 1
                                                               : 2;
            for (std::size_t i = 0; i < pixels && i < samples.size(); ++i)
                rgb[i * 3 + channel] = samples[i];
            if (p.last_frame) return pnm(rgb, p.pixels_per_line, lines, true);
        }
    }

    Result<std::string, AcquireError> frame_error(SANE_Status status, const std::stop_token& stop) {
        sane_cancel(handle_);
        if (status == SANE_STATUS_CANCELLED || stop.stop_requested()) {
            return make_unexpected(AcquireError{AcquireFailure::Cancelled, "cancelled"});
        }
        return make_unexpected(AcquireError{AcquireFailure::Device, status_text(status)});
    }

    std::optional<SANE_Int> find_option(const char* name, const SANE_Option_Descriptor** out) {
        SANE_Int count = 0;
        if (sane_control_option(handle_, 0, SANE_ACTION_GET_VALUE, &count, nullptr) !=
            SANE_STATUS_GOOD) {
            return std::nullopt;
        }
        for (SANE_Int i = 1; i < count; ++i) {
            const SANE_Option_Descriptor* d = sane_get_option_descriptor(handle_, i);
            if (d != nullptr && d->name != nullptr && std::strcmp(d->name, name) == 0) {
                *out = d;
                return i;
            }
        }
        return std::nullopt;
    }

    static bool settable(const SANE_Option_Descriptor* d) {
        return SANE_OPTION_IS_ACTIVE(d->cap) && SANE_OPTION_IS_SETTABLE(d->cap);
    }

    void set_number(const char* name, double value) {
        const SANE_Option_Descriptor* d = nullptr;
        const auto index = find_option(name, &d);
        if (!index || !settable(d)) return;
        SANE_Word word = 0;
        if (d->type == SANE_TYPE_FIXED) {
            double v = value;
            if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range != nullptr) {
                v = std::clamp(v, SANE_UNFIX(d->constraint.range->min),
                               SANE_UNFIX(d->constraint.range->max));
            }
            word = SANE_FIX(v);
        } else if (d->type == SANE_TYPE_INT) {
            double v = value;
            if (d->constraint_type == SANE_CONSTRAINT_RANGE && d->constraint.range != nullptr) {
                v = std::clamp(v, static_cast<double>(d->constraint.range->min),
                               static_cast<double>(d->constraint.range->max));
            }
            word = static_cast<SANE_Word>(std::lround(v));
        } else {
            return;
        }
        SANE_Int info = 0;
        if (const SANE_Status s =
                sane_control_option(handle_, *index, SANE_ACTION_SET_VALUE, &word, &info);
            s != SANE_STATUS_GOOD) {
            log()->debug("Option {} not set: {}", name, status_text(s));
        }
    }

    void set_text(const char* name, const std::string& value) {
        const SANE_Option_Descriptor* d = nullptr;
        const auto index = find_option(name, &d);
        if (!index || !settable(d) || d->type != SANE_TYPE_STRING) return;
        std::vector<char> text(
            std::max<std::size_t>(static_cast<std::size_t>(d->size), value.size() + 1), '\0');
        std::memcpy(text.data(), value.data(), value.size());
        SANE_Int info = 0;
        if (const SANE_Status s =
                sane_control_option(handle_, *index, SANE_ACTION_SET_VALUE, text.data(), &info);
            s != SANE_STATUS_GOOD) {
            log()->debug("Option {} not set to {}: {}", name, value, status_text(s));
        }
    }

    // The first of the device's modes whose lower-cased name is among `wanted`, in that order.
    void set_mode(std::initializer_list<const char*> wanted) {
        const SANE_Option_Descriptor* d = nullptr;
        if (!find_option(SANE_NAME_SCAN_MODE, &d) ||
            d->constraint_type != SANE_CONSTRAINT_STRING_LIST)
            return;
        for (const char* want : wanted) {
            for (const SANE_String_Const* mode = d->constraint.string_list; *mode != nullptr;
                 ++mode) {
                if (ascii_lower(*mode) == want) {
                    set_text(SANE_NAME_SCAN_MODE, *mode);
                    return;
                }
            }
        }
    }

    // Whether the current source feeds sheets: then every sheet is read until the feeder is empty.
    bool is_feeder() {
        const SANE_Option_Descriptor* d = nullptr;
        const auto index = find_option(SANE_NAME_SCAN_SOURCE, &d);
        if (!index || d->type != SANE_TYPE_STRING || d->size <= 0) return false;
        std::vector<char> value(static_cast<std::size_t>(d->size) + 1, '\0');
        if (sane_control_option(handle_, *index, SANE_ACTION_GET_VALUE, value.data(), nullptr) !=
            SANE_STATUS_GOOD) {
            return false;
        }
        const std::string source = ascii_lower(value.data());
        return source.find("adf") != std::string::npos ||
               source.find("feeder") != std::string::npos;
    }

    SANE_Handle handle_;
    SaneOptions options_;
};

class SaneBackend final : public ScannerBackend {
  public:
    explicit SaneBackend(SaneOptions options) : options_(std::move(options)) {}

    Result<void, std::string> init() override {
        SANE_Int version = 0;
        if (const SANE_Status s = sane_init(&version, nullptr); s != SANE_STATUS_GOOD) {
            return make_unexpected(status_text(s));
        }
        return {};
    }

    void shutdown() override { sane_exit(); }

    std::vector<ScannerInfo> list_devices() override {
        const SANE_Device** list = nullptr;
        std::vector<ScannerInfo> devices;
        if (const SANE_Status s = sane_get_devices(&list, SANE_TRUE);
            s != SANE_STATUS_GOOD || list == nullptr) {
            return devices;
        }
        for (const SANE_Device** d = list; *d != nullptr; ++d) {
            const SANE_Device& device = **d;
            const std::string id = device.name ? device.name : "";
            std::string name = fmt::format("{} {}", device.vendor ? device.vendor : "",
                                           device.model ? device.model : "");
            name.erase(0, name.find_first_not_of(' '));
            name.erase(name.find_last_not_of(' ') + 1);
            const std::string type = device.type ? device.type : "";
            const std::string kind = ascii_lower(type);
            if (id.empty() || name.empty()) continue;
            if (kind.find("camera") != std::string::npos || kind.find("video") != std::string::npos)
                continue;
            devices.push_back({id, name, type});
        }
        return devices;
    }

    Result<std::unique_ptr<ScanSession>, std::string> open(const std::string& id) override {
        // SANE takes an empty name as "the first device"; a scan always names its device.
        if (id.empty()) return make_unexpected(status_text(SANE_STATUS_INVAL));
        SANE_Handle handle = nullptr;
        if (const SANE_Status s = sane_open(id.c_str(), &handle); s != SANE_STATUS_GOOD) {
            return make_unexpected(status_text(s));
        }
        return std::unique_ptr<ScanSession>(new SaneSession(handle, options_));
    }

  private:
    SaneOptions options_;
};

}  // namespace

std::unique_ptr<ScannerBackend> make_sane_backend(SaneOptions options) {
    return std::make_unique<SaneBackend>(std::move(options));
}

}  // namespace quorvy::platform
