#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "db_test_support.h"

namespace quorvy::test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

SyncState row(std::string id, std::string type, std::optional<std::string> path,
              std::optional<std::string> contact = std::nullopt,
              std::optional<std::string> company = std::nullopt) {
    SyncState st;
    st.id = id;
    st.type = std::move(type);
    st.account_id = "acc";
    st.name = "name-" + id;
    st.local_path = std::move(path);
    st.contact_id = std::move(contact);
    st.company_id = std::move(company);
    return st;
}

std::vector<std::string> ids(const std::vector<SyncState>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

class SyncStateStore : public DbTest {
  protected:
    void put(const std::vector<SyncState>& rows) {
        for (const auto& r : rows) ASSERT_TRUE(db->upsert_sync_state(r)) << r.id;
    }
    std::string path_of(const std::string& id) {
        return db->get_sync_state(id).value().value().local_path.value_or("NULL");
    }
};

TEST_F(SyncStateStore, FullRecordRoundTripsAndReplaceOverwritesEveryColumn) {
    EXPECT_EQ(db->get_sync_state("missing").value(), std::nullopt);

    SyncState full{
        "f1",      "file",        "acc",        "c1",         "co1",      "p1",
        "Ä b.pdf", "Contacts\\a", "2026-01-01", "2026-01-02", 1LL << 40,  "application/pdf",
        "private", true,          "modified",   "2026-01-03", "{\"k\":1}"};
    ASSERT_TRUE(db->upsert_sync_state(full));
    EXPECT_EQ(db->get_sync_state("f1").value(), full);
    EXPECT_EQ(raw.text("SELECT is_downloaded FROM sync_state"), "1");

    SyncState bare = row("f1", "file", std::nullopt);
    ASSERT_TRUE(db->upsert_sync_state(bare));
    EXPECT_EQ(db->get_sync_state("f1").value(), bare);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 1);
}

TEST_F(SyncStateStore, RowMappingIsStrict) {
    put({row("ok", "file", "a")});
    raw.exec("UPDATE sync_state SET is_downloaded = 2");
    EXPECT_FALSE(db->get_sync_state("ok").value()->is_downloaded);

    // Each of these makes every read that meets the row fail. (Numbers written into a TEXT
    // column become text by SQLite's affinity, hence the blobs.)
    const char* broken[] = {
        "UPDATE sync_state SET name = X'41'",        "UPDATE sync_state SET is_downloaded = NULL",
        "UPDATE sync_state SET is_downloaded = 'x'", "UPDATE sync_state SET sync_status = NULL",
        "UPDATE sync_state SET contact_id = X'41'",  "UPDATE sync_state SET size = 'big'",
    };
    for (const char* sql : broken) {
        raw.exec("DELETE FROM sync_state");
        put({row("bad", "file", "a"), row("good", "file", "b")});
        raw.exec(std::string(sql) + " WHERE id = 'bad'");
        auto one = db->get_sync_state("bad");
        ASSERT_FALSE(one) << sql;
        EXPECT_EQ(one.error().kind(), DbError::Kind::Sqlite);
        EXPECT_FALSE(db->list_file_states()) << sql;
        EXPECT_TRUE(db->get_sync_state("good")) << sql;
    }
}

TEST(EscapeLike, EscapesOnlyBackslashPercentUnderscore) {
    EXPECT_EQ(escape_like("a_b%c\\dé"), "a\\_b\\%c\\\\dé");
    EXPECT_EQ(escape_like("Müller plain"), "Müller plain");
}

TEST_F(SyncStateStore, PathLookupsFoldOnlyAsciiAndPrefixesMatchExactly) {
    put({row("jane", "file", "Contacts\\Jane\\a.pdf"),
         row("mueller", "file", "Contacts\\Müller\\b.pdf"),
         row("ab1", "file", "Contacts\\A_B\\x.pdf"), row("ab2", "folder", "contacts\\a_b\\sub"),
         row("axb", "file", "Contacts\\AxB\\y.pdf"), row("ab", "folder", "Contacts\\A_B")});

    EXPECT_EQ(db->find_sync_state_by_path("Contacts\\JANE\\a.pdf").value()->id, "jane");
    EXPECT_EQ(db->find_sync_state_by_path("Contacts\\MÜLLER\\b.pdf").value(), std::nullopt);
    EXPECT_EQ(db->find_sync_state_by_path("CONTACTS\\Müller\\B.PDF").value()->id, "mueller");

    // Below a folder means below that very folder: "contacts\a_b" is another folder.
    EXPECT_THAT(ids(db->find_descendants_by_path("Contacts\\A_B\\").value()),
                UnorderedElementsAre("ab1"));
    EXPECT_THAT(ids(db->find_descendants_by_path("contacts\\a_b\\").value()),
                UnorderedElementsAre("ab2"));
    EXPECT_TRUE(db->find_descendants_by_path("Contacts\\A%\\").value().empty());
}

