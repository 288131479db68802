/*
 * Gives the core one object from which it reaches the window, tray, dialogs, opener, process
 * control, deep links and autostart. QtDesktop owns an implementation of each, so the references
 * it hands out are valid only while it lives. The tray, the dialogs and the process control hold
 * the same GuiPoster, which run_loop also gives to the bridge and shuts down once the event loop
 * has ended. Two paths come back from the event loop's side: run_loop reads the restart flag after
 * exec() returns, and passes a second start's arguments to QtDeepLinks. The XDG ports only forward
 * to the platform classes.
 */
#pragma once
// The Qt implementations of the core's desktop interfaces, gathered as one Desktop.
#include <QPointer>
#include <QSystemTrayIcon>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "platform/desktop/xdg_entries.h"
#include "platform/desktop/xdg_opener.h"
#include "platform/qt/bridge.h"
#include "platform/qt/gui_poster.h"
#include "platform/qt/main_window.h"

class QMenu;

namespace quorvy::qt {

class QtTray : public Tray {
  public:
    explicit QtTray(GuiPosterPtr poster);
    ~QtTray() override;
    Result<void, std::string> create(TraySpec spec) override;
    // Reads nothing but the atomic flag, so unlike icon() it may be called off the GUI thread.
    bool exists() const override { return created_.load(); }
    Result<void, std::string> set_menu(std::vector<TrayMenuItem> items) override;
    Result<void, std::string> set_icon(const RgbaImage& image) override;
    Result<void, std::string> set_tooltip(std::string tooltip) override;

    // GUI thread; for tests: the live icon, or none.
    QSystemTrayIcon* icon() const { return icon_; }

  private:
    void install_menu(const std::vector<TrayMenuItem>& items);

    GuiPosterPtr poster_;
    std::atomic<bool> created_{false};
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    std::function<void(const std::string&)> on_menu_event_;
};

class QtDialogs : public Dialogs {
  public:
    QtDialogs(QWidget* parent, GuiPosterPtr poster) : parent_(parent), poster_(std::move(poster)) {}
    void pick_folder(std::optional<std::string> title, std::optional<std::string> start_dir,
                     std::function<void(std::optional<std::string>)> done) override;
    void ask_warning(std::string title, std::string message,
                     std::function<void(bool)> done) override;

  private:
    // Becomes null by itself when the widget is destroyed, so a request that outlives the window
    // finds null and not a dangling pointer.
    QPointer<QWidget> parent_;
    GuiPosterPtr poster_;
};

class QtProcessControl : public ProcessControl {
  public:
    explicit QtProcessControl(GuiPosterPtr poster) : poster_(std::move(poster)) {}
    void exit(int code) override;
    void restart() override;
    bool restart_requested() const { return restart_.load(); }

  private:
    GuiPosterPtr poster_;
    // Read by run_loop after exec() has returned. When it is true, run_desktop replaces the
    // process with a new start using the original arguments, and the loop's exit code is not
    // returned.
    std::atomic<bool> restart_{false};
};

class QtDeepLinks : public DeepLinks {
  public:
    Result<void, std::string> register_scheme(std::string_view scheme) override;
    void listen(std::function<void(const std::string&)> on_new_urls) override;
    // GUI thread: passes the links among a later start's arguments to the listener.
    void deliver_from_arguments(const std::vector<std::string>& args);

  private:
    std::mutex mutex_;
    std::vector<std::string> schemes_;
    std::function<void(const std::string&)> listener_;
};

// The desktop's ports over the platform's XDG opener and log-on entry.
class XdgOpenerPort : public Opener {
  public:
    // Links clicked in the page come here too: run_loop wraps this call as the web host's
    // open_external and logs a failure.
    Result<void, std::string> open_url(const std::string& url) override {
        return opener_.open_url(url);
    }
    Result<void, std::string> open_directory(const std::string& path) override {
        return opener_.open_directory(path);
    }
    Result<void, std::string> open_file(const std::string& path) override {
        return opener_.open_file(path);
    }

  private:
    platform::XdgOpener opener_;
};

class XdgAutostartPort : public Autostart {
  public:
    XdgAutostartPort(std::filesystem::path config_home, std::string program)
        : autostart_(std::move(config_home), std::move(program)) {}
    Result<void, std::string> enable() override { return autostart_.enable(); }
    Result<void, std::string> disable() override { return autostart_.disable(); }
    bool is_enabled() const override { return autostart_.is_enabled(); }

  private:
    platform::XdgAutostart autostart_;
};

class QtDesktop : public Desktop {
  public:
    // The bridge and the window are borrowed and must outlive this object. run_loop declares both
    // before the desktop, so the desktop is destroyed first.
    QtDesktop(GuiPosterPtr poster, Bridge& bridge, MainWindowWidget* window);
    EventSink& events() override { return events_; }
    // May be null, unlike the ports returned by reference, so callers must check it.
    MainWindow* main_window() override { return window_ ? window_.get() : nullptr; }
    Tray& tray() override { return tray_; }
    Dialogs& dialogs() override { return dialogs_; }
    Opener& opener() override { return opener_; }
    ProcessControl& process() override { return process_; }
    DeepLinks& deep_links() override { return deep_links_; }
    Autostart& autostart() override { return autostart_; }

    // Concrete types for run_loop, which needs restart_requested() and deliver_from_arguments()
    // from the Qt classes.
    QtProcessControl& process_control() { return process_; }
    QtDeepLinks& deep_link_listener() { return deep_links_; }
    QtTray& qt_tray() { return tray_; }

  private:
    // Members are destroyed in reverse order: the tray and the dialogs go before window_, and
    // events_ goes last.
    BridgeEventSink events_;
    std::unique_ptr<QtMainWindow> window_;
    QtTray tray_;
    QtDialogs dialogs_;
    XdgOpenerPort opener_;
    QtProcessControl process_;
    QtDeepLinks deep_links_;
    XdgAutostartPort autostart_;
};

// The tray's icon image from raw pixels; none when the pixel count does not fit the size.
std::optional<QIcon> icon_from_rgba(const RgbaImage& image);

}  // namespace quorvy::qt
