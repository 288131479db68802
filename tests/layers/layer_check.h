#pragma once
// The layer order of the source tree: a file may include only headers of its own layer or of
// the layers below it, and only the Qt shell may include Qt.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::layers {

// The layer of a path relative to src/ ("services/api_client.cpp"), lowest first; none for a
// folder that the order does not name.
std::optional<int> layer_of(std::string_view relative_path);
std::string layer_name(int layer);

// One offending line, worded for a reader: "services/x.cpp:12: includes commands/y.h, but
// services (layer 4) may not include commands (layer 9): layers depend downwards only".
struct Violation {
    std::string file;
    int line = 0;
    std::string message;
};

// Every violation in the .h and .cpp files under `src_root`.
std::vector<Violation> check_tree(const std::filesystem::path& src_root);

// The groups of modules under `src_root`/`folder` that include one another in a cycle. A module
// is a header with its source file, named by its path relative to `src_root` without the
// extension; each group is sorted, and the groups are sorted by their first module.
std::vector<std::vector<std::string>> include_cycles(const std::filesystem::path& src_root,
                                                     std::string_view folder);

}  // namespace quorvy::layers
