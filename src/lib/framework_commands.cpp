/*
 * Answers the page's calls for desktop services and hands every other name to the core's handler.
 * An invocation is looked up in the service table, its arguments are read against the declared
 * list, and only then does the matching branch run. Replies go through the Responder, for the
 * dialogs from a callback that holds its own copy of it.
 */
#include "lib/framework_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quorvy::platform {
namespace {

using Json = nlohmann::json;
using commands::arg;
using commands::CommandArgs;
using commands::optional_arg;

// For services without a result: success reaches the page as null, failure as the error text.
void answer(const Responder& responder, const Result<void, std::string>& outcome) {
    if (outcome) {
        responder.resolve(Json(nullptr));
    } else {
        responder.reject(outcome.error());
    }
}

// The returned pointer refers into the static table and so stays valid after the call; null means
// the name belongs to no desktop service.
const DesktopService* find_desktop_service(std::string_view name) {
    for (const DesktopService& service : desktop_services()) {
        if (service.name == name) return &service;
    }
    return nullptr;
}

// Expects a name from the table and arguments already read against its entry. A new service needs
// both a table entry and a branch here, since a name without a branch would leave the page without
// an answer.
void serve(Desktop& desktop, std::string_view name, const CommandArgs& args,
           const Responder& responder) {
    if (name == kPickFolder) {
        desktop.dialogs().pick_folder(args.get_optional<std::string>("title"),
                                      args.get_optional<std::string>("defaultPath"),
                                      [responder](std::optional<std::string> dir) {
                                          // No chosen folder is a normal outcome, answered with
                                          // null and not with an error.
                                          responder.resolve(dir ? Json(*dir) : Json(nullptr));
                                      });
    } else if (name == kAskWarning) {
        desktop.dialogs().ask_warning(
            args.get_optional<std::string>("title").value_or("Quorvy Desktop"),
            args.get<std::string>("message"),
            [responder](bool yes) { responder.resolve(Json(yes)); });
    } else if (name == kOpenUrl) {
        answer(responder, desktop.opener().open_url(args.get<std::string>("url")));
    } else if (name == kAppVersion) {
        responder.resolve(Json(QUORVY_VERSION));
    } else if (name == kRestart) {
        // Answered first, because the restart may end the process before a later reply could reach
        // the page.
        responder.resolve(Json(nullptr));
        desktop.process().restart();
    }
}

}  // namespace

const std::vector<DesktopService>& desktop_services() {
    static const std::vector<DesktopService> services{
        {kPickFolder,
         {optional_arg<std::string>("title"), optional_arg<std::string>("defaultPath")}},
        {kAskWarning, {arg<std::string>("message"), optional_arg<std::string>("title")}},
        {kOpenUrl, {arg<std::string>("url")}},
        {kAppVersion, {}},
        {kRestart, {}},
    };
    return services;
}

void route_invocation(Desktop& desktop, const CommandHandler& handler, const std::string& name,
                      const Json& args, const Responder& responder) {
    if (const DesktopService* service = find_desktop_service(name)) {
        auto read = CommandArgs::read(name, service->args, args);
        // Arguments that do not fit the declaration are refused before the service has done
        // anything.
        if (!read) return responder.reject(read.error());
        serve(desktop, name, *read, responder);
        return;
    }
    // The handler returns true when it has taken the name and with it the duty to answer. An empty
    // handler counts as not taking it.
    if (handler && handler(name, args, responder)) return;
    responder.reject(fmt::format("Command {} not found", name));
}

}  // namespace quorvy::platform