TEST_F(SyncStateStore, OwnerLookups) {
    put({row("cat", "category", "Contacts\\Jane Doe", "c-jane"),
         row("inv", "folder", "Contacts\\Jane Doe\\Invoices"),
         row("deep", "file", "Contacts\\Jane Doe\\Invoices\\2026\\a.pdf", std::nullopt, "co-9"),
         row("lonely", "folder", "General\\Lonely"),
         row("plain", "file", "General\\Lonely\\b.pdf")});

    // The row itself has an owner.
    EXPECT_EQ(db->owner_for_path("Contacts/Jane Doe"), (OwnerPair{"c-jane", std::nullopt}));
    // The row has none: the first owned row below it answers.
    EXPECT_EQ(db->owner_for_path("Contacts/Jane Doe/Invoices"), (OwnerPair{std::nullopt, "co-9"}));
    // No owned row at or below the path; a sibling with a longer name does not count.
    EXPECT_EQ(db->owner_for_path("General/Lonely"), std::nullopt);
    put({row("sibling", "file", "General\\Lonely2\\c.pdf", "c-x")});
    EXPECT_EQ(db->find_path_owner("General\\Lonely").value(), std::nullopt);
    // Nothing in the path is a wildcard, and a path differing in case is another folder.
    EXPECT_EQ(db->find_path_owner("General\\Lonely_").value(), std::nullopt);
    EXPECT_EQ(db->find_path_owner("contacts\\JANE doe\\invoices").value(), std::nullopt);
    EXPECT_EQ(db->owner_for_path("Nowhere"), std::nullopt);

    // Contacts whose names differ only in case have a folder each, and each its own owner.
    put({row("cat-upper", "category", "Contacts\\JANE DOE", "c-upper")});
    EXPECT_EQ(db->owner_for_path("Contacts/Jane Doe"), (OwnerPair{"c-jane", std::nullopt}));
    EXPECT_EQ(db->owner_for_path("Contacts/JANE DOE"), (OwnerPair{"c-upper", std::nullopt}));

    // Two contacts whose category rows name one folder: no owner is guessed, at the folder or
    // anywhere below it.
    put({row("cat2", "category", "Contacts\\Jane Doe", "c-other")});
    for (const auto* path : {"Contacts/Jane Doe", "Contacts\\Jane Doe\\Invoices\\new.pdf"}) {
        auto owner = db->owner_for_path(path);
        ASSERT_FALSE(owner) << path;
        EXPECT_EQ(owner.error(), "Ambiguous owner: Contacts\\Jane Doe is shared by 2 contacts");
    }
}

TEST_F(SyncStateStore, BatchIsAllOrNothingAndReusesItsStatement) {
    EXPECT_TRUE(db->upsert_sync_states_batch({}));
    raw.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON sync_state WHEN NEW.id = 'bad' BEGIN "
        "SELECT RAISE(ABORT, 'bad record'); END");

    auto failed = db->upsert_sync_states_batch({row("a", "file", "a"), row("b", "file", "b"),
                                                row("bad", "file", "c"), row("d", "file", "d")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), sqlite_text("bad record", path));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 0);

    // The cached statement comes back clean: no binding of the failed batch leaks into the next.
    SyncState sparse = row("e", "file", std::nullopt);
    ASSERT_TRUE(db->upsert_sync_states_batch({row("a", "file", "a"), sparse}));
    EXPECT_EQ(db->get_sync_state("e").value(), sparse);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 2);
    // And the connection is outside any transaction.
    EXPECT_TRUE(db->upsert_sync_state(row("f", "file", "f")));
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 3);
}

