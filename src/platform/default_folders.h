#pragma once
// The default drive and print folders: the profile folder joined with "Quorvy Drive" or
// "Print to Quorvy", or the literal "~/Quorvy Drive" / "~/Print to Quorvy" when the profile
// folder cannot be resolved. Every reader of drive_folder_path / print_folder_path falls back
// on these when the setting is missing.
#include <string>

namespace quorvy::platform {

std::string default_drive_folder();
std::string default_print_folder();

}  // namespace quorvy::platform
