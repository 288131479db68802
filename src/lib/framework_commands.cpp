#include "lib/framework_commands.h"

#include <fmt/format.h>

#include <optional>

namespace quorvy::platform {
namespace {

using Json = nlohmann::json;

struct ArgError {
    std::string text;
};

// A text argument: absent or null is none; any other type is the framework's invalid-args text.
Result<std::optional<std::string>, ArgError> optional_text(const Json& args, const char* key,
                                                           std::string_view command) {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return make_unexpected(ArgError{
            fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                        key, command, it->type_name())});
    }
    return std::optional<std::string>{it->get<std::string>()};
}

Result<std::string, ArgError> required_text(const Json& args, const char* key,
                                            std::string_view command) {
    auto value = optional_text(args, key, command);
    if (!value) return make_unexpected(value.error());
    if (!*value) {
        return make_unexpected(
            ArgError{fmt::format("command {} missing required key {}", command, key)});
    }
    return **value;
}

void answer(const Responder& responder, const Result<void, std::string>& outcome) {
    if (outcome) {
        responder.resolve(Json(nullptr));
    } else {
        responder.reject(outcome.error());
    }
}

bool handle_desktop_service(Desktop& desktop, const std::string& name, const Json& args,
                            const Responder& responder) {
    if (name == kPickFolder) {
        auto title = optional_text(args, "title", name);
        auto start = optional_text(args, "defaultPath", name);
        if (!title) return responder.reject(title.error().text), true;
        if (!start) return responder.reject(start.error().text), true;
        desktop.dialogs().pick_folder(*title, *start, [responder](std::optional<std::string> dir) {
            responder.resolve(dir ? Json(*dir) : Json(nullptr));
        });
        return true;
    }
    if (name == kAskWarning) {
        auto message = required_text(args, "message", name);
        auto title = optional_text(args, "title", name);
        if (!message) return responder.reject(message.error().text), true;
        if (!title) return responder.reject(title.error().text), true;
        desktop.dialogs().ask_warning(title->value_or("Quorvy Desktop"), *message,
                                      [responder](bool yes) { responder.resolve(Json(yes)); });
        return true;
    }
    if (name == kOpenUrl) {
        auto url = required_text(args, "url", name);
        if (!url) return responder.reject(url.error().text), true;
        answer(responder, desktop.opener().open_url(*url));
        return true;
    }
    if (name == kAppVersion) {
        responder.resolve(Json(QUORVY_VERSION));
        return true;
    }
    if (name == kRestart) {
        responder.resolve(Json(nullptr));
        desktop.process().restart();
        return true;
    }
    return false;
}

}  // namespace

void route_invocation(Desktop& desktop, const CommandHandler& handler, const std::string& name,
                      const Json& args, const Responder& responder) {
    if (handle_desktop_service(desktop, name, args, responder)) return;
    if (handler && handler(name, args, responder)) return;
    responder.reject(fmt::format("Command {} not found", name));
}

}  // namespace quorvy::platform
