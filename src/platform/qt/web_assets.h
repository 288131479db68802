#pragma once
// The page's assets under the scheme quorvy-app://app/: a path with an asset answers that asset,
// any other path answers index.html (client-side routes such as /dashboard). index.html carries
// the content-security policy.
#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace quorvy::qt {

inline constexpr const char* kAppScheme = "quorvy-app";
inline constexpr const char* kAppOrigin = "quorvy-app://app";

// Declares the scheme to the web engine; must run before the QApplication is built.
void register_app_scheme();

// The embedded assets of the program.
inline constexpr const char* kEmbeddedWebRoot = ":/web";

// The content type of an asset, by its name.
QByteArray content_type_for(const QString& file_name);

// index.html with the policy as the first element of its head, so that it rules every script.
QByteArray with_content_security_policy(const QByteArray& html, const QString& policy);

class AppSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    // root: a folder (":/web" for the embedded assets) holding index.html.
    AppSchemeHandler(QString root, QString content_security_policy, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

  private:
    QString root_;
    QString policy_;
};

}  // namespace quorvy::qt
