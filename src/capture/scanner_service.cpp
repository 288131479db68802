/*
 * Serves scanner requests on one thread and answers each through the promise its command carries.
 * A ScannerService call goes through ask(), which sends the command down the channel and waits on
 * the future; ScannerWorker::run() takes commands in turn, and serve() fulfils the promise. scan()
 * lets the device push pages into a ScanAssembly, then saves the finished PDF under a name not yet
 * taken. A stop request for the thread and the scan's time limit both end a transfer through one
 * cancel source. ScannerThread shares the worker with the running thread, so either may outlast
 * the other.
 */
#include "capture/scanner_service.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>

#include "capture/scan_assembly.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/stop_sleep.h"

namespace quorvy::capture {
namespace {

namespace fs = std::filesystem;

constexpr auto log = target_logger<"quorvy_desktop_lib::capture::scanner">;

using ScanResultText = Result<ScannedDocument, std::string>;

std::string system_text(int error) {
    return std::strerror(error);
}

// Writes `bytes` to a new file in `dir` named stem + ".pdf", or stem + "_1.pdf", "_2.pdf"...
// when a file of that name exists: an earlier scan is never replaced.
Result<fs::path, std::string> write_new_file(const fs::path& dir, const std::string& stem,
                                             const std::string& bytes) {
    // With stem "s" the names tried are s.pdf, s_1.pdf, s_2.pdf and so on up to s_10000.pdf; if
    // that one is taken too, the "file exists" error is returned. Errors other than EEXIST end the
    // search at once.
    for (unsigned attempt = 0;; ++attempt) {
        const std::string file =
            attempt == 0 ? stem + ".pdf" : fmt::format("{}_{}.pdf", stem, attempt);
        const fs::path path = dir / file;
        // O_EXCL makes the existence check and the creation one step, so two writers cannot both
        // get the same name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 10000) continue;
            return make_unexpected(system_text(errno));
        }
        std::size_t written = 0;
        // write() may take fewer bytes than offered, so the loop goes on from what was taken; an
        // interrupted call is simply repeated.
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved first, because close() and unlink() may overwrite errno. The partial file
                // is removed so that no broken PDF stays in the folder.
                const int error = errno;
                ::close(fd);
                ::unlink(path.c_str());
                return make_unexpected(system_text(error));
            }
            written += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only on close, so a failure here also counts as
        // a lost file and the file is removed.
        if (::close(fd) != 0) {
            const int error = errno;
            ::unlink(path.c_str());
            return make_unexpected(system_text(error));
        }
        return path;
    }
}

}  // namespace

platform::ScanIntent scan_intent(const std::string& color_mode) {
    if (color_mode == "bw" || color_mode == "blackwhite") return platform::ScanIntent::Text;
    if (color_mode == "grayscale") return platform::ScanIntent::Grayscale;
    return platform::ScanIntent::Color;
}

std::optional<platform::ScanArea> paper_area(const std::string& paper_size) {
    if (paper_size == "letter") return platform::ScanArea{215.9, 279.4};
    if (paper_size == "a4") return platform::ScanArea{210.0, 297.0};
    if (paper_size == "legal") return platform::ScanArea{215.9, 355.6};
    return std::nullopt;
}

// The stem has a resolution of one second, so two scans can share it; write_new_file() then tells
// them apart by number. The formatted time takes 15 characters, well within the buffer.
std::string scan_file_stem(const Clock& clock) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string("Scan_") + text;
}

// The thread's body and everything it uses; shared with the thread, so that a thread that is
// let go at shutdown never reaches freed memory.
class ScannerWorker {
  public:
    // A null clock is replaced here, so use clock_ and not options_.clock, which may still be
    // null.
    ScannerWorker(std::shared_ptr<platform::ScannerBackend> backend, ScannerOptions options)
        : backend_(std::move(backend)),
          options_(options),
          clock_(options.clock ? options.clock : std::make_shared<SystemClock>()) {}

    void run(Receiver<ScannerCommand>& receiver, std::stop_token stop) {
        // When the backend cannot start, the thread stays to answer each request with an error
        // until it is stopped or the channel closes. Ending at once would leave callers with only
        // a message about a lost thread. shutdown() is not called on this path.
        if (auto ready = backend_->init(); !ready) {
            log()->error("sane_init failed: {}", ready.error());
            while (auto command = receiver.recv(stop)) {
                std::visit(
                    [](auto& c) {
                        c.reply.set_value(
                            make_unexpected(std::string("SANE initialization failed")));
                    },
                    *command);
            }
            return;
        }
        log()->info("SANE scanner thread started");
        while (auto command = receiver.recv(stop)) {
            // The visit picks the serve() overload for the command's type; the stop token goes
            // along so that a scan can be cancelled midway.
            std::visit([&](auto& c) { serve(c, stop); }, *command);
        }
        if (receiver.is_closed()) log()->info("SANE scanner thread: channel disconnected, exiting");
        backend_->shutdown();
        log()->info("SANE scanner thread exited");
    }

