/*
 * Builds both default paths through one helper, so they share its fallback; the "~" there is plain
 * text that nothing here expands.
 */
#include "platform/default_folders.h"

#include "platform/known_folders.h"

namespace quorvy::platform {
namespace {
std::string in_profile(const char* name) {
    if (auto home = profile_dir()) return (*home / name).string();
    return std::string("~/") + name;
}
}  // namespace

std::string default_drive_folder() {
    return in_profile("Quorvy Drive");
}
std::string default_print_folder() {
    return in_profile("Print to Quorvy");
}

}  // namespace quorvy::platform
