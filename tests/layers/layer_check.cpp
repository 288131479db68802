/*
 * Reads the #include lines of a source tree and reports the ones that break the dependency order.
 * check_tree ranks files and quoted includes by the path prefixes in kLayers and rejects includes
 * that point upwards, as well as Qt headers below the shell. include_cycles ignores ranks: it
 * builds a graph of one folder's modules and returns the groups that include each other in a
 * circle. Both expect include paths written relative to the source root, the form in which the
 * files themselves are named.
 */
#include "layers/layer_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>

namespace quorvy::layers {
namespace {

namespace fs = std::filesystem;

// Lowest first. The Qt shell and the program entry sit on top; everything else is the core. The
// sync engine's sub-folders are ranked among themselves like the top-level folders: its root
// (error values, status, interfaces) below the drive, the drive below the tree, and so on up to
// the engine that assembles them. A path belongs to the longest prefix that matches it.
struct Layer {
    std::string_view prefix;
    std::string_view name;
    int rank;
};
constexpr std::array kLayers = {
    Layer{"utils/", "utils", 1},
    Layer{"platform/", "platform", 2},
    Layer{"database/", "database", 3},
    Layer{"services/", "services", 4},
    Layer{"sync/", "sync", 5},
    Layer{"sync/drive/", "sync/drive", 6},
    Layer{"sync/tree/", "sync/tree", 7},
    Layer{"sync/remote/", "sync/remote", 8},
    Layer{"sync/local/", "sync/local", 9},
    Layer{"sync/locks/", "sync/locks", 10},
    Layer{"sync/engine/", "sync/engine", 11},
    Layer{"capture/", "capture", 12},
    Layer{"app/", "app", 13},
    Layer{"tray/", "tray", 14},
    Layer{"commands/", "commands", 15},
    Layer{"lib/", "lib", 16},
    Layer{"platform/qt/", "platform/qt", 17},
    Layer{"main.cpp", "main.cpp", 17},
};
// Has to equal the rank of platform/qt/ and main.cpp in the table; inserting a layer below them
// means raising all three.
constexpr int kShellRank = 17;

const Layer* find_layer(std::string_view path) {
    const Layer* best = nullptr;
    for (const auto& layer : kLayers) {
        // platform/qt/window.h matches both platform/ and platform/qt/; the longer prefix wins and
        // gives 17 rather than 2, whatever the order of the table.
        if (path.substr(0, layer.prefix.size()) == layer.prefix &&
            (best == nullptr || layer.prefix.size() > best->prefix.size()))
            best = &layer;
    }
    return best;
}

// Drops the extension, so sync/tree/node.h and sync/tree/node.cpp become the one module
// sync/tree/node. A path without a dot is returned whole.
std::string module_of(std::string_view path) {
    const auto dot = path.rfind('.');
    return std::string(dot == std::string_view::npos ? path : path.substr(0, dot));
}

}  // namespace

std::optional<int> layer_of(std::string_view relative_path) {
    if (const Layer* layer = find_layer(relative_path)) return layer->rank;
    return std::nullopt;
}

std::string layer_name(int rank) {
    for (const auto& layer : kLayers) {
        if (layer.rank == rank) return std::string(layer.name);
    }
    return "?";
}

std::vector<Violation> check_tree(const fs::path& src_root) {
    // The backslash before the last quote keeps the parenthesis and the quote apart; side by side
    // they would end the raw string literal.
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
    // <QtCore/QObject> is captured as QtCore, up to the slash. The standard header <queue> does
    // not match, since a lowercase q must be followed by t.
    static const std::regex angled(R"(^\s*#\s*include\s*<(Q[A-Za-z]*|qt[^>]*)[/>])");
    std::vector<Violation> found;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(src_root)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp"))
            files.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting makes the reports come out the same on each
    // run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        // generic_string gives forward slashes on Windows too, as the prefixes need.
        const std::string rel = fs::relative(file, src_root).generic_string();
        const Layer* own = find_layer(rel);
        if (own == nullptr) {
            found.push_back({rel, 0,
                             fmt::format("{}: its folder has no place in the layer order; add "
                                         "it to the order before adding code there",
                                         rel)});
            continue;
        }
        std::ifstream in(file);
        std::string text;
        int line_no = 0;
        while (std::getline(in, text)) {
            ++line_no;
            std::smatch m;
            if (std::regex_search(text, m, quoted)) {
                const std::string target = m[1];
                const Layer* theirs = find_layer(target);
                if (theirs == nullptr) continue;  // a header of a library, not of src/
                // An equal rank passes, so files of one layer may include each other;
                // include_cycles is what looks for loops there.
                if (theirs->rank > own->rank) {
                    found.push_back(
                        {rel, line_no,
                         fmt::format("{}:{}: includes {}, but {} (layer {}) may not include {} "
                                     "(layer {}): layers depend downwards only; move the shared "
                                     "part down or declare an interface in the lower layer",
                                     rel, line_no, target, own->name, own->rank, theirs->name,
                                     theirs->rank)});
                }
            } else if (own->rank < kShellRank && std::regex_search(text, m, angled)) {
                found.push_back({rel, line_no,
                                 fmt::format("{}:{}: includes <{}>, but only the Qt shell "
                                             "(platform/qt, main.cpp) may use Qt",
                                             rel, line_no, std::string(m[1]))});
            }
        }
    }
    return found;
}

