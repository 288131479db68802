#pragma once
// The core's doors to the desktop: the window, the tray, events to the page, native dialogs, the
// opener, the process, deep links and the log-on entry. The Qt shell (platform/qt) implements
// them; tests use the recording fakes in tests/desktop_support/fake_desktop.h. Nothing here names a
// toolkit type.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/event_sink.h"
#include "utils/result.h"

namespace quorvy {

// Raw pixels: rows top to bottom, pixels left to right, 4 bytes each (red, green, blue, alpha).
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4 bytes

    bool operator==(const RgbaImage&) const = default;
};

// The one window, labelled "main". Callable from any thread; every call is carried to the GUI
// thread and none reports a failure.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void hide() = 0;
    // Gives the input focus; a hidden window stays hidden.
    virtual void set_focus() = 0;
    virtual void unminimize() = 0;
    virtual bool is_visible() const = 0;
};

enum class WindowEventKind { CloseRequested, Focused, Unfocused };

// A window event as the handler sees it; a handler of CloseRequested sets prevent_close to keep
// the window open (it hides it itself).
struct WindowEvent {
    WindowEventKind kind;
    bool prevent_close = false;
};

// One tray menu entry; an empty id marks a separator.
struct TrayMenuItem {
    std::string id;
    std::string text;

    static TrayMenuItem separator() { return {}; }
    bool is_separator() const { return id.empty(); }
    bool operator==(const TrayMenuItem&) const = default;
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Down, Up };

enum class TrayIconEventKind { Click, DoubleClick };

struct TrayIconEvent {
    TrayIconEventKind kind;
    MouseButton button;
    MouseButtonState state;
};

struct TraySpec {
    std::optional<RgbaImage> icon;  // none: the tray shows no image
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(const std::string& item_id)> on_menu_event;  // GUI thread
    std::function<void(const TrayIconEvent&)> on_icon_event;        // GUI thread
};

// The tray icon "main". create is called once, on the GUI thread; the setters may be called
// from any thread and are carried to the GUI thread. Failures are texts of the desktop layer.
class Tray {
  public:
    virtual ~Tray() = default;
    virtual Result<void, std::string> create(TraySpec spec) = 0;
    virtual bool exists() const = 0;
    // Replaces the whole menu.
    virtual Result<void, std::string> set_menu(std::vector<TrayMenuItem> items) = 0;
    virtual Result<void, std::string> set_icon(const RgbaImage& image) = 0;
    virtual Result<void, std::string> set_tooltip(std::string tooltip) = 0;
};

// Native dialogs. Both return at once; the answer comes through the callback on the GUI thread.
class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // A single directory; none when the user cancels.
    virtual void pick_folder(std::optional<std::string> title, std::optional<std::string> start_dir,
                             std::function<void(std::optional<std::string>)> done) = 0;
    // A warning box with Yes and No; true when Yes was chosen.
    virtual void ask_warning(std::string title, std::string message,
                             std::function<void(bool yes)> done) = 0;
};

// Hands URLs and folders to the user's default programs. Callable from any thread.
class Opener {
  public:
    virtual ~Opener() = default;
    // Only http and https addresses.
    virtual Result<void, std::string> open_url(const std::string& url) = 0;
    // Only an existing directory; it is handed over as a file URL, never through a shell.
    virtual Result<void, std::string> open_directory(const std::string& path) = 0;
    // Only an existing regular file, handed to its default program as a file URL; returns once
    // the program was launched, not when it ends.
    virtual Result<void, std::string> open_file(const std::string& path) {
        (void)path;
        return make_unexpected(std::string("Opening files is not available"));
    }
};

// Ends or restarts the process from inside the event loop. Callable from any thread.
class ProcessControl {
  public:
    virtual ~ProcessControl() = default;
    virtual void exit(int code) = 0;
    // Starts the program again with the same arguments once the event loop has ended.
    virtual void restart() = 0;
};

// The deep-link scheme ("quorvy") for the current user, and the listener of new links, which
// receives the payload of "deep-link://new-url": a JSON array of the link texts.
class DeepLinks {
  public:
    virtual ~DeepLinks() = default;
    virtual Result<void, std::string> register_scheme(std::string_view scheme) = 0;
    virtual void listen(std::function<void(const std::string& payload)> on_new_urls) = 0;
};

// The start-at-log-on entry, which launches the program with "--minimized".
class Autostart {
  public:
    virtual ~Autostart() = default;
    virtual Result<void, std::string> enable() = 0;
    virtual Result<void, std::string> disable() = 0;
    virtual bool is_enabled() const = 0;
};

// Everything the core reaches on the desktop. Handed to the set-up hook; lives until the event
// loop has ended.
class Desktop {
  public:
    virtual ~Desktop() = default;
    virtual EventSink& events() = 0;
    // None before the window exists.
    virtual MainWindow* main_window() = 0;
    virtual Tray& tray() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual ProcessControl& process() = 0;
    virtual DeepLinks& deep_links() = 0;
    virtual Autostart& autostart() = 0;
};

// The one answer to one invocation from the page: a JSON value or an error text. Copies share
// the answer; only the first resolve or reject counts, later ones are dropped. When the last
// copy goes away unanswered, the page gets kUnansweredCommand so that its promise never hangs.
class Responder {
  public:
    using Deliver = std::function<void(bool ok, std::string json_or_error)>;

    explicit Responder(std::string command, Deliver deliver);
    void resolve(const nlohmann::ordered_json& value) const;
    void resolve(const nlohmann::json& value) const;
    void reject(std::string error) const;
    bool answered() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

inline constexpr const char* kUnansweredCommand = "Command {} ended without an answer";

// The core's command handler: true when it took the invocation (and answers through the
// responder later, from any thread); false for a name it does not know.
using CommandHandler = std::function<bool(const std::string& name, const nlohmann::json& args,
                                          const Responder& responder)>;

// The hooks the core gives the desktop layer when the process starts.
struct DesktopHooks {
    // Called once on the GUI thread when the event loop is ready and the window exists; an error
    // text ends the program with a non-zero status.
    std::function<std::optional<std::string>(Desktop&)> setup;
    // GUI thread.
    std::function<void(WindowEvent&)> on_window_event;
    // GUI thread; see CommandHandler.
    CommandHandler on_command;
    // GUI thread, in the first instance: a later start's arguments (program path first) and its
    // working folder.
    std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
    // GUI thread, once, after the event loop has ended (Quit, SIGTERM or SIGINT) and before any
    // desktop object is destroyed: stops and joins the core's tasks and clears its references
    // to the desktop. False when a task did not end in time: the desktop then ends the process
    // at once, destroying nothing that task may still use.
    std::function<bool()> shutdown;
};

// Runs the desktop until the process is asked to end; returns the exit status. A second start
// hands its arguments to the running instance and returns 0 at once.
using DesktopRunner = std::function<int(int argc, char** argv, DesktopHooks hooks)>;

// The page's content-security policy: scripts and styles from the program only (inline styles
// are allowed for the component kit), no eval, no network of the page's own.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-src 'none'";

}  // namespace quorvy
