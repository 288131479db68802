#include "services/body_text.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace quorvy {
namespace {

std::optional<std::string> charset_of(const std::optional<std::string>& content_type) {
    if (!content_type) return std::nullopt;
    std::string lower = *content_type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto at = lower.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    std::string value = content_type->substr(at + 8);
    const auto end = value.find(';');
    if (end != std::string::npos) value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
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
    std::vector<UChar> wide(body.size() * 2 + 16);
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()),
                                    body.data(), static_cast<int32_t>(body.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out(static_cast<std::size_t>(n) * 3 + 4, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, wide.data(), n,
                       0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

std::string decode_body_text(std::string_view body,
                             const std::optional<std::string>& content_type) {
    if (body.empty()) return {};
    if (auto charset = charset_of(content_type)) {
        if (auto text = decode_with(charset->c_str(), body)) return *text;
    }
    if (is_valid_utf8(body)) return std::string(body);
    if (auto text = decode_with("UTF-8", body)) return *text;
    return {};
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        const unsigned char c = byte(i);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
    static constexpr std::string_view kMark = "[redacted]";
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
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
                const auto name = type->get<std::string>();
                // Error types are short identifiers; anything else is not shown.
                const bool plain =
                    name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
                        return std::isalnum(c) || c == '_' || c == '-';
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
