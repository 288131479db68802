#pragma once
// Strict reading of the service's JSON answers: one JSON value per body, no key twice in any
// object, and typed field readers that refuse null outside optional fields and integers written
// with a fraction or an exponent. Records declare their fields with RecordReader in table order,
// so that "missing field `x`" names the first missing key of the table.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy {

// Keeps the keys in the order of the body, so that a record's errors follow the body's order.
using StrictJson = nlohmann::ordered_json;

// Why a body could not be read as the record asked for.
struct RecordReadError {
    std::string description;
    bool operator==(const RecordReadError&) const = default;
};

// Why `body` is not JSON, given the position (counting from 1) at which a parser gave up:
// "empty body", "the JSON text ends too early" or "not valid JSON at byte {}".
std::string json_syntax_error(std::string_view body, std::size_t position);

// Parses one JSON value surrounded at most by space, tab, line feed and carriage return.
// A key that occurs twice in any object fails with "duplicate field `{}`".
Result<StrictJson, RecordReadError> parse_strict_json(std::string_view body);

// Field readers: each answers false and sets `error` when the value does not fit.
bool read_json_value(const StrictJson& j, std::string& out, std::string& error);
bool read_json_value(const StrictJson& j, bool& out, std::string& error);
bool read_json_value(const StrictJson& j, std::int64_t& out, std::string& error);
bool read_json_value(const StrictJson& j, std::uint32_t& out, std::string& error);
bool read_json_value(const StrictJson& j, std::uint64_t& out, std::string& error);
// Any JSON value, taken as it is.
bool read_json_value(const StrictJson& j, StrictJson& out, std::string& error);
template <class T>
bool read_json_value(const StrictJson& j, std::vector<T>& out, std::string& error);
// null and a missing key leave the value absent.
template <class T>
bool read_json_value(const StrictJson& j, std::optional<T>& out, std::string& error);

// "string \"x\"", "integer `5`", "map", ... as used in type-mismatch descriptions.
std::string describe_json_value(const StrictJson& j);
std::string invalid_type(const StrictJson& j, std::string_view expected);

// Reads one JSON object into a record whose fields were declared in table order.
class RecordReader {
  public:
    explicit RecordReader(std::string_view record_name) : record_name_(record_name) {}

    template <class T>
    RecordReader& required(std::string_view key, T& out) {
        fields_.push_back({key, Presence::Required, &out, &read_erased<T>});
        return *this;
    }
    // A missing key or a null leaves the field absent.
    template <class T>
    RecordReader& optional(std::string_view key, std::optional<T>& out) {
        fields_.push_back({key, Presence::Optional, &out, &read_erased<std::optional<T>>});
        return *this;
    }
    // A missing key keeps the value `out` already holds; null is refused.
    template <class T>
    RecordReader& defaulted(std::string_view key, T& out) {
        fields_.push_back({key, Presence::Defaulted, &out, &read_erased<T>});
        return *this;
    }

    bool read(const StrictJson& j, std::string& error);

  private:
    enum class Presence { Required, Optional, Defaulted };
    struct Field {
        std::string_view key;
        Presence presence;
        void* target;
        bool (*reader)(const StrictJson&, void*, std::string&);
    };
    template <class T>
    static bool read_erased(const StrictJson& j, void* target, std::string& error) {
        return read_json_value(j, *static_cast<T*>(target), error);
    }

    std::string_view record_name_;
    std::vector<Field> fields_;
};

template <class T>
bool read_json_value(const StrictJson& j, std::vector<T>& out, std::string& error) {
    if (!j.is_array()) {
        error = invalid_type(j, "a sequence");
        return false;
    }
    out.clear();
    out.reserve(j.size());
    for (const auto& element : j) {
        T value{};
        if (!read_json_value(element, value, error)) return false;
        out.push_back(std::move(value));
    }
    return true;
}

template <class T>
bool read_json_value(const StrictJson& j, std::optional<T>& out, std::string& error) {
    if (j.is_null()) {
        out.reset();
        return true;
    }
    T value{};
    if (!read_json_value(j, value, error)) return false;
    out = std::move(value);
    return true;
}

// Reads a whole body as T (any type with a read_json_value overload).
template <class T>
Result<T, RecordReadError> read_strict_value(const StrictJson& j) {
    T value{};
    std::string error;
    if (!read_json_value(j, value, error)) return make_unexpected(RecordReadError{error});
    return value;
}

template <class T>
Result<T, RecordReadError> read_strict_body(std::string_view body) {
    auto parsed = parse_strict_json(body);
    if (!parsed) return make_unexpected(parsed.error());
    return read_strict_value<T>(*parsed);
}

}  // namespace quorvy
