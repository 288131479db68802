#pragma once
// The object the page reaches through the web channel under the name "bridge" (see BRIDGE.md):
// invoke(id, name, argsJson) in, resolved(id, ok, json) and eventEmitted(name, json) out.
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "app/desktop.h"
#include "platform/qt/gui_poster.h"

namespace quorvy::qt {

class Bridge : public QObject {
    Q_OBJECT
  public:
    // Receives every invocation on the GUI thread, with its arguments as a JSON object.
    using InvokeHandler = std::function<void(const std::string& name, const nlohmann::json& args,
                                             const Responder& responder)>;

    Bridge(GuiPosterPtr poster, InvokeHandler handler, QObject* parent = nullptr);

    // Called by the page. argsJson is a JSON object text; empty means no arguments.
    Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& argsJson);

    // Sends an event to the page; any thread.
    void emit_event(std::string_view name, const nlohmann::json& payload);

  Q_SIGNALS:
    // ok: json is the result as JSON text; otherwise it is the error text itself.
    void resolved(const QString& id, bool ok, const QString& json);
    void eventEmitted(const QString& name, const QString& json);

  private:
    GuiPosterPtr poster_;
    InvokeHandler handler_;
};

class BridgeEventSink : public EventSink {
  public:
    explicit BridgeEventSink(Bridge& bridge) : bridge_(bridge) {}
    void emit(std::string_view event, nlohmann::json payload) override {
        bridge_.emit_event(event, payload);
    }

  private:
    Bridge& bridge_;
};

}  // namespace quorvy::qt