// A pulled change to a known row: the new row is written over the stored one, with the
// columns keep_from_stored takes from the row as stored at that moment, whichever columns
// change; a row gone by then is not written again; a failed batch stores nothing.
TEST_F(SyncStateStore, RemoteChangesWriteEveryColumnOfAKnownRow) {
    const SyncState stored{
        "f1",      "file",        "acc",        "c1",         "co1",      "p1",
        "a.pdf",   "Docs\\a.pdf", "2026-01-01", "2026-01-02", 10,         "application/pdf",
        "private", false,         "modified",   "2026-01-03", "{\"k\":1}"};
    SyncState moved{"f1",         "folder",     "acc2",         "c2",         std::nullopt,
                    "p2",         "b.pdf",      "Other\\b.pdf", "2026-02-01", "2026-02-02",
                    20,           "text/plain", std::nullopt,   true,         "synced",
                    "2026-02-03", std::nullopt};
    SyncState resized = stored;
    resized.size = 30;
    resized.remote_updated_at = "2026-03-01";
    resized.is_downloaded = true;
    const struct {
        const char* name;
        SyncState written;
    } cases[] = {{"every column changes", moved}, {"only unindexed columns change", resized}};
    auto keep_time = [](const SyncState& now, SyncState& row) {
        row.local_updated_at = now.local_updated_at;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put({stored});
        ASSERT_TRUE(db->store_remote_changes(
            {{c.written, std::nullopt, "update", "file", "f1", "Docs\\a.pdf", keep_time}}));
        SyncState expected = c.written;
        expected.local_updated_at = stored.local_updated_at;
        EXPECT_EQ(db->get_sync_state("f1").value(), expected);
        // The path and status indexes follow the row.
        EXPECT_EQ(db->find_sync_state_by_path(*expected.local_path).value(), expected);
        EXPECT_THAT(ids(db->list_by_sync_status(expected.sync_status).value()), ElementsAre("f1"));
        EXPECT_EQ(db->find_sync_state_by_path("Docs\\a.pdf").value().has_value(),
                  expected.local_path == stored.local_path);
        EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 1);
    }

    ASSERT_TRUE(db->delete_sync_state("f1"));
    ASSERT_TRUE(db->store_remote_changes(
        {{moved, std::nullopt, "update", "file", "f1", "Docs\\a.pdf", keep_time}}));
    EXPECT_EQ(db->get_sync_state("f1").value(), std::nullopt);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue WHERE origin = 'remote'"), 3);

    put({stored});
    raw.exec(
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON sync_state BEGIN "
        "SELECT RAISE(ABORT, 'no updates'); END");
    auto failed = db->store_remote_changes(
        {{std::nullopt, "gone", "delete", "file", "gone", std::nullopt, {}},
         {resized, std::nullopt, "update", "file", "f1", "Docs\\a.pdf", keep_time}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), sqlite_text("no updates", path));
    EXPECT_EQ(db->get_sync_state("f1").value(), stored);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM change_queue WHERE origin = 'remote'"), 3);
    // The kept statements come back clean and the connection outside any transaction.
    raw.exec("DROP TRIGGER refuse_update");
    ASSERT_TRUE(db->store_remote_changes(
        {{resized, std::nullopt, "update", "file", "f1", "Docs\\a.pdf", keep_time}}));
    EXPECT_EQ(db->get_sync_state("f1").value()->size, 30);
}

TEST_F(SyncStateStore, RewritePathPrefixCountsCharactersAndMatchesExactly) {
    put({row("m1", "file", "Contacts\\Müller\\x\\y.pdf"), row("m2", "folder", "contacts\\MÜller\\"),
         row("m3", "file", "Contacts\\Müllerin\\z.pdf"), row("ab", "file", "Contacts\\A_B\\q.pdf"),
         row("axb", "file", "Contacts\\AxB\\z.pdf"),
         row("jane", "file", "Contacts\\Jane Doe\\a.pdf"),
         row("lower", "file", "Contacts\\jane doe\\b.pdf")});

    EXPECT_EQ(db->rewrite_path_prefix("Contacts\\Müller\\", "Contacts\\Mueller\\").value(), 1);
    EXPECT_EQ(path_of("m1"), "Contacts\\Mueller\\x\\y.pdf");
    EXPECT_EQ(path_of("m2"), "contacts\\MÜller\\");  // Ü is not folded
    EXPECT_EQ(path_of("m3"), "Contacts\\Müllerin\\z.pdf");

    EXPECT_EQ(db->rewrite_path_prefix("Contacts\\A_B\\", "Contacts\\AB\\").value(), 1);
    EXPECT_EQ(path_of("ab"), "Contacts\\AB\\q.pdf");
    EXPECT_EQ(path_of("axb"), "Contacts\\AxB\\z.pdf");

    // Renaming one of two contacts whose names differ only in case moves that contact's rows.
    EXPECT_EQ(db->rewrite_path_prefix("Contacts\\jane doe\\", "Contacts\\Jane Smith\\").value(), 1);
    EXPECT_EQ(path_of("lower"), "Contacts\\Jane Smith\\b.pdf");
    EXPECT_EQ(path_of("jane"), "Contacts\\Jane Doe\\a.pdf");
}

