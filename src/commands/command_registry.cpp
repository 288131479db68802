/*
 * Fills and searches the name-to-command map. Registration goes through one checked insertion, and
 * lookups hand out pointers into the map, so the registry must outlive them.
 */
#include "commands/command_registry.h"

namespace quorvy::commands {

void CommandRegistry::add_immediate(std::string name, std::function<ResultJson()> answer) {
    insert(Command{
        std::move(name),
        {},
        StateUse::not_needed,
        true,
        [answer = std::move(answer)](const CommandContext&) -> CommandResult { return answer(); },
        Work::quick});
}

const Command* CommandRegistry::find(std::string_view name) const {
    // std::string's ordering compares length and every byte, embedded NULs included, so only
    // an identical name is found.
    auto it = commands_.find(name);
    // Map nodes do not move, so the pointer stays valid while other commands are added.
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> CommandRegistry::commands() const {
    std::vector<const Command*> all;
    all.reserve(commands_.size());
    for (const auto& [name, command] : commands_) all.push_back(&command);
    return all;
}

void CommandRegistry::insert(Command command) {
    if (command.name.empty()) throw std::logic_error("a command needs a name");
    // Copied first: the command is moved into the map, yet the duplicate error still needs its
    // name.
    const std::string name = command.name;
    if (!commands_.emplace(name, std::move(command)).second) {
        throw std::logic_error("command registered twice: " + name);
    }
}

}  // namespace quorvy::commands
