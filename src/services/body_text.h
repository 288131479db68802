#pragma once
// Texts made from answer bodies: decoding by the charset an answer names, and the redactions that
// keep secrets an answer might echo out of error texts and log lines.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy {

// The body decoded by the charset that `content_type` names (UTF-8 when it names none or one
// that is not known), as UTF-8; undecodable bytes become U+FFFD.
std::string decode_body_text(std::string_view body, const std::optional<std::string>& content_type);

// At most this many bytes of an answer's body reach a message for the user.
inline constexpr std::size_t kReadableAnswerBytes = 300;

// What a message for the user says of a failed answer's body (already decoded, and with the
// secrets redacted): the message of the service's JSON error envelope when it is one; the status's
// reason phrase instead of an HTML or XML page; otherwise the text on one line. Cut to
// kReadableAnswerBytes; "" for an empty body.
std::string readable_answer_text(std::string_view text,
                                 const std::optional<std::string>& content_type, int status);

// `text` with every occurrence of each non-empty secret replaced by "[redacted]".
std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// `text` with the contents of every double-quoted string replaced by "…": reader messages quote
// the values they met, which may be codes or tokens.
std::string redact_quoted(std::string_view text);

// What a log line says instead of a sign-in endpoint's body: its size, and the error type when
// the body is the service's error envelope.
std::string withheld_body_summary(std::string_view body);

}  // namespace quorvy
