#include "services/service_config.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "services/url_policy.h"

// The defaults point at the local development service (tools/dev-service) with its test secret,
// so that a build without configuration can only ever talk to this machine.
#ifndef QUORVY_API_BASE_URL
#define QUORVY_API_BASE_URL "http://127.0.0.1:8787/v2"
#endif
#ifndef QUORVY_WEB_APP_URL
#define QUORVY_WEB_APP_URL "http://127.0.0.1:8787"
#endif
#ifndef QUORVY_DESKTOP_SECRET
#define QUORVY_DESKTOP_SECRET "0123456789abcdef0123456789abcdef"
#endif

namespace quorvy {
namespace {

void drop_trailing_slash(std::string& url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
}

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
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in.good() && !in.eof()) {
            return make_unexpected(fmt::format("Failed to read {}", file.string()));
        }
        const auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (!json.is_object()) {
            return make_unexpected(fmt::format("{}: not a JSON object", file.string()));
        }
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
        drop_trailing_slash(config.api_base_url);
        drop_trailing_slash(config.web_app_url);
    }
    if (auto ok = validate_service_config(config); !ok) {
        return make_unexpected(fmt::format("Invalid service configuration: {}", ok.error()));
    }
    return config;
}

}  // namespace quorvy
