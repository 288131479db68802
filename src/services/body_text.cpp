/*
 * Turns the bytes of an answer into UTF-8 and cuts text down to what a user message or a log line
 * may show. readable_answer_text expects text that decode_body_text has already decoded and
 * redact_secrets has gone over, since it does neither itself. withheld_body_summary works on the
 * body directly and gives away only its size and a checked error type. The functions share no
 * state. Malformed input leads to a fallback instead of an exception: the JSON parser runs with
 * exceptions off, and ICU reports through status codes.
 */
#include "services/body_text.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "services/http_status.h"
#include "utils/text.h"
#include "utils/utf8.h"

namespace quorvy {
namespace {

std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
    if (!content_type) return std::nullopt;
    const std::string lower = ascii_lower(*content_type);
    const auto at = lower.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    // The offset comes from the lower-cased copy, so "Charset=" matches too, but the name is cut
    // from the original and keeps its case. From `text/html; Charset="ISO-8859-1" ; x=1` the cut
    // at the semicolon leaves the quoted name and a blank, and the steps below reduce that to
    // ISO-8859-1.
    std::string value = content_type->substr(at + 8);
    const auto end = value.find(';');
    if (end != std::string::npos) value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Trailing blanks must be gone by now, or the closing quote would not be the last character
    // and both quotes would stay. The size check keeps a lone quote from counting as a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return std::nullopt;
    return value;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

// Decodes with ICU; none when ICU does not know the charset.
std::optional<std::string> decode_with(const char* charset, std::string_view body) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(charset, &status));
    if (U_FAILURE(status) || !conv) return std::nullopt;
    // Undecodable input becomes U+FFFD rather than the converter's own substitution byte.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
    // Two UTF-16 units per input byte plus a margin. If a converter needed more, ICU would report
    // an overflow, which counts as a failure below and gives none.
    std::vector<UChar> wide(body.size() * 2 + 16);
    // ICU functions return at once when the status passed in already holds a failure, so each
    // conversion starts from a fresh one.
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                    body.data(), static_cast<int32_t>(body.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for its two
    // units), so 10 units need at most 30 bytes and get 34.
    std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n,
                       0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bool looks_like_markup(std::string_view text, const std::optional<std::string>& content_type) {
    if (content_type) {
        const std::string type = ascii_lower(*content_type);
        if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos) {
            return true;
        }
    }
    // Catches a page whose content type is missing or misleading. Only the very first character
    // counts, so leading blanks must be stripped before the call.
    return !text.empty() && text.front() == '<';
}

// The message of the service's error envelope ({"error": {"message": ...}} or {"message": ...}),
// or of a bare {"error": "..."}; none when the body is no such object.
std::optional<std::string> envelope_message(std::string_view text) {
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object and so gives none.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto text_at = [](const nlohmann::json& object,
                            const char* key) -> std::optional<std::string> {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    };
    // The most specific text wins: {"error": {"code": 5}, "message": "Expired"} falls through to
    // "Expired", and {"error": "denied"} reaches the last return. An empty or non-string value
    // counts as absent, so the search goes on.
    if (const auto error = json.find("error"); error != json.end() && error->is_object()) {
        if (auto message = text_at(*error, "message")) return message;
    }
    if (auto message = text_at(json, "message")) return message;
    return text_at(json, "error");
}

// Line breaks, tabs and other control characters become blanks; runs of blanks become one.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be
        // negative, compare below 0x20 and be lost as blanks.
        const bool blank = static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ' ';
        if (blank) {
            // A blank is added only after a visible character, which drops leading blanks as well
            // as repeats: "\n a\r\n\tb " becomes "a b " here, and the last blank goes after the
            // loop.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::string readable_answer_text(std::string_view text,
                                 const std::optional<std::string>& content_type, int status) {
    std::string line = one_line(text);
    if (line.empty()) return line;
    // The check takes the cleaned line, so a page that starts with line breaks still has '<' in
    // front. It comes before the JSON attempt, so an answer labelled as HTML is never searched for
    // a message.
    if (looks_like_markup(line, content_type)) {
        const std::string_view reason = reason_phrase(status);
        return reason.empty() ? status_with_reason(status) : std::string(reason);
    }
    if (auto message = envelope_message(text)) line = one_line(*message);
    return shorten_text(line, kReadableAnswerBytes);
}

std::string decode_body_text(std::string_view body,
                             const std::optional<std::string>& content_type) {
    if (body.empty()) return {};
    if (auto charset = charset_of(content_type)) {
        // A named charset is tried even when the bytes would also pass as UTF-8, because the same
        // bytes can mean other characters in it. An unknown name or a failed conversion falls
        // through to UTF-8.
        if (auto text = decode_with(charset->c_str(), body)) return *text;
    }
    if (is_valid_utf8(body)) return std::string(body);
    if (auto text = decode_with("UTF-8", body)) return *text;
    return {};
}

std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
    static constexpr std::string_view kMark = "[redacted]";
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes behind the inserted mark. Otherwise a secret such as "red" would be
        // found inside "[redacted]" again and again and the loop would not end.
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kMark.size())) {
            text.replace(at, secret.size(), kMark);
        }
    }
    return text;
}

std::string redact_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inside = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inside) {
            // A backslash hides the next character too, so an escaped quote does not end the
            // string: `got "a\"b" here` becomes `got "…" here`. A backslash at the very end has
            // nothing to skip.
            if (c == '\\' && i + 1 < text.size()) {
                ++i;
            } else if (c == '"') {
                out += "…\"";
                inside = false;
            }
            continue;
        }
        out += c;
        if (c == '"') inside = true;
    }
    // A string cut off before its closing quote is masked as well: `got "abc` becomes `got "…`.
    if (inside) out += "…";
    return out;
}

std::string withheld_body_summary(std::string_view body) {
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_object()) {
        const auto error = json.find("error");
        if (error != json.end() && error->is_object()) {
            const auto type = error->find("type");
            if (type != error->end() && type->is_string()) {
                // The type comes from the body itself, so it must pass the length and character
                // check before it may appear in the line. A name with a blank, a dot or 65
                // characters leaves just the byte count.
                const auto name = type->get<std::string>();
                // Error types are short identifiers; anything else is not shown.
                const bool plain =
                    name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '_' || c == '-';
                    });
                if (plain) {
                    return fmt::format("[{} bytes withheld, error type {}]", body.size(), name);
                }
            }
        }
    }
    return fmt::format("[{} bytes withheld]", body.size());
}

}  // namespace quorvy
