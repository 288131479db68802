#pragma once
// Where the program looks for updates and the key their packages must be signed with. Build-time
// defaults (-DQUORVY_UPDATE_ENDPOINT=..., -DQUORVY_UPDATE_PUBLIC_KEY=...) can be replaced per
// installation by config.json in the configuration folder:
//
//   {"updateEndpoint": "https://updates.example.com/latest.json",
//    "updatePublicKey": "<minisign public key>"}
//
// Both keys are optional. Without a public key no update is ever installed.
#include <filesystem>
#include <string>

#include "utils/result.h"

namespace quorvy {

struct UpdateConfig {
    // The address of latest.json: https, or plain http to a loopback host only.
    std::string endpoint;
    // The minisign public key (its base64 line); empty when the build has none.
    std::string public_key;
};

UpdateConfig built_in_update_config();

// The built-in values overridden by `config_dir`/config.json when that file exists; fails when
// the file is unreadable, holds a non-text value under either key, or the endpoint is not allowed.
Result<UpdateConfig, std::string> load_update_config(const std::filesystem::path& config_dir);

}  // namespace quorvy