  private:
    void serve(ListDevicesCommand& command, std::stop_token) {
        command.reply.set_value(
            answer_thrown([&]() -> Result<std::vector<ScannerDevice>, std::string> {
                std::vector<ScannerDevice> devices;
                for (const auto& device : backend_->list_devices())
                    devices.push_back({device.id, device.name});
                log()->info("Found {} scanner device(s)", devices.size());
                return devices;
            }));
    }

    void serve(ScanCommand& command, std::stop_token thread_stop) {
        command.reply.set_value(answer_thrown([&] { return scan(command, thread_stop); }));
    }

    // What a request throws (a device library, memory running out) becomes its answer: the
    // thread goes on serving, and the process does not end.
    template <class Serve>
    static auto answer_thrown(Serve serve) -> decltype(serve()) {
        // bad_alloc derives from std::exception, so it must be caught first to get its own answer.
        // The declared return type is needed because the branches return a result and a bare
        // error.
        try {
            return serve();
        } catch (const std::bad_alloc&) {
            log()->error("Scanner request ran out of memory");
            return make_unexpected(std::string("Scan failed: not enough memory"));
        } catch (const std::exception& e) {
            log()->error("Scanner request failed: {}", e.what());
            return make_unexpected(fmt::format("Scan failed: {}", e.what()));
        }
    }

    ScanResultText scan(const ScanCommand& command, std::stop_token thread_stop) {
        const ScanSettings& settings = command.settings;
        // Refused before the device is opened: ScanAssembly requires a resolution other than 0.
        if (settings.dpi == 0) return make_unexpected(std::string("Invalid scan resolution: 0"));
        auto session = backend_->open(command.device_id);
        if (!session) {
            return make_unexpected(fmt::format("Failed to connect to scanner '{}': {}",
                                               command.device_id, session.error()));
        }
        (*session)->apply_settings(platform::DeviceScanSettings{
            settings.dpi, scan_intent(settings.color_mode), paper_area(settings.paper_size)});

        // A watchdog cancels a transfer that outlives the time limit; quitting cancels it too.
        // Each page goes into the document as it arrives and is released there.
        std::stop_source cancel;
        // If the thread was already asked to stop, this callback runs during its construction, and
        // the transfer starts out cancelled. It is declared after the source it uses, so it is
        // destroyed before it.
        std::stop_callback on_quit(thread_stop, [&] { cancel.request_stop(); });
        std::atomic<bool> timed_out{false};
        ScanAssembly assembly(settings.dpi, options_.limits);
        std::optional<std::string> refused;
        // The sink can only say whether to go on, so the reason for a refusal is kept in `refused`
        // for use after the transfer.
        const platform::PageSink take_page = [&](std::string page) {
            auto added = assembly.add(std::move(page));
            if (!added) {
                refused = std::move(added.error());
                return false;
            }
            if (options_.on_page) options_.on_page(assembly.progress());
            return true;
        };
        // The lambda bounds the watchdog's life: when acquire() returns or throws, the jthread's
        // destructor requests a stop and joins, so a quick scan does not wait out the limit and
        // nothing writes timed_out afterwards.
        auto pages = [&] {
            std::jthread watchdog([&](std::stop_token done) {
                if (sleep_for(done, options_.scan_time_limit)) {
                    // Set before the cancel, so that whoever sees a transfer cancelled by the
                    // watchdog also finds the flag that explains it.
                    timed_out = true;
                    cancel.request_stop();
                }
            });
            return (*session)->acquire(cancel.get_token(), take_page);
        }();
        // Lets the session go before the document is finished and written, which no longer need
        // the device.
        session->reset();
        // Looked at before the transfer's own result, so the assembly's message, such as a page
        // limit passed, wins over whatever acquire() reports after being told to end.
        if (refused) return make_unexpected(std::move(*refused));
        if (!pages) {
            if (pages.error().kind == platform::AcquireFailure::Cancelled) {
                if (timed_out) {
                    return make_unexpected(fmt::format(
                        "Scan timed out after {} s",
                        std::chrono::duration<double>(options_.scan_time_limit).count()));
                }
                return make_unexpected(std::string("Scan cancelled"));
            }
            return make_unexpected(fmt::format("Scan failed: {}", pages.error().reason));
        }
        if (*pages == 0) return make_unexpected(std::string("No image data received from scanner"));
        log()->info("Received {} bytes of image data from scanner", assembly.received_bytes());
        // Read before finish(), which leaves the assembly spent.
        const std::size_t page_count = assembly.progress().pages;
        auto pdf = assembly.finish();
        if (!pdf) return make_unexpected(std::move(pdf.error()));

        std::error_code ec;
        // A folder that already exists is not an error here.
        fs::create_directories(command.output_dir, ec);
        if (ec)
            return make_unexpected(
                fmt::format("Failed to create scans directory: {}", ec.message()));
        auto path = write_new_file(command.output_dir, scan_file_stem(*clock_), *pdf);
        if (!path) return make_unexpected(fmt::format("Failed to write PDF: {}", path.error()));
        log()->info("Scan saved to: {} ({} bytes)", path->string(), pdf->size());
        return ScannedDocument{path->string(), path->filename().string(), pdf->size(),
                               static_cast<std::uint32_t>(page_count)};
    }

