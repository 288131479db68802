/*
 * Lets the page ask for a newer version and install it, with the download's progress sent as
 * events. Both commands take their own share of the updater from the state, fail with one common
 * text when there is none, and hand on the runtime's stop token.
 */
#include "commands/update_commands.h"

#include "app/desktop.h"
#include "utils/event_sink.h"
#include "utils/runtime.h"

namespace quorvy::commands {
namespace {

constexpr const char* kNotConfigured = "Updates are not available in this installation";

// A stop of the program ends a check or download in progress.
std::stop_token stop_of(const AppState& state) {
    // A default stop_token has no stop state and never reports a stop, so without a runtime the
    // work simply runs to its end.
    return state.runtime ? state.runtime->stop_token() : std::stop_token{};
}

}  // namespace

ResultJson to_json(const UpdateInfo& info) {
    ResultJson out = ResultJson::object();
    out["version"] = info.version;
    // A missing value becomes null rather than a missing key, so the object has the same shape for
    // every update.
    out["notes"] = info.notes ? ResultJson(*info.notes) : ResultJson(nullptr);
    out["date"] = info.date ? ResultJson(*info.date) : ResultJson(nullptr);
    return out;
}

ResultJson to_json(const UpdateDownloadEvent& event) {
    using Kind = UpdateDownloadEvent::Kind;
    ResultJson out = ResultJson::object();
    out["event"] = event.kind == Kind::Started    ? "Started"
                   : event.kind == Kind::Progress ? "Progress"
                                                  : "Finished";
    // The three keys are present in each event, and a length is filled only for its own kind: a
    // Progress of 1024 bytes gives contentLength null and chunkLength 1024. A Started event of
    // unknown size has null here too.
    out["contentLength"] = event.kind == Kind::Started && event.content_length
                               ? ResultJson(*event.content_length)
                               : ResultJson(nullptr);
    out["chunkLength"] =
        event.kind == Kind::Progress ? ResultJson(event.chunk_length) : ResultJson(nullptr);
    return out;
}

void register_update_commands(CommandRegistry& registry) {
    // Both wait on the network: they run as waiting work (the default), never on the quick pool.
    registry.add("check_for_update", {}, [](const CommandContext& context) -> CommandResult {
        const std::shared_ptr<Updater> updater = context.state().updater;
        if (!updater) return make_unexpected(std::string(kNotConfigured));
        auto found = updater->check(stop_of(context.state()));
        if (!found) return make_unexpected(std::move(found.error()));
        // No update is a success with the value null, which the page can tell from a failed check.
        return *found ? to_json(**found) : ResultJson(nullptr);
    });
    registry.add(
        "install_update", {}, [](const CommandContext& context) -> Result<void, std::string> {
            const std::shared_ptr<Updater> updater = context.state().updater;
            if (!updater) return make_unexpected(std::string(kNotConfigured));
            Desktop* desktop = context.state().desktop;
            // Without a desktop the installation still runs, only unreported. The callback keeps
            // this plain pointer, so the desktop has to outlive the install call.
            EventSink* events = desktop != nullptr ? &desktop->events() : nullptr;
            return updater->install(
                [events](const UpdateDownloadEvent& e) {
                    if (events) {
                        events->emit("update_download_progress", nlohmann::json(to_json(e)));
                    }
                },
                stop_of(context.state()));
        });
}

}  // namespace quorvy::commands
