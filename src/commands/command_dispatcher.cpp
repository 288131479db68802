#include "commands/command_dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "utils/logger.h"
#include "utils/runtime.h"

namespace quorvy::commands {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto log = get_logger("quorvy_desktop_lib::commands::command_dispatcher");
    return log;
}

// Reads the arguments, runs the body and answers. A body that throws broke an invariant: the
// page still gets one answer, and the log keeps the reason.
void run_command(const Command& command, const nlohmann::json& args,
                 std::shared_ptr<AppState> state, const Responder& reply) {
    try {
        auto read = CommandArgs::read(command.name, command.args, args);
        if (!read) {
            // The refusal text may quote a value the page sent (a sign-in code), so it stays out
            // of the log.
            logger()->debug("command {} refused its arguments", command.name);
            reply.reject(std::move(read.error()));
            return;
        }
        CommandContext context(command.name, std::move(*read), std::move(state));
        CommandResult result = command.body(context);
        if (result) {
            reply.resolve(std::move(*result));
        } else {
            reply.reject(std::move(result.error()));
        }
    } catch (const std::exception& e) {
        logger()->error("command {} failed: {}", command.name, e.what());
        reply.reject(fmt::format("Command {} failed: {}", command.name, e.what()));
    } catch (...) {
        logger()->error("command {} failed with an unknown exception", command.name);
        reply.reject(fmt::format("Command {} failed: unknown error", command.name));
    }
}

static_assert(std::is_convertible_v<CommandDispatcher, CommandHandler>,
              "the dispatcher serves as the desktop's command handler");

}  // namespace

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     std::shared_ptr<AppStateCell> state, SpawnTask spawn)
    : registry_(std::move(registry)), state_(std::move(state)), spawn_(std::move(spawn)) {
    if (!registry_ || !state_ || !spawn_) {
        throw std::invalid_argument("CommandDispatcher needs a registry, a state cell and a pool");
    }
}

void spawn_on_worker_pool(std::function<void()> task) {
    worker_pool().spawn(std::move(task));
}

bool CommandDispatcher::operator()(const std::string& name, const nlohmann::json& args,
                                   const Responder& responder) const {
    const Command* command = registry_->find(name);
    if (command == nullptr) {
        logger()->debug("no command named {:?}", name);
        return false;
    }
    if (command->immediate) {
        run_command(*command, args, nullptr, responder);
        return true;
    }

    // The task keeps the registry alive for as long as it holds `command`.
    auto start = [registry = registry_, command, args, responder,
                  spawn = spawn_](std::shared_ptr<AppState> state) mutable {
        auto task = [registry, command, args = std::move(args), responder,
                     state = std::move(state)]() mutable {
            run_command(*command, args, std::move(state), responder);
        };
        try {
            spawn(std::move(task));
        } catch (const std::exception& e) {
            logger()->error("command {} could not be started: {}", command->name, e.what());
            responder.reject(fmt::format("Command {} failed: {}", command->name, e.what()));
        }
    };

    if (command->state == StateUse::not_needed) {
        start(nullptr);
    } else {
        state_->when_set([start = std::move(start)](
                             const std::shared_ptr<AppState>& state) mutable { start(state); });
    }
    return true;
}

void register_bridge_commands(CommandRegistry& registry, OnDemandProbe probe) {
    registry.add_immediate(
        std::string(kIsOnDemandSupported),
        [probe = std::move(probe)]() -> ResultJson { return ResultJson(probe ? probe() : false); });
}

}  // namespace quorvy::commands
