#pragma once
// Carries work from any thread to the GUI thread. After shutdown, work is dropped, so that
// worker threads that answer late never touch a destroyed window.
#include <QObject>

#include <functional>
#include <memory>
#include <mutex>

namespace quorvy::qt {

class GuiPoster {
  public:
    explicit GuiPoster(QObject* gui_object);
    // Runs `work` on the GUI thread: at once when called there, else queued.
    void run(std::function<void()> work);
    // Always queued, also from the GUI thread.
    void post(std::function<void()> work);
    void shutdown();
    static bool on_gui_thread();

  private:
    std::mutex mutex_;
    QObject* target_;
};

using GuiPosterPtr = std::shared_ptr<GuiPoster>;

}  // namespace quorvy::qt
