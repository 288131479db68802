#pragma once
// The web view of the main window: a persistent profile, the page's assets, the web channel
// with the bridge, and a page that never leaves the program's own origin.
#include <QString>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <functional>
#include <string>

#include "platform/qt/bridge.h"

class QWebChannel;

namespace quorvy::qt {

struct WebHostOptions {
    QString asset_root;    // ":/web" or a folder
    QString storage_path;  // persistent storage (local storage, cache); empty: none
    QString content_security_policy;
    // Opens a web address in the user's browser (links the user follows out of the page).
    std::function<void(const std::string& url)> open_external;
};

// Keeps the page on the program's origin: a link to a web address goes to the user's browser,
// anything else is refused.
class AppPage : public QWebEnginePage {
    Q_OBJECT
  public:
    AppPage(QWebEngineProfile* profile, std::function<void(const std::string&)> open_external,
            QObject* parent);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int line, const QString& source) override;

  private:
    std::function<void(const std::string&)> open_external_;
};

class WebHost {
  public:
    // Builds the profile, the page with the channel and the bridge; `view` shows the page.
    WebHost(QWebEngineView& view, Bridge& bridge, WebHostOptions options);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // Loads quorvy-app://app<path>.
    void load(const QString& path = "/");
    AppPage& page() { return *page_; }

  private:
    QWebEngineProfile* profile_;
    AppPage* page_;
    QWebChannel* channel_;
};

}  // namespace quorvy::qt
