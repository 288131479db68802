#include "lib/window_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/deep_link.h"
#include "sync/sync_control.h"
#include "utils/logger.h"

namespace quorvy {
namespace {

const auto& log() {
    static const auto logger = get_logger("quorvy_desktop_lib::lib");
    return logger;
}

// ["prog", "quorvy://auth/callback"]: the list form with every item cut before its "?".
std::string redacted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        // An argument may be any bytes; "replace" keeps a stray one from throwing.
        out += nlohmann::json(redact_deep_link(items[i]))
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return out + "]";
}

}  // namespace

ShellHandlers::ShellHandlers(std::shared_ptr<AppStateCell> cell, std::filesystem::path pending_file)
    : cell_(std::move(cell)), pending_file_(std::move(pending_file)) {}

void ShellHandlers::on_window_event(WindowEvent& event) {
    Desktop* desktop = desktop_.load();
    switch (event.kind) {
        case WindowEventKind::CloseRequested:
            if (desktop && desktop->main_window()) desktop->main_window()->hide();
            event.prevent_close = true;
            break;
        case WindowEventKind::Focused:
            // Only asks for a run, so the GUI thread never waits for one.
            focus_sync();
            break;
        case WindowEventKind::Unfocused:
            break;
    }
}

void ShellHandlers::focus_sync() {
    const auto state = cell_->try_get();
    if (!state || !state->sync || !state->sync->is_scheduler_running()) return;
    log()->info("Manual sync triggered");
    if (auto run = state->sync->request_sync(); !run) {
        log()->warn("Focus-triggered sync failed: {}", run.error());
    }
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
    // Every link is cut before its query, so the log never holds a sign-in value.
    log()->info("Deep link event received: {}",
                is_text_array ? redacted_list(links) : redact_deep_link(payload));
    if (!is_text_array) return;

    for (const auto& link : links) {
        const auto callback = parse_sign_in_link(link);
        if (!callback) continue;
        log()->info("Deep link handler: auth callback received");
        if (const auto state = cell_->try_get()) {
            state->store_pending_auth(*callback);
            log()->info("Deep link handler: stored pending auth for polling");
        }
        emit_auth_callback(*callback);
        if (Desktop* desktop = desktop_.load(); desktop && desktop->main_window()) {
            desktop->main_window()->set_focus();
        }
    }
}

void ShellHandlers::on_second_instance(const std::vector<std::string>& args, const std::string&) {
    log()->info("Single instance callback, args: {}", redacted_list(args));
    for (const auto& arg : args) {
        if (arg.size() < kDeepLinkPrefix.size() || arg.rfind(kDeepLinkPrefix, 0) != 0) continue;
        log()->info("Deep link URL from single-instance: {}", redact_deep_link(arg));
        const auto callback = parse_auth_callback(arg);
        if (!callback) continue;
        log()->info("Auth callback from deep link received");
        if (const auto state = cell_->try_get()) {
            state->store_pending_auth(*callback);
            log()->info("Single-instance: stored pending auth in Mutex");
        }
        if (auto written = write_pending_auth(pending_file_, *callback); written) {
            log()->info("Single-instance: wrote pending auth to {}", pending_file_.string());
        } else {
            log()->error("Failed to write pending_auth file: {}", written.error());
        }
        emit_auth_callback(*callback);
    }
    if (Desktop* desktop = desktop_.load(); desktop && desktop->main_window()) {
        desktop->main_window()->show();
        desktop->main_window()->set_focus();
    }
}

}  // namespace quorvy
