#pragma once
// The scanner commands: list the scanners, scan into a PDF, the default scan settings, the
// contact list, and uploading a scan (which removes it from the scans folder).
#include <cstdint>
#include <optional>
#include <string_view>

#include "capture/capture_records.h"
#include "commands/command_registry.h"

namespace quorvy {
class Database;
}

namespace quorvy::commands {

void register_scanner_commands(CommandRegistry& registry);

// The stored scan settings, their defaults where a row is missing or unreadable.
capture::ScanSettings load_scan_settings(Database& db);
// A stored scanner_dpi: a signed 64-bit decimal (optional sign, digits only) taken modulo 2^32;
// none for anything else.
std::optional<std::uint32_t> parse_stored_dpi(std::string_view text);

}  // namespace quorvy::commands
