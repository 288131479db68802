/*
 * Turns a command's JSON arguments into typed values in one pass over its ArgSpec list, and words
 * the two refusals, for an absent key and for an unreadable value.
 */
#include "commands/command_args.h"

#include <fmt/format.h>

namespace quorvy::commands {

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reader_message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reader_message);
}

Result<CommandArgs, std::string> CommandArgs::read(std::string_view command,
                                                   const std::vector<ArgSpec>& specs,
                                                   const Json& args) {
    CommandArgs read_args;
    for (const ArgSpec& spec : specs) {
        const Json* value = nullptr;
        // Arguments that are no object count as having no keys, so a command with only optional
        // ones still reads.
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) value = &*it;
        }
        // Only optional arguments may be null; a null for a required one goes to its reader, whose
        // failure gives the invalid-args text and not the missing-key one.
        if (spec.optional && (value == nullptr || value->is_null())) continue;
        if (value == nullptr) return make_unexpected(missing_key_text(command, spec.key));
        auto parsed = spec.read(*value);
        if (!parsed) return make_unexpected(invalid_args_text(spec.key, command, parsed.error()));
        read_args.values_.insert_or_assign(spec.key, std::move(*parsed));
    }
    return read_args;
}

}  // namespace quorvy::commands
