// The four provider callbacks: hydration of a placeholder from the download endpoint, and the
// guard of the protected folders.
#include <algorithm>
#include <cstddef>
#include <span>
#include <thread>

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "services/transfer_client.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive_keys.h"
#include "utils/channel.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/time_format.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

namespace cf = cloud_files;

constexpr auto log = target_logger<"quorvy_desktop_lib::sync::cloud_filter">;

std::span<const std::byte> as_bytes(const std::string& buffer) {
    return {reinterpret_cast<const std::byte*>(buffer.data()), buffer.size()};
}

}  // namespace

bool is_protected_user_folder(std::string_view relative_key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= relative_key.size()) {
        const auto end = std::min(relative_key.find('\\', start), relative_key.size());
        if (end > start) parts.push_back(relative_key.substr(start, end - start));
        start = end + 1;
    }
    return (parts.size() == 1 || parts.size() == 2) &&
           (parts[0] == "contacts" || parts[0] == "companies");
}

std::optional<std::string> CloudFilter::callback_relative_path(
    const std::filesystem::path& full) const {
    const auto text = drive_path_key(full.string());
    const auto key = registered_root_key();
    if (key.empty() || text.compare(0, key.size(), key) != 0) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(key.size());
    // "…\drive2" does not lie below "…\drive".
    if (!rest.empty() && rest.front() != '\\') return std::nullopt;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::vector<std::string> CloudFilter::take_vetoed_folder_deletes() {
    std::lock_guard lock(vetoed_mutex_);
    return std::exchange(vetoed_folder_deletes_, {});
}

void CloudFilter::on_fetch_data(const cf::CallbackInfo& info, const cf::FetchDataParams& params) {
    log()->debug("cloud_filter: FETCH_DATA callback (offset={}, len={}, size={})",
                 params.required_offset, params.required_length, info.file_size);
    const auto fail_transfer = [&] {
        const auto length = std::max<std::int64_t>(params.required_length, 0);
        backend_->execute_transfer_data(info.connection_key, info.transfer_key, {},
                                        params.required_offset, length,
                                        cf::CompletionStatus::Unsuccessful);
    };
    const std::string identity = lossy_utf8(info.identity);
    if (identity.empty()) {
        fail_transfer();
        return;
    }
    std::optional<CloudFilterContext> context;
    {
        std::lock_guard lock(context_mutex_);
        // A context without its client or database cannot serve a fetch either.
        if (context_ && context_->api_client && context_->db) context = context_;
    }
    std::optional<std::string> suppressed;
    if (context) {
        if (auto row = context->db->get_sync_state(identity); row && *row && (*row)->local_path) {
            suppressed = *(*row)->local_path;
            suppression_.suppress_path(*suppressed);
        }
    }
    std::optional<std::string> failure;
    if (!context) {
        failure = "cloud filter context missing";
    } else {
        std::atomic<std::int64_t> transferred{0};
        // Keeps the request alive while the download runs; stops at once with the download.
        std::jthread keep_alive([&](std::stop_token stop) {
            const auto total = std::max<std::int64_t>(info.file_size, 0);
            do {
                backend_->report_progress(info.connection_key, info.transfer_key, total,
                                          transferred.load());
            } while (settings_.clock->sleep_for(stop, settings_.keep_alive_period));
        });
        auto hydrated = hydrate(info, identity, transferred);
        keep_alive.request_stop();
        if (!hydrated) failure = hydrated.error();
    }
    if (!failure) {
        const std::string hydrated_at = format_rfc3339_utc(wall_now());
        const auto mark_hydrated = [&](SyncState& row) {
            row.is_downloaded = true;
            row.sync_status = "synced";
            row.local_updated_at = hydrated_at;
        };
        if (auto updated = context->db->update_sync_state(identity, mark_hydrated); !updated) {
            log()->warn("cloud_filter: could not record the hydration of {}: {}", identity,
                        updated.error().to_string());
        }
        log()->debug("cloud_filter: hydrated {}", identity);
    } else {
        log()->error("cloud_filter: failed to hydrate {}: {}", identity, *failure);
        fail_transfer();
    }
    if (suppressed) suppression_.release_path(*suppressed);
}

namespace {

// The download's bytes on their way into the placeholder, in whole chunks. A chunk goes out as
// soon as it has arrived (a reader of the file waits for no more than that), written by a thread
// of its own so that the download goes on receiving meanwhile: writing a file into the page
// cache costs about as much as receiving it. At most a few chunks are in memory, whatever the
// file's size; transfers stay in order and stop at the first that fails.
class TransferStream {
  public:
    TransferStream(cf::CloudFiles& backend, const cf::CallbackInfo& info, std::size_t chunk,
                   std::atomic<std::int64_t>& transferred)
        : backend_(backend),
          info_(info),
          chunk_(std::max<std::size_t>(chunk, 1)),
          transferred_(transferred) {
        auto [chunks, pending] = make_bounded_channel<std::string>(kChunksInFlight);
        chunks_ = std::move(chunks);
        writer_ = std::jthread([this, pending = std::move(pending)]() mutable {
            while (auto piece = pending.recv()) {
                // After a failure the rest is only drained, so that take() never waits on it.
                if (failed_.load() || abandoned_.load()) continue;
                if (!send(as_bytes(*piece), static_cast<std::int64_t>(piece->size()))) {
                    failed_.store(true);
                }
            }
        });
        buffer_.reserve(chunk_);
    }

    ~TransferStream() {
        abandoned_.store(true);
        settle();
    }

    // Takes a piece of the download; false once a transfer failed (the download then stops).
    bool take(std::string_view piece) {
        if (failed_.load()) return false;
        received_ += piece.size();
        // Past the placeholder's size nothing more is transferred; the rest is only counted.
        const auto expected = info_.file_size;
        if (expected >= 0 && received_ > static_cast<std::uint64_t>(expected)) return true;
        while (!piece.empty()) {
            const auto take = std::min(piece.size(), chunk_ - buffer_.size());
            buffer_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (buffer_.size() == chunk_) {
                if (!chunks_.send(std::move(buffer_))) return false;
                buffer_ = std::string();
                buffer_.reserve(chunk_);
            }
        }
        return true;
    }

    // Waits until every whole chunk taken so far is written; false when a transfer failed.
    bool settle() {
        chunks_ = Sender<std::string>();  // closes the channel: the writer ends once drained
        if (writer_.joinable()) writer_.join();
        return !failed_.load();
    }

    // After settle(): sends what is left, on the caller's thread; an empty file gets its one
    // empty transfer.
    bool finish() {
        if (received_ == 0) return send({}, 0);
        if (buffer_.empty()) return true;
        return send(as_bytes(buffer_), static_cast<std::int64_t>(buffer_.size()));
    }

    std::uint64_t received() const { return received_; }
    // The failed transfer's text; read only after settle().
    const std::optional<std::string>& failure() const { return failure_; }

  private:
    static constexpr std::size_t kChunksInFlight = 4;

    bool send(std::span<const std::byte> data, std::int64_t length) {
        auto sent = backend_.execute_transfer_data(info_.connection_key, info_.transfer_key, data,
                                                   offset_, length, cf::CompletionStatus::Success);
        if (!sent) {
            failure_ = "CfExecute: " + sent.error().message();
            return false;
        }
        offset_ += length;
        transferred_.store(offset_);
        return true;
    }

    cf::CloudFiles& backend_;
    const cf::CallbackInfo& info_;
    const std::size_t chunk_;
    std::atomic<std::int64_t>& transferred_;
    std::string buffer_;          // the chunk being filled
    std::uint64_t received_ = 0;  // by the download's thread
    std::int64_t offset_ = 0;     // of the next transfer; by the writer, then by finish()
    std::optional<std::string> failure_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> abandoned_{false};
    Sender<std::string> chunks_;
    std::jthread writer_;
};

std::string download_failure_text(const TransferError& e) {
    if (e.kind == TransferFailure::Status) return "download returned status " + e.text();
    if (e.kind == TransferFailure::ReadBody) return "read download body: " + e.text();
    return "download request: " + e.text();
}

}  // namespace

Result<std::string, std::string> CloudFilter::download_address(const std::string& file_id) {
    std::shared_ptr<ApiClient> client;
    {
        std::lock_guard lock(context_mutex_);
        client = context_->api_client;
    }
    CallOptions call;
    call.stop = settings_.stop;
    auto address = api::get_download_url<UrlData>(*client, file_id, call);
    if (!address) return make_unexpected("get download url: " + address.error().to_string());
    return address->url;
}

// The download streamed into the placeholder as its bytes arrive. A length that differs from
// the placeholder's size fails the fetch; the backend then drops what was already written, and
// the file stays dehydrated.
Result<std::uint64_t, std::string> CloudFilter::hydrate(const cf::CallbackInfo& info,
                                                        const std::string& file_id,
                                                        std::atomic<std::int64_t>& transferred) {
    const auto url = download_address(file_id);
    if (!url) return make_unexpected(url.error());

    TransferSettings transfer_settings;
    transfer_settings.connect_timeout = settings_.download_connect_timeout;
    transfer_settings.read_timeout = settings_.download_read_timeout;
    const TransferClient transfers(transfer_settings);
    TransferStream stream(*backend_, info, settings_.transfer_chunk, transferred);
    TransferControl control;
    control.stop = settings_.stop;
    auto downloaded = transfers.download_to(
        *url, [&](std::string_view piece) { return stream.take(piece); }, control);
    if (!stream.settle()) return make_unexpected(*stream.failure());
    if (!downloaded) return make_unexpected(download_failure_text(downloaded.error()));

    const auto expected = info.file_size;
    if (expected >= 0 && stream.received() != static_cast<std::uint64_t>(expected)) {
        return make_unexpected(fmt::format(
            "downloaded {} bytes but placeholder size is {}; refusing partial hydration",
            stream.received(), expected));
    }
    if (!stream.finish()) return make_unexpected(*stream.failure());
    return stream.received();
}

void CloudFilter::on_cancel_fetch_data(const cf::CallbackInfo&, const cf::FetchDataParams&) {
    log()->debug("cloud_filter: CANCEL_FETCH_DATA");
}

namespace {

// The item's drive-relative path in its own spelling ("\" separators): the last components of
// its full path, as many as the key has.
std::string spelled_relative_path(const std::filesystem::path& full, std::string_view key) {
    const auto count = static_cast<std::size_t>(std::count(key.begin(), key.end(), '\\')) + 1;
    std::vector<std::string> names;
    for (const auto& part : full) {
        const auto name = part.string();
        if (!name.empty() && name != "/") names.push_back(name);
    }
    if (names.size() < count) return std::string(key);
    std::string out;
    for (auto it = names.end() - static_cast<std::ptrdiff_t>(count); it != names.end(); ++it) {
        if (!out.empty()) out += '\\';
        out += *it;
    }
    return out;
}

}  // namespace

bool CloudFilter::is_guarded_folder(const cf::CallbackInfo& info, const std::string& key) {
    if (!is_protected_user_folder(key)) return false;
    // The program's own changes go through.
    if (suppression_.is_path_suppressed(key)) return false;
    // What the program made: a placeholder, a root container by its name, or a folder that a
    // category row names exactly. A folder someone else made there is theirs to change.
    if (!info.identity.empty()) return true;
    const auto spelled = spelled_relative_path(info.full_path, key);
    if (spelled == "Contacts" || spelled == "Companies") return true;
    std::shared_ptr<Database> db;
    {
        std::lock_guard lock(context_mutex_);
        if (context_) db = context_->db;
    }
    if (!db) return false;
    auto row = db->find_sync_state_by_exact_path(spelled);
    if (!row) {
        // Unknown is kept: a refusal is undone by a restore, a deletion is not.
        log()->warn("cloud_filter: could not look up {}: {}", spelled, row.error().to_string());
        return true;
    }
    return *row && (*row)->type == "category";
}

void CloudFilter::guard(const cf::CallbackInfo& info, bool is_directory, bool is_delete) {
    auto status = cf::CompletionStatus::Success;
    if (is_directory) {
        const auto rel = callback_relative_path(info.full_path);
        if (rel && is_guarded_folder(info, *rel)) {
            if (is_delete) {
                log()->info("cloud_filter: blocked user folder delete: {}", *rel);
                std::lock_guard lock(vetoed_mutex_);
                if (std::find(vetoed_folder_deletes_.begin(), vetoed_folder_deletes_.end(), *rel) ==
                    vetoed_folder_deletes_.end()) {
                    vetoed_folder_deletes_.push_back(*rel);
                }
            } else {
                log()->info("cloud_filter: blocked user folder rename/move");
            }
            status = cf::CompletionStatus::AccessDenied;
        }
    }
    if (is_delete) {
        if (auto acked =
                backend_->execute_ack_delete(info.connection_key, info.transfer_key, status);
            !acked) {
            log()->debug("cloud_filter: ACK_DELETE CfExecute failed: {}", acked.error().message());
        }
    } else if (auto acked =
                   backend_->execute_ack_rename(info.connection_key, info.transfer_key, status);
               !acked) {
        log()->debug("cloud_filter: ACK_RENAME CfExecute failed: {}", acked.error().message());
    }
}

void CloudFilter::on_notify_delete(const cf::CallbackInfo& info,
                                   const cf::NotifyDeleteParams& params) {
    guard(info, params.is_directory, true);
}

void CloudFilter::on_notify_rename(const cf::CallbackInfo& info,
                                   const cf::NotifyRenameParams& params) {
    guard(info, params.is_directory, false);
}

}  // namespace quorvy
