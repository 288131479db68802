/*
 * Runs work directly on the GUI thread or queues it there through the target object. The mutex
 * guards the target pointer, which shutdown() clears to make later work be dropped.
 */
#include "platform/qt/gui_poster.h"

#include <QCoreApplication>
#include <QThread>

namespace quorvy::qt {

GuiPoster::GuiPoster(QObject* gui_object) : target_(gui_object) {}

bool GuiPoster::on_gui_thread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void GuiPoster::run(std::function<void()> work) {
    if (on_gui_thread()) {
        {
            std::lock_guard lock(mutex_);
            if (!target_) return;
        }
        // Called after the lock is released, so work may itself call run(), post() or shutdown()
        // without deadlock.
        work();
        return;
    }
    post(std::move(work));
}

void GuiPoster::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    // Queued under the lock, so shutdown() cannot clear the target between the check and this
    // call.
    QMetaObject::invokeMethod(target_, std::move(work), Qt::QueuedConnection);
}

void GuiPoster::shutdown() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

}  // namespace quorvy::qt
