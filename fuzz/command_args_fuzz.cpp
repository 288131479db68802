// The arguments the page sends with a command: the first byte picks one of the registered
// commands, the rest is the JSON of its arguments.
#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "commands/command_registry.h"
#include "commands/command_table.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvy::commands;
    static const auto registry = build_command_registry({});
    static const auto commands = registry->commands();
    if (size == 0 || commands.empty()) return 0;
    const Command& command = *commands[data[0] % commands.size()];
    const auto text = quorvy::fuzz::text_of(data + 1, size - 1);
    const auto args = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (args.is_discarded()) return 0;
    (void)CommandArgs::read(command.name, command.args, args);
    return 0;
}
