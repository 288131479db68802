/*
 * The layer rules are checked from two sides: the real tree under QUORVY_SOURCE_DIR must give no
 * violation and no cycle inside sync, and small trees written to a temporary folder must give
 * exactly the findings expected. The made-up trees show that the checks can fail, so an empty
 * result for the real tree means something. Their files hold little more than include lines,
 * because they are only read as text and not compiled.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>

#include "layers/layer_check.h"
#include "test_support/temp_dir.h"

namespace quorvy::layers {
namespace {

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the next statement reads the tree.
void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(Layers, SourceTreeIncludesOnlyDownwards) {
    const auto violations = check_tree(QUORVY_SOURCE_DIR);
    // One failure for each violation, so a single run lists all offending lines.
    for (const auto& v : violations) ADD_FAILURE() << v.message;
    EXPECT_TRUE(violations.empty());
}

TEST(Layers, OrderOfTheFolders) {
    // Counted from 1, the positions in this list are the layer numbers quoted in the messages
    // below: services is 4, sync/tree 7, sync/engine 11 and commands 15. A new folder in the
    // middle shifts those numbers.
    const std::vector<std::string> lowest_first = {
        "utils/a.h",       "platform/b.h",   "database/c.h",    "services/d.h",   "sync/e.h",
        "sync/drive/e.h",  "sync/tree/e.h",  "sync/remote/e.h", "sync/local/e.h", "sync/locks/e.h",
        "sync/engine/e.h", "capture/f.h",    "app/g.h",         "tray/h.h",       "commands/i.h",
        "lib/j.h",         "platform/qt/k.h"};
    // Comparing neighbours is enough, since a strict order carries over from pair to pair.
    for (std::size_t i = 1; i < lowest_first.size(); ++i) {
        EXPECT_LT(*layer_of(lowest_first[i - 1]), *layer_of(lowest_first[i])) << lowest_first[i];
    }
    EXPECT_EQ(layer_of("main.cpp"), layer_of("platform/qt/x.cpp"));
    EXPECT_FALSE(layer_of("newfolder/x.h"));
}

TEST(Layers, UpwardIncludeIsNamedWithFileLineAndRule) {
    TempDir tree;
    write(tree.path() / "services/api.cpp",
          "#include \"services/api.h\"\n#include \"utils/result.h\"\n"
          "#include \"commands/command_registry.h\"\n#include <nlohmann/json.hpp>\n");
    write(tree.path() / "commands/c.cpp", "#include \"services/api.h\"\n#include <QString>\n");
    // Neither line is a finding: the Qt shell may include Qt, and lib lies below it.
    write(tree.path() / "platform/qt/w.cpp", "#include <QWidget>\n#include \"lib/app.h\"\n");
    write(tree.path() / "sync/s.cpp", "  #  include <QtCore/QObject>\n");
    write(tree.path() / "sync/tree/t.cpp",
          "#include \"sync/drive/cloud_filter.h\"\n#include \"sync/engine/sync_engine.h\"\n");
    // The folder has no layer, which is a finding in itself even without an include.
    write(tree.path() / "stray/x.h", "\n");

    const auto found = check_tree(tree.path());
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0].file, "commands/c.cpp");
    EXPECT_EQ(found[0].line, 2);
    EXPECT_NE(found[0].message.find("only the Qt shell"), std::string::npos);
    EXPECT_EQ(found[1].file, "services/api.cpp");
    EXPECT_EQ(found[1].line, 3);
    EXPECT_EQ(found[1].message,
              "services/api.cpp:3: includes commands/command_registry.h, but services (layer 4) "
              "may not include commands (layer 15): layers depend downwards only; move the shared "
              "part down or declare an interface in the lower layer");
    EXPECT_EQ(found[2].file, "stray/x.h");
    EXPECT_EQ(found[3].file, "sync/s.cpp");
    // Inside the sync engine the tree may use the drive below it but not the engine above it.
    EXPECT_EQ(found[4].file, "sync/tree/t.cpp");
    EXPECT_EQ(found[4].line, 2);
    EXPECT_NE(found[4].message.find("sync/tree (layer 7) may not include sync/engine (layer 11)"),
              std::string::npos);
}

// The sync engine's rooms are ranked, so only files of one room could include one another in a
// circle; none may.
TEST(Layers, SyncFilesIncludeWithoutCycles) {
    for (const auto& cycle : include_cycles(QUORVY_SOURCE_DIR, "sync"))
        ADD_FAILURE() << "these include one another: " << fmt::format("{}", fmt::join(cycle, ", "));
}

TEST(Layers, IncludeCyclesAreFoundPerModule) {
    TempDir tree;
    // a -> b -> c -> a through headers and sources; d.cpp with its own d.h is no cycle, and
    // e -> d without a way back is none either.
    write(tree.path() / "sync/a.h", "#include \"sync/b.h\"\n");
    write(tree.path() / "sync/a.cpp", "#include \"sync/a.h\"\n");
    // The step from b to c stands only in the source file, so the cycle is found only if b.h and
    // b.cpp count as one module.
    write(tree.path() / "sync/b.cpp", "#include \"sync/b.h\"\n#include \"sync/c.h\"\n");
    write(tree.path() / "sync/b.h", "#include <string>\n");
    write(tree.path() / "sync/c.h", "\n");
    write(tree.path() / "sync/c.cpp", "#include \"sync/a.h\"\n#include \"utils/x.h\"\n");
    write(tree.path() / "sync/d.h", "\n");
    write(tree.path() / "sync/d.cpp", "#include \"sync/d.h\"\n");
    write(tree.path() / "sync/e.cpp", "#include \"sync/d.h\"\n");
    // A cycle outside the folder asked about is not reported.
    write(tree.path() / "utils/x.h", "#include \"utils/y.h\"\n");
    write(tree.path() / "utils/y.h", "#include \"utils/x.h\"\n");

    using Cycles = std::vector<std::vector<std::string>>;
    EXPECT_EQ(include_cycles(tree.path(), "sync"), (Cycles{{"sync/a", "sync/b", "sync/c"}}));
    EXPECT_EQ(include_cycles(tree.path(), "utils"), (Cycles{{"utils/x", "utils/y"}}));
}

}  // namespace
}  // namespace quorvy::layers
