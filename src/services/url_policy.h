#pragma once
// Which addresses the program may connect to: https anywhere, plain http only to a loopback host
// (127.0.0.0/8, localhost, [::1]) for development and tests. Everything else (file://, ftp://,
// http to another host) is refused before any connection is made.
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

struct CheckedUrl {
    std::string scheme;  // "https" or "http", lower case
    std::string host;    // as the URL parser gives it ("[::1]" for IPv6)
};

// The scheme and host of an allowed address, or why it is refused. The description never holds
// the address itself, which may carry a signature in its query.
Result<CheckedUrl, std::string> check_url_policy(std::string_view url);

bool is_loopback_host(std::string_view host);

}  // namespace quorvy
