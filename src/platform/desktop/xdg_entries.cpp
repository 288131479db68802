/*
 * Builds desktop entry texts, writes them under the user's folders and, for the link scheme, has
 * xdg-mime make the entry the default. Both kinds of entry quote the program path through the same
 * function and share one template, then go to disk by way of a temporary file. Text is checked
 * before a file is touched, so a bad scheme or path leaves the disk unchanged. The log-on setting
 * has no stored flag: the presence of the entry file is the state.
 */
#include "platform/desktop/xdg_entries.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace quorvy::platform {
namespace fs = std::filesystem;

namespace {

// Accepts "quorvy" but not "Quorvy" or "1a". The narrow set also keeps semicolons and line breaks
// out of the MimeType line, where they would start another item or key.
bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
    for (char c : scheme) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// extra_lines follows directly after the last fixed line, so it must bring its own newlines.
std::string entry_text(std::string_view exec_line, std::string_view extra_lines) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvy Desktop\n"
        "Exec={}\n"
        "Terminal=false\n"
        "{}",
        exec_line, extra_lines);
}

}  // namespace

Result<std::string, std::string> quote_exec_argument(std::string_view argument) {
    // The characters that oblige an argument to be quoted. Some launchers (xdg-open without a
    // desktop environment) take the Exec line's first word as it stands, quotes included, so a
    // plain path is written bare.
    constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    bool needs_quotes = argument.empty();
    for (char c : argument) {
        // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is
        // signed, and would be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            return make_unexpected(std::string("Program path holds a control character"));
        }
        if (kReserved.find(c) != std::string_view::npos) needs_quotes = true;
    }
    // An argument such as /opt/a b is written "/opt/a b", while /opt/ab stays bare. An empty one
    // becomes a pair of quotes, so it still counts as an argument.
    std::string out = needs_quotes ? "\"" : "";
    for (char c : argument) {
        switch (c) {
            // Inside quotes these four take a backslash; the entry's own string escaping then
            // doubles every backslash once more (a bare argument holds none of them).
            case '"':
                out += "\\\\\"";
                break;
            case '`':
                out += "\\\\`";
                break;
            case '$':
                out += "\\\\$";
                break;
            case '\\':
                // One backslash in the path becomes four in the file: the entry's string rules
                // reduce them to two, and the Exec quoting rules reduce those to one.
                out += "\\\\\\\\";
                break;
            case '%':
                // A lone percent sign would start a field code: a folder named 5%u is written
                // 5%%u, so the launcher does not put a link there. This does not call for quotes.
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    if (needs_quotes) out += '"';
    return out;
}

Result<std::string, std::string> scheme_handler_entry(std::string_view program,
                                                      std::string_view scheme) {
    if (!valid_scheme(scheme)) return make_unexpected(fmt::format("Invalid scheme: {}", scheme));
    auto exec = quote_exec_argument(program);
    if (!exec) return make_unexpected(exec.error());
    // The field code is added after quoting; passed through the quoting it would become %%u and
    // the link would never reach the program.
    return entry_text(*exec + " %u",
                      fmt::format("NoDisplay=true\nMimeType=x-scheme-handler/{};\n", scheme));
}

Result<std::string, std::string> autostart_entry(std::string_view program) {
    auto exec = quote_exec_argument(program);
    if (!exec) return make_unexpected(exec.error());
    return entry_text(*exec + " --minimized", "X-GNOME-Autostart-enabled=true\n");
}

Result<void, std::string> write_file_atomically(const fs::path& path, std::string_view contents) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return make_unexpected(ec.message());
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // readers see either the old contents or the new.
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return make_unexpected(std::string(std::strerror(errno)));
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        // Flushing brings a late write error, such as a full disk, to light before the check. The
        // block then closes the file ahead of the rename.
        out.flush();
        if (!out) {
            fs::remove(temp, ec);
            return make_unexpected(std::string("Failed to write ") + temp.string());
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        // A separate error code keeps the clean-up from overwriting the reason the rename failed.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return make_unexpected(ec.message());
    }
    return {};
}

Result<void, std::string> register_scheme_handler(std::string_view scheme,
                                                  const std::string& program,
                                                  const fs::path& data_home,
                                                  const ProgramRunner& run) {
    auto contents = scheme_handler_entry(program, scheme);
    if (!contents) return make_unexpected(contents.error());
    const fs::path entry = data_home / "applications" / kSchemeHandlerEntryName;
    // The entry must be in place before xdg-mime is told its name. If that later step fails, the
    // written file stays.
    if (auto written = write_file_atomically(entry, *contents); !written) {
        return make_unexpected(
            fmt::format("Failed to write {}: {}", entry.string(), written.error()));
    }
    auto status = run({"xdg-mime", "default", kSchemeHandlerEntryName,
                       fmt::format("x-scheme-handler/{}", scheme)});
    if (!status) return make_unexpected(fmt::format("Failed to run xdg-mime: {}", status.error()));
    if (*status != 0)
        return make_unexpected(fmt::format("xdg-mime failed with status {}", *status));
    return {};
}

XdgAutostart::XdgAutostart(fs::path config_home, std::string program)
    : config_home_(std::move(config_home)), program_(std::move(program)) {}

fs::path XdgAutostart::entry_path() const {
    return config_home_ / "autostart" / kAutostartEntryName;
}

Result<void, std::string> XdgAutostart::enable() {
    // With an empty config_home the entry path would be relative and land in the working folder,
    // so each method tests for it first. Here it is an error; disable() and is_enabled() treat it
    // as "no entry".
    if (config_home_.empty()) {
        return make_unexpected(std::string("Cannot resolve the configuration folder"));
    }
    if (program_.empty()) return make_unexpected(std::string("Cannot resolve the program path"));
    auto contents = autostart_entry(program_);
    if (!contents) return make_unexpected(contents.error());
    if (auto written = write_file_atomically(entry_path(), *contents); !written) {
        return make_unexpected(
            fmt::format("Failed to write {}: {}", entry_path().string(), written.error()));
    }
    return {};
}

Result<void, std::string> XdgAutostart::disable() {
    if (config_home_.empty()) return {};
    std::error_code ec;
    // For a missing file, remove returns false and leaves ec clear, so disabling twice succeeds.
    fs::remove(entry_path(), ec);  // an entry that is already gone is fine
    if (ec) {
        return make_unexpected(
            fmt::format("Failed to remove {}: {}", entry_path().string(), ec.message()));
    }
    return {};
}

bool XdgAutostart::is_enabled() const {
    if (config_home_.empty()) return false;
    std::error_code ec;
    // Only the file's presence counts, not its contents; a lookup error reads as not enabled.
    return fs::is_regular_file(entry_path(), ec);
}

}  // namespace quorvy::platform
