/*
 * Builds the service configuration in layers and returns it only when it passes validation.
 * load_service_config starts from the built-in values, lets config.json replace them key by key,
 * trims the addresses and then validates, so built-in and file values meet the same rules. The
 * file reader tells a missing file, which leaves the built-in values, from one it cannot read,
 * which is an error. Failures travel back as text in a Result, and no state is kept between calls.
 */
#include "services/service_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "services/url_policy.h"

// The defaults point at the local development service (tools/dev-service) with its test secret,
// so that a build without configuration can only ever talk to this machine.
#ifndef QUORVY_API_BASE_URL
#define QUORVY_API_BASE_URL "http://127.0.0.1:8787/v2"
#endif
#ifndef QUORVY_WEB_APP_URL
// Only the API address carries "/v2"; this one is the bare origin.
#define QUORVY_WEB_APP_URL "http://127.0.0.1:8787"
#endif
#ifndef QUORVY_DESKTOP_SECRET
// A replacement must keep to 32 lower-case hexadecimal digits, because load_service_config
// validates built-in values too.
#define QUORVY_DESKTOP_SECRET "0123456789abcdef0123456789abcdef"
#endif

namespace quorvy {
namespace {

// Removes every slash at the end, so "host/v2//" becomes "host/v2"; an empty text stays empty.
void drop_trailing_slash(std::string& url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
}

// True for an empty text as well, so the caller has to check the length itself.
bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

Result<void, std::string> check_address(std::string_view key, const std::string& url) {
    auto checked = check_url_policy(url);
    if (!checked) return make_unexpected(fmt::format("{}: {}", key, checked.error()));
    return {};
}

// Closes the descriptor on every return path. A copy would close it a second time, so keep one
// object per descriptor.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// The file's text; none when there is no file. Only a regular file is read (a link to one is
// followed, never one to a device, a pipe or a folder), and at most kMaxServiceConfigBytes.
Result<std::optional<std::string>, std::string> read_config_file(
    const std::filesystem::path& file) {
    const auto failed = [&](const std::string& why) {
        return make_unexpected(fmt::format("Failed to read {}: {}", file.string(), why));
    };
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        // An empty optional means "no file"; other errors, such as a denied folder, are reported
        // instead of falling back to the defaults. A link whose target is gone also ends here.
        if (errno == ENOENT) return std::optional<std::string>();
        return failed(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) return failed("not a regular file");
    // Checked again on what was opened, since the name may have been replaced in between;
    // O_NONBLOCK keeps a pipe put there from blocking the start.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failed(std::strerror(errno));
    const FdCloser closer{fd};
    if (::fstat(fd, &info) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return failed("not a regular file");

    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(std::strerror(errno));
        }
        if (got == 0) break;
        // Tested before appending, so text never grows past the limit: 65536 bytes pass, and one
        // more is refused.
        if (text.size() + static_cast<std::size_t>(got) > kMaxServiceConfigBytes) {
            return failed(fmt::format("larger than {} bytes", kMaxServiceConfigBytes));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // An empty file gives an empty text, not an empty optional, so it goes on to the JSON parser
    // and fails there.
    return std::optional<std::string>(std::move(text));
}

// Line and column (both counting from 1) of the character at `position` (counting from 1).
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t position) {
    const std::string_view before = text.substr(0, position == 0 ? 0 : position - 1);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column =
        last_break == std::string_view::npos ? position : position - (last_break + 1);
    return {line, column};
}

}  // namespace

ServiceConfig built_in_service_config() {
    ServiceConfig config{QUORVY_API_BASE_URL, QUORVY_WEB_APP_URL, QUORVY_DESKTOP_SECRET};
    drop_trailing_slash(config.api_base_url);
    drop_trailing_slash(config.web_app_url);
    return config;
}

Result<void, std::string> validate_service_config(const ServiceConfig& config) {
    if (auto ok = check_address("apiBaseUrl", config.api_base_url); !ok) return ok;
    const std::string_view api = config.api_base_url;
    // The size test comes first, since size() - 3 would wrap around for a shorter text and make
    // substr throw.
    if (api.size() < 3 || api.substr(api.size() - 3) != "/v2") {
        return make_unexpected(std::string("apiBaseUrl: must end with \"/v2\""));
    }
    if (auto ok = check_address("webAppUrl", config.web_app_url); !ok) return ok;
    if (config.desktop_secret.size() != 32 || !is_lower_hex(config.desktop_secret)) {
        return make_unexpected(
            std::string("desktopSecret: must be 32 lower-case hexadecimal digits"));
    }
    return {};
}

Result<ServiceConfig, std::string> load_service_config(const std::filesystem::path& config_dir) {
    ServiceConfig config = built_in_service_config();
    const auto file = config_dir / kServiceConfigFileName;
    auto text = read_config_file(file);
    if (!text) return make_unexpected(std::move(text.error()));
    if (*text) {
        nlohmann::json json;
        try {
            json = nlohmann::json::parse(**text);
        } catch (const nlohmann::json::parse_error& e) {
            // Only the position is reported, because the parser's own message quotes text it has
            // just read, which could be part of the secret.
            const auto [line, column] = line_and_column(**text, e.byte);
            return make_unexpected(fmt::format("{}: not valid JSON at line {}, column {}",
                                               file.string(), line, column));
        }
        if (!json.is_object()) {
            return make_unexpected(fmt::format("{}: not a JSON object", file.string()));
        }
        // The pointers lead into config, so a key found in the file overwrites the default in
        // place and an absent key leaves it alone.
        const std::pair<const char*, std::string*> keys[] = {
            {"apiBaseUrl", &config.api_base_url},
            {"webAppUrl", &config.web_app_url},
            {"desktopSecret", &config.desktop_secret},
        };
        for (const auto& [key, target] : keys) {
            auto it = json.find(key);
            if (it == json.end()) continue;
            if (!it->is_string()) {
                return make_unexpected(fmt::format("{}: {} must be a text", file.string(), key));
            }
            *target = it->get<std::string>();
        }
        // Has to come before validation: an address ending in "/v2/" would otherwise fail the
        // "/v2" check.
        drop_trailing_slash(config.api_base_url);
        drop_trailing_slash(config.web_app_url);
    }
    if (auto ok = validate_service_config(config); !ok) {
        return make_unexpected(fmt::format("Invalid service configuration: {}", ok.error()));
    }
    return config;
}

}  // namespace quorvy
