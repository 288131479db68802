#pragma once
// Where the document service lives and how the program introduces itself to it. The values have
// build-time defaults (override them with -DQUORVY_API_BASE_URL=..., -DQUORVY_WEB_APP_URL=...,
// -DQUORVY_DESKTOP_SECRET=...) and can be replaced per installation by config.json in the
// configuration folder:
//
//   {"apiBaseUrl": "https://api.example.com/v2", "webAppUrl": "https://app.example.com",
//    "desktopSecret": "<32 lower-case hexadecimal digits>"}
//
// Every key is optional; keys the file holds for other parts of the program are ignored.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace quorvy {

inline constexpr std::string_view kServiceConfigFileName = "config.json";
// A longer config.json is refused: it holds three short values.
inline constexpr std::size_t kMaxServiceConfigBytes = 64 * 1024;

struct ServiceConfig {
    // The service's origin followed by "/v2", without a trailing "/" (API_BASE_URL).
    std::string api_base_url;
    // The web application's origin; the browser sign-in page is web_app_url + "/desktop-auth".
    std::string web_app_url;
    // The value of the x-desktop-secret header (DESKTOP_SECRET). A secret: never log it.
    std::string desktop_secret;

    bool operator==(const ServiceConfig&) const = default;
};

// The values the program was built with.
ServiceConfig built_in_service_config();

// Checks the three values: https addresses (plain http only to a loopback host), an API address
// ending in "/v2", and a secret of 32 lower-case hexadecimal digits. The description names the
// offending key but never the secret's value.
Result<void, std::string> validate_service_config(const ServiceConfig& config);

// The built-in values, overridden by `config_dir`/config.json when that file exists. A trailing
// "/" of either address is dropped. Fails with a description when the file is not a regular file
// (a link is followed only to one), is larger than kMaxServiceConfigBytes or cannot be read, is
// not JSON (the description names the line and column), is not a JSON object, holds a non-text
// value under one of the three keys, or the result does not validate.
Result<ServiceConfig, std::string> load_service_config(const std::filesystem::path& config_dir);

}  // namespace quorvy
