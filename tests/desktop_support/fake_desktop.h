/*
 * Stands in for the desktop layer with objects that note calls instead of acting on a real
 * desktop. FakeDesktop owns one fake per interface and hands it to the core through the Desktop
 * accessors, while the test reaches the same object through the public member. Where a fake can
 * fail, an optional string holds the error: while it is set the matching call returns it, and
 * resetting it lets calls succeed again. Dialog callbacks are answered inside the call itself,
 * whereas tray handlers and the deep-link listener are kept for the test to fire later.
 */
#pragma once
// Recording fakes of the desktop interfaces (lib/desktop.h) for tests of the core: every call is
// recorded, answers and failures are set per test. Thread-safe where the interface is.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/desktop.h"

namespace quorvy::testing {

class FakeEventSink : public EventSink {
  public:
    void emit(std::string_view event, nlohmann::json payload) override {
        std::lock_guard lock(mutex_);
        // The name arrives as a view that may not outlive the call, so it is copied into a string
        // of its own.
        events_.emplace_back(std::string(event), std::move(payload));
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        // Returns a copy made under the lock, so a test can walk through it while other threads go
        // on emitting.
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

class FakeMainWindow : public MainWindow {
  public:
    void show() override {
        // Logged before the flag changes: a thread that sees the window become visible through
        // this call will also find "show" in calls().
        record("show");
        visible_ = true;
    }
    void hide() override {
        record("hide");
        visible_ = false;
    }
    void set_focus() override { record("set_focus"); }
    void unminimize() override { record("unminimize"); }
    bool is_visible() const override { return visible_; }

    // Sets the state a test starts from without adding an entry to calls().
    void set_visible(bool visible) { visible_ = visible; }
    // "show", "hide", "set_focus", "unminimize" in call order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(call);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    // Kept outside the mutex as an atomic, so is_visible() needs no lock. The window starts out
    // visible.
    std::atomic<bool> visible_{true};
};

class FakeTray : public Tray {
  public:
    Result<void, std::string> create(TraySpec spec) override {
        std::lock_guard lock(mutex_);
        // A failed creation stores nothing, so exists() stays as it was and the histories gain no
        // entry.
        if (fail_create) return make_unexpected(*fail_create);
        spec_ = std::move(spec);
        menus_.push_back(spec_->menu);
        tooltips_.push_back(spec_->tooltip);
        // The icon is optional. Without one, icons() starts empty while menus() and tooltips()
        // already hold their first entry, so positions in the three lists need not match.
        if (spec_->icon) icons_.push_back(*spec_->icon);
        return {};
    }
    bool exists() const override {
        std::lock_guard lock(mutex_);
        return spec_.has_value();
    }
    // Appends to the history but leaves spec_ alone, so spec() keeps showing the menu given at
    // creation. A refused menu is not recorded.
    Result<void, std::string> set_menu(std::vector<TrayMenuItem> items) override {
        std::lock_guard lock(mutex_);
        if (fail_menu) return make_unexpected(*fail_menu);
        menus_.push_back(std::move(items));
        return {};
    }
    Result<void, std::string> set_icon(const RgbaImage& image) override {
        std::lock_guard lock(mutex_);
        if (fail_icon) return make_unexpected(*fail_icon);
        icons_.push_back(image);
        return {};
    }
    Result<void, std::string> set_tooltip(std::string tooltip) override {
        std::lock_guard lock(mutex_);
        if (fail_tooltip) return make_unexpected(*fail_tooltip);
        tooltips_.push_back(std::move(tooltip));
        return {};
    }

    // The handlers given at creation, to play icon clicks and menu choices.
    void choose(const std::string& item_id) const { spec_->on_menu_event(item_id); }
    // Like choose(), needs a successful create() first, since spec_ is dereferenced unchecked. The
    // mutex is not held here, so the handler may call set_menu() or the other setters without
    // deadlocking.
    void click(const TrayIconEvent& event) const { spec_->on_icon_event(event); }

    std::optional<TraySpec> spec() const { return spec_; }
    // Every menu, icon and tooltip the tray has had, the one at creation first.
    std::vector<std::vector<TrayMenuItem>> menus() const { return menus_; }
    std::vector<RgbaImage> icons() const { return icons_; }
    std::vector<std::string> tooltips() const { return tooltips_; }

    std::optional<std::string> fail_create, fail_menu, fail_icon, fail_tooltip;

  private:
    mutable std::mutex mutex_;
    std::optional<TraySpec> spec_;
    std::vector<std::vector<TrayMenuItem>> menus_;
    std::vector<RgbaImage> icons_;
    std::vector<std::string> tooltips_;
};

class FakeDialogs : public Dialogs {
  public:
    void pick_folder(std::optional<std::string> title, std::optional<std::string> start_dir,
                     std::function<void(std::optional<std::string>)> done) override {
        // Noted before the callback runs, so `done` can already see its own request. The answer is
        // delivered before pick_folder returns; unless a test sets one, it is nullopt.
        folder_requests.emplace_back(std::move(title), std::move(start_dir));
        done(folder_answer);
    }
    void ask_warning(std::string title, std::string message,
                     std::function<void(bool)> done) override {
        warnings.emplace_back(std::move(title), std::move(message));
        done(warning_answer);
    }

    std::optional<std::string> folder_answer;
    bool warning_answer = false;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> folder_requests;
    std::vector<std::pair<std::string, std::string>> warnings;  // (title, message)
};

class FakeOpener : public Opener {
  public:
    Result<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        // Recorded before the failure check, so refused attempts appear in the list too, unlike in
        // FakeTray.
        urls.push_back(url);
        if (fail) return make_unexpected(*fail);
        return {};
    }
    Result<void, std::string> open_directory(const std::string& path) override {
        std::lock_guard lock(mutex_);
        directories.push_back(path);
        if (fail) return make_unexpected(*fail);
        return {};
    }
    // Recorded; handed to `file_launcher` when a test sets one.
    Result<void, std::string> open_file(const std::string& path) override {
        std::function<Result<void, std::string>(const std::string&)> launch;
        {
            std::lock_guard lock(mutex_);
            files.push_back(path);
            if (fail) return make_unexpected(*fail);
            // Copied under the lock and called after its release, so a launcher may use this
            // opener again without deadlocking. When `fail` is set the launcher is not reached.
            launch = file_launcher;
        }
        if (launch) return launch(path);
        return {};
    }

    std::optional<std::string> fail;
    std::vector<std::string> urls;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::function<Result<void, std::string>(const std::string&)> file_launcher;

  private:
    std::mutex mutex_;
};

class FakeProcessControl : public ProcessControl {
  public:
    // Returns to the caller instead of ending the process, so code after an exit() call still runs
    // in a test.
    void exit(int code) override { exit_codes.push_back(code); }
    void restart() override { ++restarts; }

