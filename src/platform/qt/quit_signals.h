#pragma once
// SIGTERM (a session ending, a service manager) and SIGINT (Ctrl+C in a terminal) end the event
// loop like the tray's Quit, so that the program shuts down in order instead of dying mid-task.
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quorvy::qt {

class QuitSignals {
  public:
    // Calls `quit` on the GUI thread for each signal that arrives while this object lives.
    explicit QuitSignals(std::function<void()> quit);
    // Restores the default action of both signals.
    ~QuitSignals();

    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

  private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quorvy::qt
