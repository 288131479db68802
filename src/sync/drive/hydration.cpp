// The four provider callbacks: hydration of a placeholder from the download endpoint, and the
// guard of the protected folders.
#include <cstddef>
#include <span>
#include <thread>

#include "database/connection.h"
#include "services/api_endpoints.h"
#include "services/transfer_client.h"
#include "sync/drive/cloud_filter.h"
#include "sync/drive_keys.h"
#include "utils/clock.h"
#include "utils/logger.h"
#include "utils/stop_sleep.h"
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
            } while (sleep_for(stop, settings_.keep_alive_period));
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

// Streams the download into transfers of whole chunks as the bytes arrive, so memory stays flat
// whatever the file's size. A length that differs from the placeholder's size fails the fetch;
// the backend then drops what was already written, and the file stays dehydrated.
Result<std::uint64_t, std::string> CloudFilter::hydrate(const cf::CallbackInfo& info,
                                                        const std::string& file_id,
                                                        std::atomic<std::int64_t>& transferred) {
    std::shared_ptr<ApiClient> client;
    {
        std::lock_guard lock(context_mutex_);
        client = context_->api_client;
    }
    CallOptions call;
    call.stop = settings_.stop;
    auto address = api::get_download_url<UrlData>(*client, file_id, call);
    if (!address) return make_unexpected("get download url: " + address.error().to_string());

    TransferSettings transfer_settings;
    transfer_settings.connect_timeout = settings_.download_connect_timeout;
    transfer_settings.read_timeout = settings_.download_read_timeout;
    const TransferClient transfers(transfer_settings);

    const std::int64_t expected = info.file_size;
    const std::size_t chunk = std::max<std::size_t>(settings_.transfer_chunk, 1);
    std::string buffer;
    buffer.reserve(chunk);
    std::int64_t offset = 0;  // of the buffer's first byte
    std::uint64_t received = 0;
    std::optional<std::string> transfer_failure;
    const auto flush = [&]() -> bool {
        if (buffer.empty()) return true;
        const auto length = static_cast<std::int64_t>(buffer.size());
        auto sent = backend_->execute_transfer_data(info.connection_key, info.transfer_key,
                                                    as_bytes(buffer), offset, length,
                                                    cf::CompletionStatus::Success);
        if (!sent) {
            transfer_failure = "CfExecute: " + sent.error().message();
            return false;
        }
        offset += length;
        transferred.store(offset);
        buffer.clear();
        return true;
    };
    TransferControl control;
    control.stop = settings_.stop;
    auto downloaded = transfers.download_to(
        address->url,
        [&](std::string_view piece) {
            received += piece.size();
            // Past the placeholder's size nothing more is transferred; the rest is only counted.
            if (expected >= 0 && received > static_cast<std::uint64_t>(expected)) return true;
            while (!piece.empty()) {
                const auto take = std::min(piece.size(), chunk - buffer.size());
                buffer.append(piece.substr(0, take));
                piece.remove_prefix(take);
                if (buffer.size() == chunk && !flush()) return false;
            }
            return true;
        },
        control);
    if (transfer_failure) return make_unexpected(*transfer_failure);
    if (!downloaded) {
        const auto& e = downloaded.error();
        if (e.kind == TransferFailure::Status) {
            return make_unexpected("download returned status " + e.text());
        }
        if (e.kind == TransferFailure::ReadBody)
            return make_unexpected("read download body: " + e.text());
        return make_unexpected("download request: " + e.text());
    }
    if (expected >= 0 && received != static_cast<std::uint64_t>(expected)) {
        return make_unexpected(fmt::format(
            "downloaded {} bytes but placeholder size is {}; refusing partial hydration", received,
            expected));
    }
    if (received == 0) {
        auto sent = backend_->execute_transfer_data(info.connection_key, info.transfer_key, {}, 0,
                                                    0, cf::CompletionStatus::Success);
        if (!sent) return make_unexpected("CfExecute: " + sent.error().message());
        return received;
    }
    if (!flush()) return make_unexpected(*transfer_failure);
    return received;
}

void CloudFilter::on_cancel_fetch_data(const cf::CallbackInfo&, const cf::FetchDataParams&) {
    log()->debug("cloud_filter: CANCEL_FETCH_DATA");
}

void CloudFilter::guard(const cf::CallbackInfo& info, bool is_directory, bool is_delete) {
    auto status = cf::CompletionStatus::Success;
    if (is_directory) {
        const auto rel = callback_relative_path(info.full_path);
        if (rel && is_protected_user_folder(*rel) && !suppression_.is_path_suppressed(*rel)) {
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
