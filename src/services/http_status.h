#pragma once
// Standard reason phrases of HTTP status codes. HTTP/2 answers carry none on the wire, so the
// program always takes them from this table.
#include <string>
#include <string_view>

namespace quorvy {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" when the code has no standard phrase.
std::string status_with_reason(int status);

}  // namespace quorvy
