#pragma once
// The first instance's side of the single-instance hand-off (see
// platform/desktop/single_instance_client.h for the message).
#include <QLocalServer>
#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "utils/result.h"

namespace quorvy::qt {

class SingleInstanceServer : public QObject {
    Q_OBJECT
  public:
    using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;

    SingleInstanceServer(QString socket_path, Callback on_hand_off, QObject* parent = nullptr);
    // Listens on the socket, replacing one left behind by an instance that has ended (the
    // caller has made sure nothing answers there).
    Result<void, std::string> listen();

  private:
    void accept_connection();

    QString path_;
    Callback on_hand_off_;
    QLocalServer server_;
};

}  // namespace quorvy::qt