std::vector<std::vector<std::string>> include_cycles(const fs::path& src_root,
                                                     std::string_view folder) {
    static const std::regex quoted(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::map<std::string, std::set<std::string>> includes;
    for (const auto& entry : fs::recursive_directory_iterator(src_root / folder)) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string module = module_of(fs::relative(entry.path(), src_root).generic_string());
        // Creates the entry even for a module that includes nothing, because the keys of the map
        // later tell which modules lie in the folder. The .h and .cpp of a module add to the same
        // set.
        auto& targets = includes[module];
        std::ifstream in(entry.path());
        std::string text;
        std::smatch m;
        while (std::getline(in, text)) {
            if (!std::regex_search(text, m, quoted)) continue;
            const std::string target = module_of(m[1].str());
            if (target != module) targets.insert(target);
        }
    }

    // Tarjan's strongly connected components; a component of more than one module is a cycle.
    std::map<std::string, int> index;
    std::map<std::string, int> low;
    std::vector<std::string> stack;
    std::set<std::string> on_stack;
    std::vector<std::vector<std::string>> cycles;
    // Example: a and b include each other. a gets index 0 and b gets 1; b finds a on the stack and
    // lowers low[b] to 0, so it returns without closing a group. Back in a, low still equals its
    // own index, and the stack is popped down to a, giving {a, b}.
    std::function<void(const std::string&)> visit = [&](const std::string& module) {
        const int own = static_cast<int>(index.size());
        index[module] = low[module] = own;
        stack.push_back(module);
        on_stack.insert(module);
        for (const auto& target : includes[module]) {
            if (!includes.contains(target)) continue;  // outside the folder
            if (!index.contains(target)) {
                visit(target);
                low[module] = std::min(low[module], low[target]);
            } else if (on_stack.contains(target)) {
                // A target that was visited but has left the stack belongs to a finished group and
                // cannot lead back here, so it is passed over.
                low[module] = std::min(low[module], index[target]);
            }
        }
        if (low[module] != own) return;
        std::vector<std::string> group;
        std::string member;
        do {
            member = stack.back();
            stack.pop_back();
            on_stack.erase(member);
            group.push_back(member);
        } while (member != module);
        if (group.size() < 2) return;
        std::sort(group.begin(), group.end());
        cycles.push_back(std::move(group));
    };
    std::vector<std::string> modules;
    for (const auto& [module, targets] : includes) modules.push_back(module);
    for (const auto& module : modules)
        if (!index.contains(module)) visit(module);
    std::sort(cycles.begin(), cycles.end());
    return cycles;
}

}  // namespace quorvy::layers