TEST_F(SyncStateStore, UpdatesDeletesListsAndCounts) {
    put({row("b", "file", "b"), row("a", "file", "a"), row("d", "folder", "d"),
         row("c", "category", "c")});

    EXPECT_TRUE(db->update_local_path("a", "new\\a").value());
    EXPECT_FALSE(db->update_local_path("zz", "new").value());
    EXPECT_TRUE(db->update_sync_status("b", "conflict").value());
    EXPECT_TRUE(db->set_visibility("b", "public").value());
    EXPECT_EQ(db->get_sync_state("b").value()->visibility, "public");
    EXPECT_THAT(ids(db->list_by_sync_status("conflict").value()), ElementsAre("b"));

    EXPECT_THAT(ids(db->list_file_states().value()), ElementsAre("a", "b"));  // by name
    EXPECT_THAT(ids(db->list_folder_states().value()), ElementsAre("d"));
    EXPECT_THAT(ids(db->list_category_states().value()), ElementsAre("c"));
    EXPECT_EQ(db->count_tracked_items().value(), 3);

    EXPECT_TRUE(db->delete_sync_state("a").value());
    EXPECT_FALSE(db->delete_sync_state("a").value());
    EXPECT_EQ(db->count_tracked_items().value(), 2);
}

// Two writers each add 1 to the same row's size 100 times, by read-modify-write of the whole row.
// Were the read and the write apart, one writer's upsert would overwrite the other's increment.
TEST_F(SyncStateStore, ConcurrentReadModifyWritesOfOneRowAllSurvive) {
    constexpr int kEach = 100;
    auto second = open_database(path);  // a second connection, as another process would hold
    ASSERT_TRUE(second) << second.error().to_string();
    const std::pair<const char*, Database*> cases[] = {
        {"one connection, two threads", db.get()},
        {"two connections", second->get()},
    };
    for (const auto& [name, other] : cases) {
        SCOPED_TRACE(name);
        SyncState start = row("f", "file", "Docs\\f.txt");
        start.size = 0;
        put({start});
        auto add_ones = [](Database* target) {
            for (int i = 0; i < kEach; ++i) {
                auto done = target->update_sync_state("f", [](SyncState& st) { *st.size += 1; });
                ASSERT_TRUE(done) << done.error().to_string();
                ASSERT_TRUE(*done);
            }
        };
        std::thread a(add_ones, db.get());
        std::thread b(add_ones, other);
        a.join();
        b.join();
        const SyncState stored = db->get_sync_state("f").value().value();
        EXPECT_EQ(stored.size, 2 * kEach);
        EXPECT_EQ(stored.local_path, "Docs\\f.txt");  // the rest of the row is kept
    }
}

TEST_F(SyncStateStore, ReadModifyWriteOfAMissingOrRefusedRowChangesNothing) {
    bool called = false;
    auto missing = db->update_sync_state("nope", [&](SyncState&) { called = true; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_FALSE(called);
    EXPECT_EQ(raw.count("SELECT COUNT(*) FROM sync_state"), 0);

    put({row("a", "file", "a")});
    auto renamed = db->update_sync_state("a", [](SyncState& st) {
        st.id = "b";  // the id is not the change's to make
        st.name = "renamed";
    });
    ASSERT_TRUE(renamed);
    EXPECT_EQ((*renamed)->id, "a");
    EXPECT_THAT(raw.column("SELECT id || ' ' || name FROM sync_state"), ElementsAre("a renamed"));

    raw.exec(
        "CREATE TRIGGER refuse_write BEFORE INSERT ON sync_state BEGIN "
        "SELECT RAISE(ABORT, 'no writes'); END");
    auto refused = db->update_sync_state("a", [](SyncState& st) { st.sync_status = "modified"; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), sqlite_text("no writes", path));
    EXPECT_EQ(raw.text("SELECT sync_status FROM sync_state WHERE id = 'a'"), "synced");
    // The transaction was closed: the next write goes through on its own.
    raw.exec("DROP TRIGGER refuse_write");
    EXPECT_TRUE(db->update_sync_state("a", [](SyncState& st) { st.sync_status = "modified"; }));
    EXPECT_EQ(raw.text("SELECT sync_status FROM sync_state WHERE id = 'a'"), "modified");
}

}  // namespace
}  // namespace quorvy::test
