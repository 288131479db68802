/*
 * Implements the desktop services on Qt: tray, dialogs, process exit, deep links, and the object
 * that holds them together. Requests that touch widgets are checked where they are made, then
 * carried to the GUI thread by the shared poster, so success can mean queued rather than done.
 * Dialogs answer through a callback once the user closes them. Deep links keep their schemes and
 * listener under a mutex instead and call the listener on the delivering thread.
 */
#include "platform/qt/qt_desktop.h"

#include <QAction>
#include <QCoreApplication>
#include <QFileDialog>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/desktop/spawn.h"
#include "platform/known_folders.h"

namespace quorvy::qt {

// Answers none unless the pixels fill the picture exactly, four bytes each: 2 by 3 needs 24 bytes.
// This keeps QImage from reading past the end of the data.
std::optional<QIcon> icon_from_rgba(const RgbaImage& image) {
    const std::size_t expected = std::size_t{image.width} * image.height * 4;
    if (image.width == 0 || image.height == 0 || image.pixels.size() != expected) {
        return std::nullopt;
    }
    QImage qimage(image.pixels.data(), static_cast<int>(image.width),
                  static_cast<int>(image.height), static_cast<qsizetype>(image.width) * 4,
                  QImage::Format_RGBA8888);
    // qimage only borrows image.pixels; the copy owns its bytes, so nothing refers to the caller's
    // buffer afterwards.
    return QIcon(QPixmap::fromImage(qimage.copy()));
}

// ---- tray

QtTray::QtTray(GuiPosterPtr poster) : poster_(std::move(poster)) {}

QtTray::~QtTray() {
    // The icon goes first because it refers to the menu, which setContextMenu does not take over;
    // hence both are deleted here.
    delete icon_;
    delete menu_;
}

Result<void, std::string> QtTray::create(TraySpec spec) {
    if (!GuiPoster::on_gui_thread()) {
        return make_unexpected(std::string("The tray must be created on the GUI thread"));
    }
    if (created_) return make_unexpected(std::string("The tray already exists"));
    std::optional<QIcon> icon;
    // The picture is checked before anything is created, so a bad one leaves no half-made tray and
    // create() can be called again. A spec without an icon is accepted.
    if (spec.icon) {
        icon = icon_from_rgba(*spec.icon);
        if (!icon) return make_unexpected(std::string("Invalid tray icon image"));
    }
    icon_ = new QSystemTrayIcon();
    if (icon) icon_->setIcon(*icon);
    icon_->setToolTip(QString::fromStdString(spec.tooltip));
    on_menu_event_ = std::move(spec.on_menu_event);
    install_menu(spec.menu);
    // Qt opens the context menu itself on the right button only; the left button is a click.
    QObject::connect(
        icon_, &QSystemTrayIcon::activated,
        [handler = std::move(spec.on_icon_event)](QSystemTrayIcon::ActivationReason reason) {
            if (!handler) return;
            // Every reason that is passed on is reported with the button state Up; Unknown is
            // passed over.
            switch (reason) {
                case QSystemTrayIcon::Trigger:
                    handler({TrayIconEventKind::Click, MouseButton::Left, MouseButtonState::Up});
                    break;
                case QSystemTrayIcon::DoubleClick:
                    handler(
                        {TrayIconEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up});
                    break;
                case QSystemTrayIcon::MiddleClick:
                    handler({TrayIconEventKind::Click, MouseButton::Middle, MouseButtonState::Up});
                    break;
                case QSystemTrayIcon::Context:
                    handler({TrayIconEventKind::Click, MouseButton::Right, MouseButtonState::Up});
                    break;
                case QSystemTrayIcon::Unknown:
                    break;
            }
        });
    icon_->show();
    created_ = true;
    return {};
}

// Builds a whole new menu and swaps it in; create() uses it for the first menu and set_menu() for
// later ones. Needs icon_ to exist and must run on the GUI thread.
void QtTray::install_menu(const std::vector<TrayMenuItem>& items) {
    auto* menu = new QMenu();
    for (const auto& item : items) {
        if (item.is_separator()) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(item.text));
        action->setObjectName(QString::fromStdString(item.id));
        // The id is copied into the connection because items may be gone by the time of the click.
        // The handler is looked up at the click, so menus set later reach the same one.
        QObject::connect(action, &QAction::triggered, [this, id = item.id] {
            if (on_menu_event_) on_menu_event_(id);
        });
    }
    icon_->setContextMenu(menu);
    // The old menu may be the one whose action is calling us: its handler can call set_menu(),
    // which runs at once on the GUI thread. Deleting it directly would destroy the action during
    // its own signal, so deletion waits for the event loop.
    if (menu_) menu_->deleteLater();
    menu_ = menu;
}

Result<void, std::string> QtTray::set_menu(std::vector<TrayMenuItem> items) {
    if (!created_) return make_unexpected(std::string("The tray does not exist"));
    // On the GUI thread the menu is in place on return; from another thread it is only queued, in
    // the order of the calls.
    poster_->run([this, items = std::move(items)] { install_menu(items); });
    return {};
}

