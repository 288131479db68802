/*
 * Connects the page's calls to the command handler and sends answers and events back as signals.
 * invoke() parses the arguments and passes the handler a responder, which may answer later and
 * from another thread. Answers and events both go through the poster, so the signals are emitted
 * on the GUI thread.
 */
#include "platform/qt/bridge.h"

#include <QPointer>

#include <fmt/format.h>

#include "utils/logger.h"

namespace quorvy::qt {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::platform::qt::bridge">;

}  // namespace

Bridge::Bridge(GuiPosterPtr poster, InvokeHandler handler, QObject* parent)
    : QObject(parent), poster_(std::move(poster)), handler_(std::move(handler)) {}

void Bridge::invoke(const QString& id, const QString& name, const QString& argsJson) {
    const std::string command = name.toStdString();
    // An answer can come after the bridge is destroyed; the pointer then reads null and the answer
    // is dropped.
    QPointer<Bridge> self(this);
    Responder responder(command, [poster = poster_, self, id](bool ok, std::string answer) {
        poster->run([self, id, ok, answer = std::move(answer)] {
            if (self) Q_EMIT self->resolved(id, ok, QString::fromStdString(answer));
        });
    });

    nlohmann::json args = nlohmann::json::object();
    const std::string text = argsJson.toStdString();
    if (!text.empty()) {
        // Parsing without exceptions: bad text gives a discarded value, rejected below together
        // with arrays, numbers and strings.
        args = nlohmann::json::parse(text, nullptr, false);
        if (args.is_discarded() || !(args.is_object() || args.is_null())) {
            responder.reject(
                fmt::format("invalid args for command {}: not a JSON object", command));
            return;
        }
        // A page that sends "null" is treated like one that sends no arguments.
        if (args.is_null()) args = nlohmann::json::object();
    }
    try {
        if (handler_) handler_(command, args, responder);
    } catch (const std::exception& e) {
        logger()->error("Command {} failed: {}", command, e.what());
        // Turns a handler's exception into a rejection, so it does not pass into Qt's call of this
        // method.
        responder.reject(e.what());
    }
}

void Bridge::emit_event(std::string_view name, const nlohmann::json& payload) {
    QPointer<Bridge> self(this);
    // Always queued, whereas an answer given on the GUI thread is emitted at once and can overtake
    // an event sent just before it. Invalid UTF-8 in the payload is replaced instead of throwing.
    poster_->post([self, name = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                   json = QString::fromStdString(
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))] {
        if (self) Q_EMIT self->eventEmitted(name, json);
    });
}

}  // namespace quorvy::qt