    std::vector<int> exit_codes;
    int restarts = 0;
};

class FakeDeepLinks : public DeepLinks {
  public:
    Result<void, std::string> register_scheme(std::string_view scheme) override {
        schemes.emplace_back(scheme);
        if (fail) return make_unexpected(*fail);
        return {};
    }
    void listen(std::function<void(const std::string&)> on_new_urls) override {
        // A later listen() replaces the earlier listener. Tests call `listener` with a URL to play
        // an arriving link; before the first listen() it is empty, and calling it would throw
        // std::bad_function_call.
        listener = std::move(on_new_urls);
    }

    std::optional<std::string> fail;
    std::vector<std::string> schemes;
    std::function<void(const std::string&)> listener;
};

class FakeAutostart : public Autostart {
  public:
    Result<void, std::string> enable() override {
        calls.emplace_back("enable");
        // A failed call is recorded but leaves `enabled` at its previous value; disable() works
        // the same way.
        if (fail) return make_unexpected(*fail);
        enabled = true;
        return {};
    }
    Result<void, std::string> disable() override {
        calls.emplace_back("disable");
        if (fail) return make_unexpected(*fail);
        enabled = false;
        return {};
    }
    bool is_enabled() const override { return enabled; }

    std::optional<std::string> fail;
    bool enabled = false;
    std::vector<std::string> calls;
};

// All fakes as one Desktop. Set window_exists to false for "the window does not exist yet".
class FakeDesktop : public Desktop {
  public:
    EventSink& events() override { return events_; }
    // The flag is read on each call, so a test can make the window appear or vanish midway.
    // window_ itself lives as long as the desktop, so its recorded calls stay readable even while
    // nullptr is returned.
    MainWindow* main_window() override { return window_exists ? &window_ : nullptr; }
    Tray& tray() override { return tray_; }
    Dialogs& dialogs() override { return dialogs_; }
    Opener& opener() override { return opener_; }
    ProcessControl& process() override { return process_; }
    DeepLinks& deep_links() override { return deep_links_; }
    Autostart& autostart() override { return autostart_; }

    bool window_exists = true;
    FakeEventSink events_;
    FakeMainWindow window_;
    FakeTray tray_;
    FakeDialogs dialogs_;
    FakeOpener opener_;
    FakeProcessControl process_;
    FakeDeepLinks deep_links_;
    FakeAutostart autostart_;
};

}  // namespace quorvy::testing
