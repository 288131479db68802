/*
 * Works out the update address and public key by starting from the build-time values and replacing
 * those that the configuration file names. The endpoint is checked last, so a built-in address and
 * one from the file pass through the same policy.
 */
#include "services/update/update_config.h"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "services/service_config.h"
#include "services/url_policy.h"

// The default endpoint is the local development service, so that a build without configuration
// only ever asks this machine.
#ifndef QUORVY_UPDATE_ENDPOINT
#define QUORVY_UPDATE_ENDPOINT "http://127.0.0.1:8787/updates/latest.json"
#endif
#ifndef QUORVY_UPDATE_PUBLIC_KEY
#define QUORVY_UPDATE_PUBLIC_KEY ""
#endif

namespace quorvy {

UpdateConfig built_in_update_config() {
    return UpdateConfig{QUORVY_UPDATE_ENDPOINT, QUORVY_UPDATE_PUBLIC_KEY};
}

Result<UpdateConfig, std::string> load_update_config(const std::filesystem::path& config_dir) {
    UpdateConfig config = built_in_update_config();
    const auto file = config_dir / kServiceConfigFileName;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A file that exists but cannot be opened leaves the stream failed without end-of-file,
        // and ends here.
        if (!in.good() && !in.eof()) {
            return make_unexpected(fmt::format("Failed to read {}", file.string()));
        }
        // With exceptions off, broken JSON yields a discarded value, which is not an object; it
        // gets the same error as a valid [1].
        const auto json = nlohmann::json::parse(text.str(), nullptr, false);
        if (!json.is_object()) {
            return make_unexpected(fmt::format("{}: not a JSON object", file.string()));
        }
        // Pairs each key with the field it replaces. An absent key keeps the built-in value, so a
        // file may change one without the other.
        for (auto [key, field] : {std::pair{"updateEndpoint", &config.endpoint},
                                  std::pair{"updatePublicKey", &config.public_key}}) {
            const auto it = json.find(key);
            if (it == json.end()) continue;
            if (!it->is_string()) {
                return make_unexpected(fmt::format("{}: {} must be a text", file.string(), key));
            }
            *field = it->get<std::string>();
        }
    }
    if (auto checked = check_url_policy(config.endpoint); !checked) {
        return make_unexpected(fmt::format("updateEndpoint: {}", checked.error()));
    }
    return config;
}

}  // namespace quorvy
