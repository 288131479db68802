#pragma once
// The XDG desktop entries of the program: the handler of the "quorvy" link scheme and the
// start-at-log-on entry.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy::platform {

inline constexpr const char* kSchemeHandlerEntryName = "com.quorvy.desktop-handler.desktop";
inline constexpr const char* kAutostartEntryName = "com.quorvy.desktop.desktop";

// One Exec argument as the desktop entry format wants it: in double quotes only when it holds a
// reserved character (blank, quote, backslash, shell punctuation), bare otherwise; "%" doubled.
// Fails for a text with control characters, which an entry cannot carry.
Result<std::string, std::string> quote_exec_argument(std::string_view argument);

// The contents of the scheme handler entry: Exec=<program> %u, MimeType=x-scheme-handler/<scheme>;
Result<std::string, std::string> scheme_handler_entry(std::string_view program,
                                                      std::string_view scheme);
// The contents of the log-on entry: Exec=<program> --minimized.
Result<std::string, std::string> autostart_entry(std::string_view program);

// Runs a helper program with an argument vector; its exit status or an error text.
using ProgramRunner = std::function<Result<int, std::string>(const std::vector<std::string>&)>;

// Writes the scheme handler entry into <data_home>/applications and makes it the default
// handler with `xdg-mime default <entry> x-scheme-handler/<scheme>`.
Result<void, std::string> register_scheme_handler(std::string_view scheme,
                                                  const std::string& program,
                                                  const std::filesystem::path& data_home,
                                                  const ProgramRunner& run);

// The log-on entry in <config_home>/autostart.
class XdgAutostart {
  public:
    // An empty config_home (the folder could not be resolved) makes enable fail.
    XdgAutostart(std::filesystem::path config_home, std::string program);
    Result<void, std::string> enable();
    Result<void, std::string> disable();
    bool is_enabled() const;

    std::filesystem::path entry_path() const;

  private:
    std::filesystem::path config_home_;
    std::string program_;
};

// Writes a file whole through a temporary file and a rename.
Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                std::string_view contents);

}  // namespace quorvy::platform
