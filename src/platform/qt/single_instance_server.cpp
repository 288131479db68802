#include "platform/qt/single_instance_server.h"

#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/desktop/single_instance_client.h"
#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::platform::qt::single_instance">;

// The hand-off message, or none when it is not {"args": [texts], "cwd": text}.
std::optional<std::pair<std::vector<std::string>, std::string>> parse_hand_off(
    const QByteArray& line) {
    auto message =
        nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
    if (!message.is_object()) return std::nullopt;
    auto args = message.find("args");
    auto cwd = message.find("cwd");
    if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (const auto& arg : *args) {
        if (!arg.is_string()) return std::nullopt;
        texts.push_back(arg.get<std::string>());
    }
    return std::make_pair(std::move(texts), cwd->get<std::string>());
}

}  // namespace

SingleInstanceServer::SingleInstanceServer(QString socket_path, Callback on_hand_off,
                                           QObject* parent)
    : QObject(parent), path_(std::move(socket_path)), on_hand_off_(std::move(on_hand_off)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstanceServer::accept_connection);
}

Result<void, std::string> SingleInstanceServer::listen() {
    if (server_.listen(path_)) return {};
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(path_);
        if (server_.listen(path_)) return {};
    }
    return make_unexpected(server_.errorString().toStdString());
}

void SingleInstanceServer::accept_connection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Only our own user's processes may hand over arguments (they may carry a sign-in).
        auto uid = platform::peer_uid(static_cast<int>(socket->socketDescriptor()));
        if (!uid || *uid != ::getuid()) {
            logger()->warn("Refused a single-instance connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto buffer = std::make_shared<QByteArray>();
        auto handled = std::make_shared<bool>(false);
        QTimer::singleShot(10000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, handled] {
            if (*handled) return;
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) {
                if (static_cast<std::size_t>(buffer->size()) > platform::kMaxHandOffBytes) {
                    socket->abort();
                }
                return;
            }
            auto hand_off = parse_hand_off(buffer->left(end));
            if (!hand_off) {
                logger()->warn("Refused a malformed single-instance message");
                socket->abort();
                return;
            }
            *handled = true;
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (on_hand_off_) on_hand_off_(std::move(hand_off->first), std::move(hand_off->second));
        });
    }
}

}  // namespace quorvy::qt
