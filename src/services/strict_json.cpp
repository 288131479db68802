/*
 * Turns a response body into a JSON tree and then into typed values. The parser feeds its events
 * to StrictDomBuilder, which grows the tree and stops at a repeated key; the finished tree goes to
 * the read_json_value overloads, directly or through RecordReader, which picks the overload for
 * each declared field. Failures inside are a false return plus a description, and
 * parse_strict_json wraps that description in a RecordReadError. The integer readers depend on how
 * the parser stores numbers: without a sign as unsigned, negative ones as signed.
 */
#include "services/strict_json.h"

#include <fmt/format.h>

#include <limits>
#include <set>

#include "utils/text.h"

namespace quorvy {
namespace {

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object already
// holds (the default parser silently keeps one of the two values).
class StrictDomBuilder {
  public:
    // Keeps only a view of the body for error texts, so the body must outlive the builder.
    explicit StrictDomBuilder(std::string_view body) : body_(body) {}

    using number_integer_t = StrictJson::number_integer_t;
    using number_unsigned_t = StrictJson::number_unsigned_t;
    using number_float_t = StrictJson::number_float_t;
    using string_t = StrictJson::string_t;
    using binary_t = StrictJson::binary_t;

    bool null() { return add(StrictJson(nullptr)); }
    bool boolean(bool v) { return add(StrictJson(v)); }
    bool number_integer(number_integer_t v) { return add(StrictJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return add(StrictJson(v)); }
    bool number_float(number_float_t v, const string_t&) { return add(StrictJson(v)); }
    // The parser hands over its own buffer and allows it to be moved from.
    bool string(string_t& v) { return add(StrictJson(std::move(v))); }
    bool binary(binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) {
        if (!add(StrictJson::object())) return false;
        // Each open object has its own key set, so {"a":{"a":1}} is accepted while {"a":1,"a":2}
        // is not. Arrays add no set, so start_object and end_object must stay paired.
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) {
        // Inserted as a copy, because k is still needed for the message and for pending_key_.
        // Returning false ends the parse.
        if (!keys_.back().insert(k).second) {
            error_ = fmt::format("duplicate field `{}`", shorten_text(k, 64));
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return add(StrictJson::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    // Says where the text stops being JSON, in words for a user: the parser's own message
    // names its internals.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception&) {
        // Also reached for a number too large for a double, which the parser reports as an error
        // here.
        error_ = json_syntax_error(body_, position);
        return false;
    }

    // Moves the tree out, so call it once, after a successful parse.
    StrictJson take() { return std::move(root_); }
    const std::string& error() const { return error_; }

  private:
    // Places a value into the open container (or as the root) and opens it when it is one.
    bool add(StrictJson&& value) {
        // Asked before the value is moved, since a moved-from value no longer tells its type.
        const bool container = value.is_object() || value.is_array();
        StrictJson* placed = nullptr;
        if (stack_.empty()) {
            root_ = std::move(value);
            placed = &root_;
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(value));
            placed = &stack_.back()->back();
        } else {
            // Creates the member under the last key read. A nested object may overwrite
            // pending_key_ afterwards, as this member is already placed.
            placed = &(*stack_.back())[pending_key_];
            *placed = std::move(value);
        }
        if (container) stack_.push_back(placed);
        return true;
    }

    std::string_view body_;
    StrictJson root_;
    // Open containers from the root inwards. The pointers stay valid because only the innermost
    // container grows; its ancestors get no new elements until it is closed.
    std::vector<StrictJson*> stack_;
    std::vector<std::set<std::string>> keys_;
    std::string pending_key_;
    std::string error_;
};

}  // namespace

std::string json_syntax_error(std::string_view body, std::size_t position) {
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return "empty body";
    // The parser counts the end of input as one more character: the 6 bytes {"a":1 fail at
    // position 7, past the end, while {] fails at byte 2.
    if (position > body.size()) return "the JSON text ends too early";
    return fmt::format("not valid JSON at byte {}", position);
}

Result<StrictJson, RecordReadError> parse_strict_json(std::string_view body) {
    StrictDomBuilder builder(body);
    bool ok = false;
    try {
        ok = StrictJson::sax_parse(body, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception&) {
        return make_unexpected(RecordReadError{"not valid JSON"});
    }
    // A false result has error_ set, by key, binary or parse_error.
    if (!ok) return make_unexpected(RecordReadError{builder.error()});
    return builder.take();
}

std::string describe_json_value(const StrictJson& j) {
    switch (j.type()) {
        case StrictJson::value_t::null:
            return "null";
        case StrictJson::value_t::boolean:
            return fmt::format("boolean `{}`", j.get<bool>());
        case StrictJson::value_t::number_integer:
        case StrictJson::value_t::number_unsigned:
            return fmt::format("integer `{}`", j.dump());
        case StrictJson::value_t::number_float:
            return fmt::format("floating point `{}`", j.dump());
        case StrictJson::value_t::string:
            return fmt::format(
                "string {}",
                shorten_text(j.dump(-1, ' ', false, StrictJson::error_handler_t::replace), 80));
        case StrictJson::value_t::array:
            return "sequence";
        case StrictJson::value_t::object:
            return "map";
        default:
            return "unexpected value";
    }
}

std::string invalid_type(const StrictJson& j, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(j), expected);
}

bool read_json_value(const StrictJson& j, std::string& out, std::string& error) {
    if (!j.is_string()) {
        error = invalid_type(j, "a string");
        return false;
    }
    out = j.get<std::string>();
    return true;
}

bool read_json_value(const StrictJson& j, bool& out, std::string& error) {
    if (!j.is_boolean()) {
        error = invalid_type(j, "a boolean");
        return false;
    }
    out = j.get<bool>();
    return true;
}

// is_number_integer() is false for every number written with a fraction or an exponent, since
// those arrive as floating point whatever their value.
bool read_json_value(const StrictJson& j, std::int64_t& out, std::string& error) {
    // Must come before the signed case: is_number_integer() is true for unsigned values too, and
    // reading 9223372036854775808 as signed would wrap to a negative number.
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            error = fmt::format("invalid value: integer `{}`, expected i64", v);
            return false;
        }
        out = static_cast<std::int64_t>(v);
        return true;
    }
    if (j.is_number_integer()) {
        out = j.get<std::int64_t>();
        return true;
    }
    error = invalid_type(j, "i64");
    return false;
}

bool read_json_value(const StrictJson& j, std::uint32_t& out, std::string& error) {
    if (!j.is_number_integer()) {
        error = invalid_type(j, "u32");
        return false;
    }
    // A negative number is stored as signed, so -1 fails the first test and 4294967296 the second;
    // both are reported as a bad value, not as a bad type.
    if (!j.is_number_unsigned() ||
        j.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        error = fmt::format("invalid value: integer `{}`, expected u32", j.dump());
        return false;
    }
    out = static_cast<std::uint32_t>(j.get<std::uint64_t>());
    return true;
}

bool read_json_value(const StrictJson& j, std::uint64_t& out, std::string& error) {
    if (!j.is_number_integer()) {
        error = invalid_type(j, "u64");
        return false;
    }
    // Only a negative value is out of range here; a signed value of zero or more converts
    // unchanged.
    if (!j.is_number_unsigned() && j.get<std::int64_t>() < 0) {
        error = fmt::format("invalid value: integer `{}`, expected u64", j.dump());
        return false;
    }
    out = j.get<std::uint64_t>();
    return true;
}

bool read_json_value(const StrictJson& j, StrictJson& out, std::string&) {
    out = j;
    return true;
}

// Goes through the body first and looks for missing fields afterwards, so a wrong type is reported
// ahead of a missing key: with id and name required, {"name":5} complains about the 5, not about
// id. Keys without a declared field are ignored. On failure, fields read earlier have already been
// written to the record.
bool RecordReader::read(const StrictJson& j, std::string& error) {
    if (!j.is_object()) {
        error = invalid_type(j, fmt::format("struct {}", record_name_));
        return false;
    }
    std::vector<bool> seen(fields_.size(), false);
    for (const auto& [key, value] : j.items()) {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].key != key) continue;
            seen[i] = true;
            if (!fields_[i].reader(value, fields_[i].target, error)) return false;
            break;
        }
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // Optional and defaulted fields may be absent; their targets then keep what they held
        // before the call.
        if (!seen[i] && fields_[i].presence == Presence::Required) {
            error = fmt::format("missing field `{}`", fields_[i].key);
            return false;
        }
    }
    return true;
}

}  // namespace quorvy
