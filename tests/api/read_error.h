#pragma once
// The reader's description of why a body does not read as T, or "" when it reads.
#include <string>
#include <string_view>

#include "services/api_readers.h"

namespace quorvy {

template <class T>
std::string read_error(std::string_view body) {
    auto r = read_api_record<T>(body);
    return r ? std::string() : r.error().description;
}

}  // namespace quorvy
