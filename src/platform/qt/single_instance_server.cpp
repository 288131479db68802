/*
 * Receives the arguments and working directory of later starts over a local socket. Each accepted
 * connection has its own buffer, which grows until a newline completes the message; the message is
 * then parsed, acknowledged with "ok" and passed to the callback. A connection from another user,
 * a malformed or oversized message, or ten seconds without an end closes the socket, and closing
 * it also frees it.
 */
#include "platform/qt/single_instance_server.h"

#include <QLocalSocket>
#include <QTimer>

#include <unistd.h>

#include "platform/desktop/single_instance_client.h"
#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::platform::qt::single_instance">;

}  // namespace

SingleInstanceServer::SingleInstanceServer(QString socket_path, Callback on_hand_off,
                                           QObject* parent)
    : QObject(parent), path_(std::move(socket_path)), on_hand_off_(std::move(on_hand_off)) {
    // Limits the socket to the current user; it takes effect only if set before listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstanceServer::accept_connection);
}

Result<void, std::string> SingleInstanceServer::listen() {
    if (server_.listen(path_)) return {};
    // A socket file left on disk also reports the address as in use, so it is removed and
    // listening is tried once more.
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        QLocalServer::removeServer(path_);
        if (server_.listen(path_)) return {};
    }
    return make_unexpected(server_.errorString().toStdString());
}

void SingleInstanceServer::accept_connection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        // Only our own user's processes may hand over arguments (they may carry a sign-in).
        auto uid = platform::peer_uid(static_cast<int>(socket->socketDescriptor()));
        // A peer whose user cannot be determined is refused too.
        if (!uid || *uid != ::getuid()) {
            logger()->warn("Refused a single-instance connection from another user");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Shared by successive readyRead calls, since a message may come in pieces: "ab" then
        // "c\n" gives end = 3, and "abc" is parsed.
        auto buffer = std::make_shared<QByteArray>();
        auto handled = std::make_shared<bool>(false);
        // The socket is the timer's context, so the timer lapses if the socket is deleted earlier.
        QTimer::singleShot(10000, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, handled] {
            // Bytes after the first complete message are ignored, so the callback runs at most
            // once per connection.
            if (*handled) return;
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf('\n');
            if (end < 0) {
                if (static_cast<std::size_t>(buffer->size()) > platform::kMaxHandOffBytes) {
                    socket->abort();
                }
                return;
            }
            auto hand_off = platform::parse_hand_off(
                std::string_view(buffer->constData(), static_cast<std::size_t>(end)));
            if (!hand_off) {
                logger()->warn("Refused a malformed single-instance message");
                socket->abort();
                return;
            }
            *handled = true;
            // Answered before the callback runs, so the other process need not wait for its work.
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            if (on_hand_off_) on_hand_off_(std::move(hand_off->args), std::move(hand_off->cwd));
        });
    }
}

}  // namespace quorvy::qt
