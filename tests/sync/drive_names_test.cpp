// Server names as drive names, contact folder names, sub-folder listing and the stub format.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/cloud_files/unavailable_backend.h"
#include "sync/tree/names.h"
#include "sync/drive/sidecar.h"
#include "test_support/temp_dir.h"

namespace quorvy::sync_test {
namespace {

// Checks the pure naming rules with tables of literal inputs, and the stub format from text to
// disk. A sanitized name must come out non-empty, cut to 240 bytes at a character boundary and
// clear of Windows device names. For stubs, a remote file becomes a sidecar record, then fixed
// JSON text, then a record again, and the last test asks the same question of real files in a
// temporary folder. The tests share no state.
TEST(DriveNames, SanitizePathComponent) {
    std::string umlauts;
    for (int i = 0; i < 150; ++i) umlauts += "\xC3\xA4";  // "ä" x 150 = 300 bytes
    // With one byte in front, the two-byte characters start at even positions, so the 120th covers
    // bytes 240 and 241. The cut therefore backs up to 239 bytes, 1 + 119 * 2, while the plain run
    // fits 120 whole characters in 240.
    std::string odd = "x" + umlauts;                      // the 240th byte splits a character
    // The NUL case needs its explicit length, or the string would end after "a". The C1 literal is
    // split because "b" would otherwise be read as part of the hex escape. " aux " shows that
    // trimming comes before the device name check, and "LPT1.tar.gz" that only the part before the
    // first dot counts.
    const struct {
        std::string in, out;
    } cases[] = {
        {"a/b:c", "a_b_c"},
        {"x?", "x_"},
        {"a\tb", "a_b"},
        {std::string("a\0b", 3), "a_b"},
        {"a\xC2\x85"
         "b",
         "a_b"},  // C1 control
        {"...", "Untitled"},
        {"   ", "Untitled"},
        {"", "Untitled"},
        {"..", "Untitled"},
        {"  name. ", "name"},
        {"CON", "_CON"},
        {"con", "_con"},
        {"Con.txt", "_Con.txt"},
        {"LPT1.tar.gz", "_LPT1.tar.gz"},
        {"CONSOLE", "CONSOLE"},
        {"COM10", "COM10"},
        {"COM0", "COM0"},
        {" aux ", "_aux"},
        {"Müller Straße", "Müller Straße"},
        {"日本語 📄", "日本語 📄"},
        {std::string(300, 'a'), std::string(240, 'a')},
        {umlauts, umlauts.substr(0, 240)},
        {odd, odd.substr(0, 239)},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;
}

TEST(DriveNames, ContactFolderName) {
    auto contact = [](std::string first, std::string last, std::optional<std::string> type,
                      std::optional<std::string> business) {
        // The fixed id makes the last fallback visible: with both names empty, the folder is
        // called "id-1".
        return RemoteContact{"id-1", std::move(first), std::move(last), std::move(type),
                             std::move(business)};
    };
    EXPECT_EQ(contact_folder_name(contact("Maya", "Lind", "business", "Bluebird")), "Bluebird");
    // An empty business name falls back to the first name alone, without "Lind".
    EXPECT_EQ(contact_folder_name(contact("Maya", "Lind", "business", "")), "Maya");
    // The type is matched by exact case, so "Business" counts as a person and gives the full name.
    EXPECT_EQ(contact_folder_name(contact("Maya", "Lind", "Business", "Bluebird")), "Maya Lind");
    EXPECT_EQ(contact_folder_name(contact("Jane", "", std::nullopt, std::nullopt)), "Jane");
    EXPECT_EQ(contact_folder_name(contact("Cher", "Cher", "individual", std::nullopt)), "Cher");
    EXPECT_EQ(contact_folder_name(contact("", "", std::nullopt, std::nullopt)), "id-1");
}

TEST(DriveNames, SubdirectoriesAndForeignNames) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "Jane Doe");
    std::filesystem::create_directories(tmp.path() / "elsewhere");
    // The link leads to a real folder but must not be listed, so a listing that followed links
    // would fail here.
    std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
    std::ofstream(tmp.path() / "file.txt") << "x";
    auto names = list_subdirectory_names(tmp.path());
    ASSERT_TRUE(names);
    // Directory iteration has no guaranteed order. Sorting by bytes puts the capital "J" before
    // "e".
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"Jane Doe", "elsewhere"}));
    // A folder that can't be listed gives no result, which callers can tell from an empty list.
    EXPECT_FALSE(list_subdirectory_names(tmp.path() / "missing"));

    // The set holds keys made by name_key, not raw names, which is why "JANE DOE" still matches.
    const std::unordered_set<std::string> listed{name_key("Jane Doe")};
    EXPECT_FALSE(is_foreign_name("JANE DOE", listed, {}));
    EXPECT_EQ(first_foreign_name({"jane doe", "Omar"}, listed, {}), "Omar");
}

