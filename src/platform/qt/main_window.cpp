/*
 * Holds the web view in a widget and reports close requests and focus changes to a callback.
 * QtMainWindow is the side other threads use: its actions go through the poster to the GUI thread,
 * while visibility is read from an atomic flag that the show and hide events keep up to date.
 */
#include "platform/qt/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quorvy::qt {

// The view is a child of this widget, which deletes it.
MainWindowWidget::MainWindowWidget(std::function<void(WindowEvent&)> on_event, QWidget* parent)
    : QWidget(parent), on_event_(std::move(on_event)), view_(new QWebEngineView(this)) {
    setWindowTitle("Quorvy Desktop");
    setObjectName("main");
    resize(900, 600);
    setMinimumSize(680, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
}

void MainWindowWidget::centre() {
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = frameGeometry();
    // Uses the frame with its title bar and the area left free by panels. A 900 by 600 frame on a
    // free area of 1920 by 1040 at the origin lands at 510, 220.
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void MainWindowWidget::closeEvent(QCloseEvent* event) {
    WindowEvent window_event{WindowEventKind::CloseRequested};
    // The callback gets the event by reference and answers by setting prevent_close; without a
    // callback the window closes.
    if (on_event_) on_event_(window_event);
    if (window_event.prevent_close) {
        event->ignore();
    } else {
        event->accept();
    }
}

bool MainWindowWidget::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) {
        WindowEvent window_event{event->type() == QEvent::WindowActivate
                                     ? WindowEventKind::Focused
                                     : WindowEventKind::Unfocused};
        if (on_event_) on_event_(window_event);
    }
    // The base call must stay for every event, since it is what dispatches to closeEvent,
    // showEvent and hideEvent.
    return QWidget::event(event);
}

void MainWindowWidget::showEvent(QShowEvent* event) {
    visible_ = true;
    QWidget::showEvent(event);
}

void MainWindowWidget::hideEvent(QHideEvent* event) {
    // Minimising hides spontaneously; the window still counts as shown then.
    if (!event->spontaneous()) visible_ = false;
    QWidget::hideEvent(event);
}

QtMainWindow::QtMainWindow(MainWindowWidget& widget, GuiPosterPtr poster)
    : widget_(widget), poster_(std::move(poster)) {}

void QtMainWindow::show() {
    // The queued work holds a plain pointer to the widget, so the poster has to be shut down
    // before the widget is destroyed.
    poster_->run([w = &widget_] {
        // show() alone would leave a minimised window minimised.
        if (w->isMinimized()) w->showNormal();
        w->show();
    });
}

void QtMainWindow::hide() {
    poster_->run([w = &widget_] { w->hide(); });
}

void QtMainWindow::set_focus() {
    // A hidden window stays hidden: focus only reaches a window that is shown.
    poster_->run([w = &widget_] {
        if (!w->isVisible()) return;
        w->raise();
        w->activateWindow();
    });
}

void QtMainWindow::unminimize() {
    poster_->run([w = &widget_] {
        if (w->isMinimized()) w->showNormal();
    });
}

bool QtMainWindow::is_visible() const {
    // Does not wait for queued work: right after show() from another thread this can still be
    // false.
    return widget_.visible_now();
}

}  // namespace quorvy::qt
