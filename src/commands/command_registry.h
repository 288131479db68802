#pragma once
// The table of commands the page may invoke: name, declared arguments, whether the body needs
// the application state, and the body. Each command family registers its commands once at start;
// the table is read-only while the dispatcher serves it.
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "commands/command_args.h"
#include "utils/result.h"

namespace quorvy::commands {

// Command results keep their records' declared key order.
using ResultJson = nlohmann::ordered_json;
// The JSON answer on success, or one human-readable error text.
using CommandResult = Result<ResultJson, std::string>;

// What a body is given: its name, its read arguments, unless registered stateless the
// application state, and the stop token that the program's shutdown requests.
class CommandContext {
  public:
    CommandContext(std::string_view command, CommandArgs args, std::shared_ptr<AppState> state,
                   std::stop_token stop = {})
        : command_(command),
          args_(std::move(args)),
          state_(std::move(state)),
          stop_(std::move(stop)) {}

    std::string_view command() const { return command_; }
    const CommandArgs& args() const { return args_; }
    // The application state; never null for a command registered as needing it.
    AppState& state() const { return *state_; }
    const std::shared_ptr<AppState>& state_ptr() const { return state_; }
    // Every wait of the body honours it (see utils/runtime.h).
    const std::stop_token& stop() const { return stop_; }

  private:
    std::string command_;
    CommandArgs args_;
    std::shared_ptr<AppState> state_;
    std::stop_token stop_;
};

using CommandBody = std::function<CommandResult(const CommandContext&)>;

enum class StateUse { needed, not_needed };

// Where a body runs (rules in utils/runtime.h). `waits`: it may wait for the network, a child
// process, a device, the credential store or slow file work; it runs on the elastic blocking
// pool. `quick`: memory, the local database and small local files only; it runs on the small
// quick pool, which waiting work never occupies, so a slow server cannot delay it.
enum class Work { waits, quick };

struct Command {
    std::string name;
    std::vector<ArgSpec> args;
    StateUse state = StateUse::needed;
    // Answered on the invoking thread without a task and without the state.
    bool immediate = false;
    CommandBody body;
    Work work = Work::waits;
};

class CommandRegistry {
  public:
    // Adds a command whose body receives the application state. `body` returns either
    // CommandResult, or Result<void, std::string> for a command that answers null on success.
    // A command counts as waiting unless it declares itself quick. Adding a name twice is a
    // broken invariant and throws.
    template <class Body>
    void add(std::string name, std::vector<ArgSpec> args, Body body, Work work = Work::waits) {
        insert(Command{std::move(name), std::move(args), StateUse::needed, false,
                       to_command_body(std::move(body)), work});
    }

    // As add, for a command that must work before the set-up has stored the state.
    template <class Body>
    void add_stateless(std::string name, std::vector<ArgSpec> args, Body body,
                       Work work = Work::waits) {
        insert(Command{std::move(name), std::move(args), StateUse::not_needed, false,
                       to_command_body(std::move(body)), work});
    }

    // A command without arguments or state whose answer is computed on the invoking thread at
    // once; `answer` must be quick and must not throw.
    void add_immediate(std::string name, std::function<ResultJson()> answer);

    // Exact, byte-for-byte, case-sensitive lookup; null when no command has that name.
    const Command* find(std::string_view name) const;

    // Every registered command, by name.
    std::vector<const Command*> commands() const;

  private:
    template <class Body>
    static CommandBody to_command_body(Body body) {
        using Returned = std::invoke_result_t<Body&, const CommandContext&>;
        if constexpr (std::is_same_v<Returned, Result<void, std::string>>) {
            return [body = std::move(body)](const CommandContext& context) -> CommandResult {
                Result<void, std::string> done = body(context);
                if (!done) return make_unexpected(std::move(done.error()));
                return ResultJson(nullptr);
            };
        } else {
            static_assert(std::is_convertible_v<Returned, CommandResult>,
                          "a command body returns CommandResult or Result<void, std::string>");
            return CommandBody(std::move(body));
        }
    }

    void insert(Command command);

    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace quorvy::commands