    std::shared_ptr<platform::ScannerBackend> backend_;
    const ScannerOptions options_;
    std::shared_ptr<const Clock> clock_;
};

// Owns the thread. Ending it cancels a scan in progress and waits a bounded time for the thread;
// a device that does not let go is left to the thread, which holds everything it uses.
class ScannerThread {
  public:
    ScannerThread(std::shared_ptr<platform::ScannerBackend> backend, ScannerOptions options)
        : worker_(std::make_shared<ScannerWorker>(std::move(backend), options)),
          join_limit_(options.join_limit),
          program_stop_(options.stop) {}
    ~ScannerThread() {
        // Destroying the callback waits for a run of it on another thread to end, so nothing can
        // touch thread_ while it is joined or detached below.
        on_program_stop_.reset();
        // Not joinable when start() threw: there is no thread to wait for.
        if (!thread_.joinable()) return;
        thread_.request_stop();
        // A thread cannot be joined with a time limit, so finished_, fulfilled as the thread's
        // last step, stands in for it. Detaching is needed otherwise, since the jthread's own
        // destructor would join without limit.
        if (finished_.wait_for(join_limit_) == std::future_status::ready) {
            thread_.join();
        } else {
            log()->warn("Scanner thread did not end in time; leaving it");
            thread_.detach();
        }
    }

    void start(Receiver<ScannerCommand> receiver) {
        std::promise<void> finished;
        finished_ = finished.get_future();
        // The thread gets its own share of the worker and owns the receiver and the promise, so it
        // uses nothing of this object and can outlive it.
        thread_ = std::jthread([worker = worker_, receiver = std::move(receiver),
                                finished = std::move(finished)](std::stop_token stop) mutable {
            pthread_setname_np(pthread_self(), "scanner-thread");
            worker->run(receiver, stop);
            finished.set_value();
        });
        // Registered only after thread_ is set: if the program's stop was already requested, the
        // callback runs right here and must reach the new thread.
        on_program_stop_.emplace(program_stop_, [this] { thread_.request_stop(); });
    }

  private:
    std::shared_ptr<ScannerWorker> worker_;
    const std::chrono::milliseconds join_limit_;
    std::future<void> finished_;
    std::jthread thread_;
    std::stop_token program_stop_;
    // Declared last: it goes first, before the thread it stops.
    std::optional<std::stop_callback<std::function<void()>>> on_program_stop_;
};

Result<ScannerService, std::string> start_scanner_service(
    std::shared_ptr<platform::ScannerBackend> backend, ScannerOptions options) {
    auto [sender, receiver] = make_channel<ScannerCommand>();
    auto thread = std::make_shared<ScannerThread>(std::move(backend), options);
    try {
        thread->start(std::move(receiver));
    } catch (const std::system_error& e) {
        return make_unexpected(fmt::format("Failed to spawn scanner thread: {}", e.what()));
    }
    ScannerService service;
    service.thread_ = std::move(thread);
    service.sender_ = std::move(sender);
    // With the defaults, 10 min + 1 min = 660 s. The time a request spends queued behind others
    // counts towards it, since ask() starts waiting as soon as it has sent.
    service.reply_limit_ = options.scan_time_limit + options.reply_margin;
    return service;
}

namespace {

template <class T, class Command>
Result<T, std::string> ask(const Sender<ScannerCommand>& sender, Command command,
                           std::chrono::milliseconds limit) {
    // The future must be taken before the command, and its promise with it, is moved into the
    // channel.
    auto answer = command.reply.get_future();
    Sender<ScannerCommand> copy = sender;
    if (!copy.send(std::move(command)))
        return make_unexpected(std::string("Scanner thread disconnected"));
    // Giving up here does not withdraw the request; the thread may still serve it, and its late
    // answer is then discarded.
    if (answer.wait_for(limit) != std::future_status::ready) {
        return make_unexpected(fmt::format("Scanner did not respond within {} s",
                                           std::chrono::duration<double>(limit).count()));
    }
    try {
        // get() throws future_error when the command was destroyed unanswered, for example still
        // queued when the thread ended.
        return answer.get();
    } catch (const std::future_error&) {
        return make_unexpected(std::string("Scanner thread dropped reply channel"));
    }
}

}  // namespace

Result<std::vector<ScannerDevice>, std::string> ScannerService::list_devices() const {
    return ask<std::vector<ScannerDevice>>(sender_, ListDevicesCommand{}, reply_limit_);
}

Result<ScannedDocument, std::string> ScannerService::scan_document(
    const std::string& device_id, const ScanSettings& settings, const fs::path& output_dir) const {
    return ask<ScannedDocument>(sender_, ScanCommand{device_id, settings, output_dir, {}},
                                reply_limit_);
}

}  // namespace quorvy::capture
