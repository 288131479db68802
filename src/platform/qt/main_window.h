#pragma once
// The one window, "main": the web view, close hides (the handler decides), focus changes reach
// the core's window-event handler.
#include <QWebEngineView>
#include <QWidget>

#include <atomic>
#include <functional>

#include "app/desktop.h"
#include "platform/qt/gui_poster.h"

namespace quorvy::qt {

class MainWindowWidget : public QWidget {
    Q_OBJECT
  public:
    explicit MainWindowWidget(std::function<void(WindowEvent&)> on_event,
                              QWidget* parent = nullptr);
    QWebEngineView& view() { return *view_; }
    bool visible_now() const { return visible_.load(); }
    // Centres the window on its screen.
    void centre();

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    std::function<void(WindowEvent&)> on_event_;
    QWebEngineView* view_;
    std::atomic<bool> visible_{false};
};

// The core's view of the window; any thread.
class QtMainWindow : public MainWindow {
  public:
    QtMainWindow(MainWindowWidget& widget, GuiPosterPtr poster);
    void show() override;
    void hide() override;
    void set_focus() override;
    void unminimize() override;
    bool is_visible() const override;

  private:
    MainWindowWidget& widget_;
    GuiPosterPtr poster_;
};

}  // namespace quorvy::qt
