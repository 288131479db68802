#pragma once
// The user's known folders, XDG style:
//   roaming application data → $XDG_DATA_HOME (default ~/.local/share)
//   local application data   → $XDG_CACHE_HOME (default ~/.cache)
//   configuration            → $XDG_CONFIG_HOME (default ~/.config)
//   profile                  → $HOME
// Each answers none when it cannot be resolved (no HOME and no XDG override).
#include <filesystem>
#include <optional>

namespace quorvy::platform {

std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();
std::optional<std::filesystem::path> xdg_config_dir();

// The application identifier, the folder name under the data and cache folders.
inline constexpr const char* kAppIdentifier = "com.quorvy.desktop";

}  // namespace quorvy::platform
