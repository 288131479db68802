/*
 * Sets up the web view: a profile with its storage, the handler for the app scheme, a page that
 * refuses to leave that scheme, and a web channel that exposes the bridge to the page's scripts.
 * The constructor wires these together before load() starts the first navigation, so the script
 * and the channel are in place when the page's own code runs. AppPage decides what becomes of
 * links and sends the page's console output to the log.
 */
#include "platform/qt/web_host.h"

#include <QFile>
#include <QUrl>
#include <QWebChannel>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "platform/qt/web_assets.h"
#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::platform::qt::web">;

// The web channel's client library, run before the page's own scripts so that the page finds
// QWebChannel and qt.webChannelTransport without loading a script of its own.
QWebEngineScript channel_script() {
    QFile file(":/qtwebchannel/qwebchannel.js");
    QString source;
    if (file.open(QIODevice::ReadOnly)) {
        source = QString::fromUtf8(file.readAll());
    } else {
        // The empty script is still installed: the page loads, but finds no QWebChannel.
        logger()->error("qwebchannel.js is missing from the Qt resources");
    }
    QWebEngineScript script;
    script.setName("qwebchannel");
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The page's own script world; a class defined in an isolated world would be invisible to the
    // page.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

}  // namespace

AppPage::AppPage(QWebEngineProfile* profile, std::function<void(const std::string&)> open_external,
                 QObject* parent)
    : QWebEnginePage(profile, parent), open_external_(std::move(open_external)) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
    if (url.scheme() == kAppScheme) return true;
    // The bridge answers every page in this view: nothing from elsewhere may load here.
    const bool web = url.scheme() == "https" || url.scheme() == "http";
    // Only a link the user clicks in the main frame goes to the external opener. Redirects, script
    // navigations and subframes that lead to the web are refused and logged.
    if (web && is_main_frame && type == NavigationTypeLinkClicked && open_external_) {
        open_external_(url.toString(QUrl::FullyEncoded).toStdString());
    } else {
        // The query is left out of the log, as it may carry private values.
        logger()->warn("Refused navigation to {}", url.toString(QUrl::RemoveQuery).toStdString());
    }
    return false;
}

QWebEnginePage* AppPage::createWindow(WebWindowType) {
    // No new window is made, so window.open and links with a new-window target open nothing.
    return nullptr;
}

void AppPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
    const auto text =
        fmt::format("{} ({}:{})", message.toStdString(), QUrl(source).path().toStdString(), line);
    // The page's own warnings are logged at debug level, like its plain messages; only errors rank
    // higher.
    if (level == ErrorMessageLevel) {
        logger()->warn("Page: {}", text);
    } else {
        logger()->debug("Page: {}", text);
    }
}

WebHost::WebHost(QWebEngineView& view, Bridge& bridge, WebHostOptions options) {
    if (options.storage_path.isEmpty()) {
        profile_ = new QWebEngineProfile();  // in memory only
    } else {
        // A named profile keeps its data on disk, while the unnamed one above is off the record.
        profile_ = new QWebEngineProfile("quorvy");
        profile_->setPersistentStoragePath(options.storage_path);
        profile_->setCachePath(options.storage_path + "/cache");
    }
    profile_->installUrlSchemeHandler(
        kAppScheme,
        new AppSchemeHandler(options.asset_root, options.content_security_policy, profile_));
    // Has no parent because the destructor deletes it explicitly, ahead of the profile.
    page_ = new AppPage(profile_, std::move(options.open_external), nullptr);
    page_->scripts().insert(channel_script());
    channel_ = new QWebChannel(page_);
    // The page's scripts look the object up by this name. The channel does not own the bridge,
    // which must outlive this host.
    channel_->registerObject("bridge", &bridge);
    page_->setWebChannel(channel_);
    view.setPage(page_);
}

// The page must go before its profile.
WebHost::~WebHost() {
    delete page_;
    delete profile_;
}

void WebHost::load(const QString& path) {
    page_->load(QUrl(QString(kAppOrigin) + path));
}

}  // namespace quorvy::qt
