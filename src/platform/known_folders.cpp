/*
 * Resolves each folder from its XDG variable, falling back to a fixed path under HOME. Everything
 * is read from the environment at each call, with no caching and no check that the folder exists.
 */
#include "platform/known_folders.h"

#include <cstdlib>

namespace quorvy::platform {
namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    // XDG: a relative value is invalid and must be ignored.
    if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value);
}

// With XDG_CACHE_HOME set to "cache", env_path refuses the relative value and HOME=/home/u gives
// /home/u/.cache. An absolute variable works even without HOME.
std::optional<std::filesystem::path> xdg_or_home(const char* var, const char* home_relative) {
    if (auto p = env_path(var)) return p;
    if (auto home = profile_dir()) return *home / home_relative;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
    return env_path("HOME");
}

std::optional<std::filesystem::path> roaming_app_data_dir() {
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> local_app_data_dir() {
    return xdg_or_home("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> xdg_config_dir() {
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

}  // namespace quorvy::platform
