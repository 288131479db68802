/*
 * Decides whether an address may be used, by scheme and host. `check_url_policy` lets libcurl's
 * URL parser split the text, then applies the scheme rule and, for plain http, `is_loopback_host`.
 * No name is resolved and no connection is made.
 */
#include "services/url_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "utils/text.h"

namespace quorvy {
namespace {

struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};

// libcurl allocates the string it returns, so it must be released with `curl_free`; the holder
// does so even if the copy throws. On failure `out` is left untouched.
bool get_part(CURLU* url, CURLUPart part, std::string& out) {
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, 0) != CURLUE_OK) return false;
    std::unique_ptr<char, CurlStringDeleter> holder(raw);
    out = raw;
    return true;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    const std::string h = ascii_lower(host);
    if (h == "localhost") return true;
    // The brackets are stripped because `inet_pton` wants "::1", not "[::1]". The size test leaves
    // "[]" to the IPv4 branch, which refuses it.
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        in6_addr addr{};
        const std::string inner = h.substr(1, h.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &addr) == 1 && IN6_IS_ADDR_LOOPBACK(&addr);
    }
    in_addr addr{};
    // inet_pton takes only the plain dotted form, so "127.1" or "0x7f.0.0.1" do not pass.
    return inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

Result<CheckedUrl, std::string> check_url_policy(std::string_view url) {
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) return make_unexpected(std::string("Out of memory"));
    const std::string text(url);
    // With flags 0 libcurl guesses no scheme, so "example.com/file" is rejected here instead of
    // being taken as http.
    if (const auto rc = curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK) {
        return make_unexpected(fmt::format("URL rejected: {}", curl_url_strerror(rc)));
    }
    CheckedUrl checked;
    if (!get_part(parsed.get(), CURLUPART_SCHEME, checked.scheme)) {
        return make_unexpected(std::string("URL rejected: no scheme"));
    }
    checked.scheme = ascii_lower(checked.scheme);
    if (checked.scheme != "https" && checked.scheme != "http") {
        return make_unexpected(
            fmt::format("URL rejected: scheme {} is not allowed", checked.scheme));
    }
    if (!get_part(parsed.get(), CURLUPART_HOST, checked.host) || checked.host.empty()) {
        return make_unexpected(std::string("URL rejected: no host"));
    }
    if (checked.scheme == "http" && !is_loopback_host(checked.host)) {
        return make_unexpected(
            std::string("URL rejected: plain http is allowed only to a loopback host"));
    }
    return checked;
}

}  // namespace quorvy
