/*
 * Opens web addresses, directories and files by running a launcher program with a single URL
 * argument. The open methods check their input first and return an error text, without starting
 * the launcher, when the check fails. Paths are made absolute and normalised before file_url
 * encodes them. Only open_file looks at the launcher's exit status, waiting for it up to
 * launch_bound_.
 */
#include "platform/desktop/xdg_opener.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "platform/desktop/spawn.h"
#include "utils/percent_encode.h"
#include "utils/text.h"

namespace quorvy::platform {
namespace fs = std::filesystem;

namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string file_url(const std::string& absolute_path) {
    return "file://" + percent_encode(absolute_path, "/");
}

XdgOpener::XdgOpener(std::string launcher, std::shared_ptr<const Clock> clock,
                     SteadyDuration launch_bound)
    : launcher_(std::move(launcher)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      launch_bound_(launch_bound) {}

Result<void, std::string> XdgOpener::open_url(const std::string& url) {
    // Only web addresses: the page must not reach local files or other URL handlers.
    const bool web = starts_with_ci(url, "https://") || starts_with_ci(url, "http://");
    if (!web || has_control_character(url)) {
        return make_unexpected(fmt::format("URL not allowed: {}", url));
    }
    return spawn_detached({launcher_, url});
}

Result<void, std::string> XdgOpener::open_directory(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return make_unexpected(ec.message());
    // A failed lookup also yields false here, so a missing path gets this same message.
    if (!fs::is_directory(absolute, ec)) {
        return make_unexpected(fmt::format("Not a directory: {}", path));
    }
    return spawn_detached({launcher_, file_url(absolute.lexically_normal().string())});
}

Result<void, std::string> XdgOpener::open_file(const std::string& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return make_unexpected(ec.message());
    if (!fs::is_regular_file(absolute, ec)) {
        return make_unexpected(fmt::format("Not a file: {}", path));
    }
    // xdg-open answers 3 or 4 when no program handles the file's type; without this wait the
    // open would pass for done.
    const std::vector<std::string> argv{launcher_, file_url(absolute.lexically_normal().string())};
    auto status = run_program_within(argv, clock_, launch_bound_);
    if (!status) return make_unexpected(status.error());
    // The outer result fails when there is no status to judge; an empty inner optional is a
    // launcher still running at the bound, which passes as success.
    if (*status && **status != 0) {
        return make_unexpected(
            fmt::format("Launcher {} failed with {}", fmt::join(argv, " "), **status));
    }
    return {};
}

}  // namespace quorvy::platform
