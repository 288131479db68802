/*
 * Converts between stored paths, split by "\", and native ones, purely on the text: the disk is
 * not consulted and links are not resolved.
 */
#include "utils/drive_path.h"

#include <algorithm>

namespace quorvy {

std::filesystem::path stored_to_relative_path(std::string_view stored) {
    std::filesystem::path out;
    size_t start = 0;
    while (start <= stored.size()) {
        // Without a further "\" the part runs to the end, and `start` then passes size(), which
        // ends the loop.
        const size_t end = std::min(stored.find('\\', start), stored.size());
        const std::string_view part = stored.substr(start, end - start);
        // Empty parts are dropped, so "\a\\b" gives a/b.
        if (!part.empty()) out /= std::string(part);
        start = end + 1;
    }
    return out;
}

std::filesystem::path to_native_path(const std::filesystem::path& drive_root,
                                     std::string_view stored) {
    return drive_root / stored_to_relative_path(stored);
}

std::optional<std::string> to_stored_path(const std::filesystem::path& drive_root,
                                          const std::filesystem::path& native) {
    const auto root = drive_root.lexically_normal();
    const auto full = native.lexically_normal();
    auto rel = full.lexically_relative(root);
    // With root /d, /d/../x becomes ../x and is refused; the root itself gives "." and so an empty
    // stored path.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (rel == ".") return std::string();
    std::string out;
    for (const auto& part : rel) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name.find('\\') != std::string::npos) return std::nullopt;
        if (!out.empty()) out += '\\';
        out += name;
    }
    return out;
}

std::string join_stored(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string out(parent);
    // A parent that already ends in "\" gets no second one.
    if (out.back() != '\\') out += '\\';
    out += name;
    return out;
}

}  // namespace quorvy
