#pragma once
// The handlers around the main window: window events (closing hides, focus may start a sync),
// the deep-link listener and the second-start callback. Both of the latter carry a browser
// sign-in result to the page (event auth_callback) and to AppState for check_pending_auth.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/desktop.h"

namespace quorvy {

class ShellHandlers {
  public:
    // `pending_file` is where a second start's sign-in result is written again; the handlers
    // keep results in a store of their own over it, which the set-up hands to AppState.
    ShellHandlers(std::shared_ptr<AppStateCell> cell, std::filesystem::path pending_file);

    const std::shared_ptr<PendingAuthStore>& pending_auth() const { return pending_auth_; }

    // The desktop becomes known in the set-up; until then nothing is shown or emitted.
    void attach_desktop(Desktop* desktop) { desktop_.store(desktop); }
    Desktop* desktop() const { return desktop_.load(); }

    void on_window_event(WindowEvent& event);
    // Payload of "deep-link://new-url": a JSON array of link texts.
    void on_deep_link_urls(const std::string& payload);
    void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);

    // Asks the sync engine for one run when the scheduler is running; returns at once (no thread
    // waits for the run).
    void focus_sync();

  private:
    void emit_auth_callback(const PendingAuthCallback& callback);

    std::shared_ptr<AppStateCell> cell_;
    std::shared_ptr<PendingAuthStore> pending_auth_;
    std::atomic<Desktop*> desktop_{nullptr};
};

}  // namespace quorvy