Result<void, std::string> QtTray::set_icon(const RgbaImage& image) {
    if (!created_) return make_unexpected(std::string("The tray does not exist"));
    auto icon = icon_from_rgba(image);
    // Checked here rather than in the queued work, so that the caller still gets the error.
    if (!icon) return make_unexpected(std::string("Invalid tray icon image"));
    poster_->run([this, icon = *icon] { icon_->setIcon(icon); });
    return {};
}

Result<void, std::string> QtTray::set_tooltip(std::string tooltip) {
    if (!created_) return make_unexpected(std::string("The tray does not exist"));
    poster_->run([this, text = QString::fromStdString(tooltip)] { icon_->setToolTip(text); });
    return {};
}

// ---- dialogs

void QtDialogs::pick_folder(std::optional<std::string> title, std::optional<std::string> start_dir,
                            std::function<void(std::optional<std::string>)> done) {
    // Returns without waiting for the user; done runs later on the GUI thread. If the poster is
    // already shut down, the dialog does not open and done is not called.
    poster_->run([parent = parent_, title = std::move(title), start_dir = std::move(start_dir),
                  done = std::move(done)] {
        auto* dialog = new QFileDialog(parent, QString::fromStdString(title.value_or("")));
        // The dialog deletes itself on closing, so it needs no owner even when the parent is null.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        if (start_dir) dialog->setDirectory(QString::fromStdString(*start_dir));
        QObject::connect(dialog, &QFileDialog::finished, [dialog, done](int result) {
            const QStringList chosen = dialog->selectedFiles();
            // Cancelling and accepting with nothing selected both give none.
            if (result == QDialog::Accepted && !chosen.isEmpty()) {
                done(chosen.first().toStdString());
            } else {
                done(std::nullopt);
            }
        });
        dialog->open();
    });
}

void QtDialogs::ask_warning(std::string title, std::string message,
                            std::function<void(bool)> done) {
    poster_->run([parent = parent_, title = std::move(title), message = std::move(message),
                  done = std::move(done)] {
        auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title),
                                    QString::fromStdString(message),
                                    QMessageBox::Yes | QMessageBox::No, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(box, &QMessageBox::finished, [box, done](int) {
            // Compares the button rather than the result code, so anything but Yes, including
            // closing the box, counts as a refusal.
            done(box->clickedButton() == box->button(QMessageBox::Yes));
        });
        box->open();
    });
}

// ---- process

void QtProcessControl::exit(int code) {
    // Queued even on the GUI thread: exit() has no effect before the event loop runs, while a
    // queued call waits for the loop.
    poster_->post([code] { QCoreApplication::exit(code); });
}

void QtProcessControl::restart() {
    // Set before the exit is queued; the exit code is 0 as for a normal end, so this flag alone
    // marks a restart.
    restart_ = true;
    poster_->post([] { QCoreApplication::exit(0); });
}

// ---- deep links

Result<void, std::string> QtDeepLinks::register_scheme(std::string_view scheme) {
    {
        // Links of the scheme reach the listener even when the desktop entry cannot be written.
        std::lock_guard lock(mutex_);
        schemes_.emplace_back(scheme);
    }
    // An error from here on leaves the scheme in schemes_.
    auto program = platform::current_program_path();
    if (!program) return make_unexpected(program.error());
    auto data_home = platform::roaming_app_data_dir();
    if (!data_home) return make_unexpected(std::string("Cannot resolve the data folder"));
    return platform::register_scheme_handler(scheme, *program, *data_home, platform::run_program);
}

void QtDeepLinks::listen(std::function<void(const std::string&)> on_new_urls) {
    std::lock_guard lock(mutex_);
    // Replaces any earlier listener. Links delivered before one is set are dropped, not kept for
    // it.
    listener_ = std::move(on_new_urls);
}

void QtDeepLinks::deliver_from_arguments(const std::vector<std::string>& args) {
    std::function<void(const std::string&)> listener;
    nlohmann::json links = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        listener = listener_;
        for (const auto& arg : args) {
            for (const auto& scheme : schemes_) {
                if (arg.rfind(scheme + "://", 0) == 0) {
                    links.push_back(arg);
                    // Keeps an argument from being added twice when its scheme was registered
                    // twice.
                    break;
                }
            }
        }
    }
    if (!listener || links.empty()) return;
    listener(links.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- desktop

QtDesktop::QtDesktop(GuiPosterPtr poster, Bridge& bridge, MainWindowWidget* window)
    : events_(bridge),
      window_(window ? std::make_unique<QtMainWindow>(*window, poster) : nullptr),
      tray_(poster),
      dialogs_(window, poster),
      process_(poster),
      autostart_(platform::xdg_config_dir().value_or(std::filesystem::path{}),
                 platform::current_program_path().value_or("")) {}

}  // namespace quorvy::qt
