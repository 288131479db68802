#pragma once
// Reading the few fields the engine takes from the service's JSON answers.
#include <optional>
#include <string>

#include "services/strict_json.h"

namespace quorvy {

// answer.data.<key> when it is a text; none otherwise (no data object, missing, other type).
inline std::optional<std::string> data_text(const StrictJson& answer, const char* key) {
    if (!answer.is_object()) return std::nullopt;
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_object()) return std::nullopt;
    const auto value = data->find(key);
    if (value == data->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace quorvy
