/*
 * Serves the page's files to the web engine under the program's own scheme. The scheme is
 * registered first; later each request reaches requestStarted, which maps the URL path to a file
 * under root_, falls back to index.html, and replies with the body and a content type chosen from
 * the file name. HTML bodies get the content-security policy inserted on the way out, so the
 * stored files need not contain it.
 */
#include "platform/qt/web_assets.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace quorvy::qt {

void register_app_scheme() {
    QWebEngineUrlScheme scheme(kAppScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure: the page is a secure context (session storage, crypto). CORS-enabled: module
    // scripts are fetched in CORS mode even from their own origin.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QByteArray content_type_for(const QString& file_name) {
    // Only the part after the last dot counts, in any case: "main.min.JS" gives "js".
    const QString suffix = QFileInfo(file_name).suffix().toLower();
    if (suffix == "html" || suffix == "htm") return "text/html";
    if (suffix == "js" || suffix == "mjs") return "text/javascript";
    if (suffix == "css") return "text/css";
    if (suffix == "json" || suffix == "map") return "application/json";
    if (suffix == "svg") return "image/svg+xml";
    if (suffix == "png") return "image/png";
    if (suffix == "jpg" || suffix == "jpeg") return "image/jpeg";
    if (suffix == "ico") return "image/x-icon";
    if (suffix == "woff2") return "font/woff2";
    if (suffix == "woff") return "font/woff";
    if (suffix == "ttf") return "font/ttf";
    return "application/octet-stream";
}

QByteArray with_content_security_policy(const QByteArray& html, const QString& policy) {
    // The policy sits inside a double-quoted attribute, so a quote in it must not end the
    // attribute.
    QString escaped = policy.toHtmlEscaped();
    const QByteArray meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escaped.toUtf8() + "\">";
    // Used for searching only. Lowering keeps the length, so offsets found here fit html: for
    // "<head><title>", head is 0, end is 5 and the tag goes in at 6.
    const QByteArray lower = html.toLower();
    const qsizetype head = lower.indexOf("<head");
    if (head >= 0) {
        const qsizetype end = lower.indexOf('>', head);
        if (end >= 0) {
            QByteArray out = html;
            out.insert(end + 1, meta);
            return out;
        }
    }
    // Without a head tag the policy goes in front of everything.
    return meta + html;
}

AppSchemeHandler::AppSchemeHandler(QString root, QString content_security_policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent),
      root_(std::move(root)),
      policy_(std::move(content_security_policy)) {}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET" || job->requestUrl().host() != "app") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // cleanPath folds "." and ".."; a path that still climbs out of the root is no asset.
    const QString path = QDir::cleanPath(job->requestUrl().path(QUrl::FullyDecoded));
    // The default answer: "/" and a route such as "/dashboard", which has no file, keep it.
    QString file = root_ + "/index.html";
    if (path.startsWith('/') && !path.contains("..") && path != "/") {
        const QString candidate = root_ + path;
        if (QFileInfo(candidate).isFile()) file = candidate;
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray body = in.readAll();
    const QByteArray type = content_type_for(file);
    // Applies to any HTML asset, not just index.html.
    if (type == "text/html") body = with_content_security_policy(body, policy_);
    // The engine reads the buffer after this method has returned, so the job owns it and frees it
    // with itself.
    auto* buffer = new QBuffer(job);
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(type, buffer);
}

}  // namespace quorvy::qt
