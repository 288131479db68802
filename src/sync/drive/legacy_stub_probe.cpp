/*
 * Decides from the shape of the parsed JSON whether some bytes are a stub record, without building
 * the record. is_legacy_stub parses the bytes and passes the values to fits, guided by kFields.
 * That one table serves both forms: an array is matched by position, an object by key.
 */
#include "sync/drive/legacy_stub_probe.h"

#include <array>
#include <limits>

#include "services/strict_json.h"

namespace quorvy {
namespace {

enum class Type { String, OptionalString, OptionalInt, Version };

// `required` matters for the object form alone; in the array form an absent optional value must
// still hold its place as null.
struct Field {
    const char* key;
    Type type;
    bool required;
};

// In the record's key order.
constexpr std::array<Field, 10> kFields = {{
    {"id", Type::String, true},
    {"name", Type::String, true},
    {"size", Type::OptionalInt, false},
    {"mime_type", Type::OptionalString, false},
    {"visibility", Type::OptionalString, false},
    {"remote_updated_at", Type::String, true},
    {"contact_id", Type::OptionalString, false},
    {"company_id", Type::OptionalString, false},
    {"folder_id", Type::OptionalString, false},
    {"version", Type::Version, true},
}};

bool fits(const StrictJson& value, Type type) {
    switch (type) {
        case Type::String:
            return value.is_string();
        case Type::OptionalString:
            return value.is_null() || value.is_string();
        case Type::OptionalInt:
            return value.is_null() || value.is_number_integer();
        case Type::Version:
            // The range is tested at 64 bits, before any narrowing: 4294967295 fits, 4294967296
            // does not.
            if (value.is_number_unsigned()) {
                return value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
            }
            // A signed value must also be non-negative, so -1 is refused, as is a fraction such as
            // 1.5.
            return value.is_number_integer() && value.get<std::int64_t>() >= 0 &&
                   value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    }
    return false;
}

}  // namespace

bool is_legacy_stub(std::string_view bytes) {
    const auto parsed = parse_strict_json(bytes);
    if (!parsed) return false;
    const auto& doc = *parsed;
    if (doc.is_array()) {
        // With equal sizes, the index below is valid for both the array and kFields.
        if (doc.size() != kFields.size()) return false;
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (!fits(doc[i], kFields[i].type)) return false;
        }
        return true;
    }
    if (!doc.is_object()) return false;
    for (const auto& field : kFields) {
        const auto it = doc.find(field.key);
        if (it == doc.end()) {
            if (field.required) return false;
            continue;
        }
        // An optional key may be missing, but once present its type counts: a size of "12" in
        // quotes fails.
        if (!fits(*it, field.type)) return false;
    }
    return true;
}

}  // namespace quorvy