TEST(Sidecar, WritesTheFixedFormat) {
    RemoteFile file;
    file.id = "f1";
    file.name = "Offer \"A\".pdf";
    file.updated_at = "2024-05-01T10:00:00.000Z";
    file.contact = "c1";
    // The comparison is byte for byte, so key order, indentation, explicit nulls and the missing
    // final newline are all part of the format.
    EXPECT_EQ(write_sidecar_metadata(sidecar_for(file)),
              "{\n"
              "  \"id\": \"f1\",\n"
              "  \"name\": \"Offer \\\"A\\\".pdf\",\n"
              "  \"size\": null,\n"
              "  \"mime_type\": null,\n"
              "  \"visibility\": null,\n"
              "  \"remote_updated_at\": \"2024-05-01T10:00:00.000Z\",\n"
              "  \"contact_id\": \"c1\",\n"
              "  \"company_id\": null,\n"
              "  \"folder_id\": null,\n"
              "  \"version\": 1\n"
              "}");
    auto back = read_sidecar_metadata(write_sidecar_metadata(sidecar_for(file)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sidecar_for(file));
}

TEST(Sidecar, ReadingRules) {
    // Left without braces so that each case can add its own keys and closing text.
    const std::string base = R"("id":"f","name":"n","remote_updated_at":"t")";
    const struct {
        std::string text;
        bool stub;
    } cases[] = {
        {"{" + base + R"(,"version":1})", true},
        {"{" + base + R"(,"version":1,"extra":[1,2]})", true},
        {"{" + base + R"(,"version":1,"size":null})", true},
        {"{" + base +
             R"(,"version":1}  )"
             "\n",
         true},
        {"{" + base + "}", false},                                // no version
        {"{" + base + R"(,"version":1,"id":"g"})", false},        // a key twice
        {"{" + base + R"(,"version":"1"})", false},               // wrong type
        {"{" + base + R"(,"version":1} trailing)", false},        // more than one value
        {R"(["f","n",5,null,null,"t",null,null,null,1])", true},  // the array form
        {R"(["f","n",5,null,null,"t",null,null,1])", false},
        {"plain text", false},
    };
    // The array form holds ten values in the order the writer uses for its keys. With one null
    // fewer it is refused, not filled up.
    for (const auto& c : cases)
        EXPECT_EQ(read_sidecar_metadata(c.text).has_value(), c.stub) << c.text;
}

TEST(Sidecar, ManagedFileTest) {
    TempDir tmp;
    // This backend offers no placeholders, so the answers below rest on what the files contain.
    auto cloud = cloud_files::make_unavailable_cloud_files();
    const std::string stub = R"({"id":"f","name":"n","remote_updated_at":"t","version":1})";
    std::ofstream(tmp.path() / "stub.pdf") << stub;
    std::ofstream(tmp.path() / "trailing.pdf") << stub << "more";
    // Well-formed stub JSON with a name of 9000 bytes: only its size sets it apart from stub.pdf.
    std::ofstream(tmp.path() / "big.pdf") << R"({"id":"f","name":")" << std::string(9000, 'n')
                                          << R"(","remote_updated_at":"t","version":1})";
    std::ofstream(tmp.path() / "real.pdf") << "%PDF-1.7";
    EXPECT_TRUE(is_managed_file(*cloud, tmp.path() / "stub.pdf"));
    EXPECT_FALSE(is_managed_file(*cloud, tmp.path() / "trailing.pdf"));
    EXPECT_FALSE(is_managed_file(*cloud, tmp.path() / "big.pdf"));
    EXPECT_FALSE(is_managed_file(*cloud, tmp.path() / "real.pdf"));
    EXPECT_FALSE(is_managed_file(*cloud, tmp.path() / "missing.pdf"));
}

}  // namespace
}  // namespace quorvy::sync_test
