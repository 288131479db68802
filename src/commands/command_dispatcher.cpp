/*
 * Answers a page's call by name: the dispatcher finds the command in the registry and runs it on
 * the spot when it is immediate, else packs it as a task for the quick or the blocking pool, after
 * the AppState is set if the command uses it. In both cases run_command reads the arguments, runs
 * the body and resolves or rejects. More than one path may try to answer the same call, which
 * relies on the responder keeping the first answer and dropping later ones.
 */
#include "commands/command_dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "utils/logger.h"

namespace quorvy::commands {
namespace {

constexpr auto logger = target_logger<"quorvy_desktop_lib::commands::command_dispatcher">;

// Reads the arguments, runs the body and answers. A body that throws broke an invariant: the
// page still gets one answer, and the log keeps the reason.
void run_command(const Command& command, const nlohmann::json& args,
                 std::shared_ptr<AppState> state, std::stop_token stop, const Responder& reply) {
    // The argument reading is inside the try as well, so a reader that throws also ends in a
    // rejection.
    try {
        auto read = CommandArgs::read(command.name, command.args, args);
        if (!read) {
            // The refusal text may quote a value the page sent (a sign-in code), so it stays out
            // of the log.
            logger()->debug("command {} refused its arguments", command.name);
            reply.reject(std::move(read.error()));
            return;
        }
        // The state is null here for immediate commands and for those declared as not needing it,
        // so their bodies must not use it.
        CommandContext context(command.name, std::move(*read), std::move(state), std::move(stop));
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

std::string shutting_down_text(std::string_view command) {
    return fmt::format("Command {} was not run: Quorvy Desktop is shutting down", command);
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     std::shared_ptr<AppStateCell> state,
                                     std::shared_ptr<Runtime> runtime)
    : registry_(std::move(registry)), state_(std::move(state)), runtime_(std::move(runtime)) {
    // Checked once here, so that operator() can use all three without a null test.
    if (!registry_ || !state_ || !runtime_) {
        throw std::invalid_argument(
            "CommandDispatcher needs a registry, a state cell and a runtime");
    }
}

// False means that no such command exists and that the responder was not used, so the caller has
// to answer. True means that the answer is taken care of here, even when it is a refusal.
bool CommandDispatcher::operator()(const std::string& name, const nlohmann::json& args,
                                   const Responder& responder) const {
    const Command* command = registry_->find(name);
    if (command == nullptr) {
        logger()->debug("no command named {:?}", name);
        return false;
    }
    if (runtime_->stop_requested()) {
        responder.reject(shutting_down_text(name));
        return true;
    }
    // Runs on the calling thread and holds it until the body is done, so only short work belongs
    // here.
    if (command->immediate) {
        run_command(*command, args, nullptr, runtime_->stop_token(), responder);
        return true;
    }

    // The task keeps the registry alive for as long as it holds `command`.
    auto start = [registry = registry_, command, args, responder,
                  runtime = runtime_](std::shared_ptr<AppState> state) mutable {
        // A task dropped unrun by the shutdown answers with the shutdown's text.
        // (Answered already when it ran: the later answer is dropped.)
        struct Unrun {
            Unrun(Responder r, std::string n) : responder(std::move(r)), name(std::move(n)) {}
            ~Unrun() { responder.reject(shutting_down_text(name)); }
            Responder responder;
            std::string name;
        };
        // Shared, so that moving or copying the task does not fire the destructor; it runs when
        // the last holder goes. This local pointer is one of them until the function ends, so when
        // spawn throws, the rejection in the catch below comes before the shutdown text.
        auto unrun = std::make_shared<Unrun>(responder, command->name);
        auto task = [registry, command, args = std::move(args), responder, unrun,
                     stop = runtime->stop_token(), state = std::move(state)]() mutable {
            (void)unrun;  // held only for its destructor
            run_command(*command, args, std::move(state), stop, responder);
        };
        WorkerPool& pool = command->work == Work::quick ? runtime->quick() : runtime->blocking();
        try {
            if (!pool.spawn(std::move(task))) responder.reject(shutting_down_text(command->name));
        } catch (const std::exception& e) {
            logger()->error("command {} could not be started: {}", command->name, e.what());
            responder.reject(fmt::format("Command {} failed: {}", command->name, e.what()));
        }
    };

    if (command->state == StateUse::not_needed) {
        start(nullptr);
    } else {
        // A call that comes before the state is set waits for it and does not fail.
        state_->when_set([start = std::move(start)](
                             const std::shared_ptr<AppState>& state) mutable { start(state); });
    }
    return true;
}

// The probe is asked at each call, and an empty one answers false. As an immediate command it
// needs neither state nor pool.
void register_bridge_commands(CommandRegistry& registry, OnDemandProbe probe) {
    registry.add_immediate(
        std::string(kIsOnDemandSupported),
        [probe = std::move(probe)]() -> ResultJson { return ResultJson(probe ? probe() : false); });
}

}  // namespace quorvy::commands
