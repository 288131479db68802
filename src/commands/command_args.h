#pragma once
// Typed reading of a command's JSON arguments, with the bridge's fixed error texts. A command
// declares its arguments as a list of ArgSpec; the dispatcher reads them all before the body
// runs, so a body only ever sees arguments that have the declared types.
#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/strict_json.h"
#include "utils/result.h"

namespace quorvy::commands {

using Json = nlohmann::json;

// "command {} missing required key {}": the argument key itself is absent.
std::string missing_key_text(std::string_view command, std::string_view key);
// "invalid args `{}` for command `{}`: {}": the value under the key cannot be read.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reader_message);

// Reads one argument value: the parsed value, or the reader's message.
using ArgReader = std::function<Result<std::any, std::string>(const Json&)>;

// One declared argument of a command.
struct ArgSpec {
    std::string key;  // camelCase, as the page sends it
    // The JSON type in the page contract's notation: {"type": "string"},
    // {"type": "integer", "format": "u32"}, {"type": "record", "record": "ScanSettings"}, ...
    Json type;
    bool optional = false;  // absent or null reads as no value
    ArgReader read;
};

template <class T>
struct ArgType;  // the contract type of each plain argument type

template <>
struct ArgType<std::string> {
    static Json type() { return {{"type", "string"}}; }
};
template <>
struct ArgType<bool> {
    static Json type() { return {{"type", "boolean"}}; }
};
template <>
struct ArgType<std::uint32_t> {
    static Json type() { return {{"type", "integer"}, {"format", "u32"}}; }
};
template <>
struct ArgType<std::vector<std::string>> {
    static Json type() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }
};

namespace detail {
template <class T, class Reader>
ArgReader erase_reader(Reader reader) {
    return [reader = std::move(reader)](const Json& value) -> Result<std::any, std::string> {
        Result<T, std::string> read = reader(value);
        if (!read) return make_unexpected(std::move(read.error()));
        return std::any(std::move(*read));
    };
}

// Reads a T with the strict readers (read_json_value), which give the reader messages the page
// knows: "invalid type: string \"true\", expected a boolean", "missing field `filePath`", ...
template <class T>
Result<T, std::string> read_strict(const Json& value) {
    T out{};
    std::string error;
    if (!read_json_value(StrictJson(value), out, error)) return make_unexpected(std::move(error));
    return out;
}
}  // namespace detail

// A required argument of a plain type: arg<std::string>("fileId").
template <class T>
ArgSpec arg(std::string key) {
    return ArgSpec{std::move(key), ArgType<T>::type(), false,
                   detail::erase_reader<T>(&detail::read_strict<T>)};
}

// An optional argument of a plain type: absent or null reads as no value.
template <class T>
ArgSpec optional_arg(std::string key) {
    ArgSpec spec = arg<T>(std::move(key));
    spec.optional = true;
    return spec;
}

// A required argument holding a record, read by the owning module's read_json_value overload
// (a RecordReader of services/strict_json.h); its message, such as "missing field `filePath`",
// becomes the last part of the invalid-args text.
template <class T>
ArgSpec record_arg(std::string key, std::string record_name) {
    return ArgSpec{std::move(key), Json{{"type", "record"}, {"record", std::move(record_name)}},
                   false, detail::erase_reader<T>(&detail::read_strict<T>)};
}

// The arguments of one invocation, read and typed.
class CommandArgs {
  public:
    // Reads every declared argument in declaration order; the first failure gives the bridge's
    // text. Keys that are not declared are ignored.
    static Result<CommandArgs, std::string> read(std::string_view command,
                                                 const std::vector<ArgSpec>& specs,
                                                 const Json& args);

    // A declared required argument. Asking for an undeclared key or another type is a broken
    // invariant and throws.
    template <class T>
    const T& get(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) {
            throw std::logic_error("argument not declared or not present: " + std::string(key));
        }
        return std::any_cast<const T&>(it->second);
    }

    // A declared optional argument; no value when absent or null.
    template <class T>
    std::optional<T> get_optional(std::string_view key) const {
        auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return std::any_cast<const T&>(it->second);
    }

  private:
    std::map<std::string, std::any, std::less<>> values_;
};

}  // namespace quorvy::commands
