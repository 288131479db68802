#include "lib/window_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/deep_link.h"
#include "sync/engine/sync_control.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

constexpr auto log = target_logger<"quorvy_desktop_lib::lib">;

// ["prog", "quorvy://auth/callback"]: the list form with every item cut before its "?". Long
// lists and items are cut short, and bytes that are not UTF-8 shown as U+FFFD.
std::string redacted_list(const std::vector<std::string>& items) {
    constexpr std::size_t kItems = 32;
    constexpr std::size_t kItemBytes = 256;
    std::string out = "[";
    for (size_t i = 0; i < items.size() && i < kItems; ++i) {
        if (i) out += ", ";
        std::string item = redact_deep_link(items[i]);
        if (item.size() > kItemBytes) item = item.substr(0, kItemBytes) + "...";
        out += nlohmann::json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (items.size() > kItems) out += fmt::format(", ... {} more", items.size() - kItems);
    return out + "]";
}

}  // namespace

ShellHandlers::ShellHandlers(std::shared_ptr<AppStateCell> cell, std::filesystem::path pending_file)
    : cell_(std::move(cell)),
      pending_auth_(std::make_shared<PendingAuthStore>(std::move(pending_file))) {}

void ShellHandlers::on_window_event(WindowEvent& event) {
    Desktop* desktop = desktop_.load();
    switch (event.kind) {
        case WindowEventKind::CloseRequested:
            if (desktop && desktop->main_window()) desktop->main_window()->hide();
            event.prevent_close = true;
            break;
        case WindowEventKind::Focused:
            focus_sync();
            break;
        case WindowEventKind::Unfocused:
            break;
    }
}

void ShellHandlers::focus_sync() {
    const auto state = cell_->try_get();
    if (!state || !state->sync || !state->runtime || !state->sync->is_scheduler_running()) return;
    // One run per focus gain, waited for on the blocking pool: the GUI thread never waits, and a
    // run still in progress turns the second one away ("Already syncing").
    const bool started = state->runtime->blocking().spawn([sync = state->sync] {
        if (auto run = sync->manual_sync(); !run) {
            log()->warn("Focus-triggered sync failed: {}", run.error());
        }
    });
    if (!started) log()->debug("Focus-triggered sync not started: the program is stopping");
}

void ShellHandlers::emit_auth_callback(const PendingAuthCallback& callback) {
    Desktop* desktop = desktop_.load();
    if (!desktop || !desktop->main_window()) return;
    // Keys sort as "code", "state": the order the page expects.
    desktop->events().emit("auth_callback",
                           nlohmann::json{{"code", callback.code}, {"state", callback.state}});
}

void ShellHandlers::on_deep_link_urls(const std::string& payload) {
    std::vector<std::string> links;
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    bool is_text_array = parsed.is_array();
    if (is_text_array) {
        for (const auto& item : parsed) {
            if (!item.is_string()) {
                is_text_array = false;
                break;
            }
            links.push_back(item.get<std::string>());
        }
    }
    if (links.size() > kMaxDeepLinks) {
        log()->warn("Ignored {} deep links beyond the first {}", links.size() - kMaxDeepLinks,
                    kMaxDeepLinks);
        links.resize(kMaxDeepLinks);
    }
    // Every link is cut before its query, so the log never holds a sign-in value.
    log()->info("Deep link event received: {}",
                is_text_array ? redacted_list(links) : redact_deep_link(payload).substr(0, 256));
    if (!is_text_array) return;

    for (const auto& link : links) {
        const auto callback = parse_sign_in_link(link);
        if (!callback) continue;
        log()->info("Deep link handler: auth callback received");
        const auto stored = pending_auth_->store(*callback, false);
        if (stored.refused) {
            log()->info("Deep link handler: the code was already used; ignored");
            continue;
        }
        log()->info("Deep link handler: stored pending auth for polling");
        if (!stored.duplicate) emit_auth_callback(*callback);
        if (Desktop* desktop = desktop_.load(); desktop && desktop->main_window()) {
            desktop->main_window()->set_focus();
        }
    }
}

void ShellHandlers::on_second_instance(const std::vector<std::string>& args, const std::string&) {
    log()->info("Single instance callback, args: {}", redacted_list(args));
    for (const auto& callback : sign_in_links_in_arguments(args, LinkArguments::second_start)) {
        log()->info("Auth callback from deep link received");
        // Memory and file in one step, so that a poll cannot take the one and leave the other.
        const auto stored = pending_auth_->store(callback, true);
        if (stored.refused) {
            log()->info("Single-instance: the code was already used; ignored");
            continue;
        }
        log()->info("Single-instance: stored pending auth in Mutex");
        if (stored.written) {
            log()->info("Single-instance: wrote pending auth to {}",
                        pending_auth_->file().string());
        } else if (stored.write_error) {
            log()->error("Failed to write pending_auth file: {}", *stored.write_error);
        }
        if (!stored.duplicate) emit_auth_callback(callback);
    }
    if (Desktop* desktop = desktop_.load(); desktop && desktop->main_window()) {
        desktop->main_window()->show();
        desktop->main_window()->set_focus();
    }
}

}  // namespace quorvy
