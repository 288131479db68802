/*
 * Builds the in-memory store from a JSON fixture, then answers lookups, resolves where items
 * belong and marks items deleted. Loading runs in a fixed order, because folders refer to contacts
 * and companies, files to folders, and locks to files and users. A shared reader keeps the first
 * problem, and the load returns that instead of a store. Deleted folders and files stay in their
 * vectors with a flag, which the public folder and file lookups hide. Lookups return pointers into
 * the store's own containers, so adding to a vector can invalidate the pointers taken from it.
 */
#include "dev_service/store.h"

#include <fmt/format.h>

#include <set>

#include "dev_service/crypto.h"

namespace quorvy::dev_service {

using nlohmann::json;

namespace {

// Reads the fixture's keys, remembering the first problem with the place where it was found.
class FixtureReader {
  public:
    std::optional<std::string> error;

    // A missing key, a null and a value of another type all record a problem and give an empty
    // string. The caller can go on building its record and test the error later.
    std::string text(const json& obj, const std::string& key, const std::string& where) {
        auto it = obj.find(key);
        if (it == obj.end() || !it->is_string()) {
            fail(fmt::format("{}: \"{}\" must be a text", where, key));
            return {};
        }
        return it->get<std::string>();
    }

    // An absent key and a null mean the same: no value and no problem. A value of another type
    // also gives no value, but records a problem.
    std::optional<std::string> optional_text(const json& obj, const std::string& key,
                                             const std::string& where) {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) {
            fail(fmt::format("{}: \"{}\" must be a text", where, key));
            return std::nullopt;
        }
        return it->get<std::string>();
    }

    const json& list(const json& fixture, const std::string& key) {
        // The function returns a reference, so the empty list needs static lifetime to outlast the
        // call.
        static const json empty = json::array();
        auto it = fixture.find(key);
        if (it == fixture.end()) return empty;
        if (!it->is_array()) {
            fail(fmt::format("\"{}\" must be a list", key));
            return empty;
        }
        for (const auto& item : *it) {
            if (!item.is_object()) fail(fmt::format("\"{}\" must hold objects", key));
        }
        // Any problem so far, even one from an earlier section, yields the empty list, so the
        // caller's loop does not run. Both branches are lvalues of the same type, so the result
        // refers to the fixture and not to a temporary copy.
        return error ? empty : *it;
    }

    // An absent time takes the fallback silently. An unreadable one takes it too, but records a
    // problem that makes the whole load fail.
    TimePoint time(const json& obj, const std::string& where, TimePoint fallback) {
        auto text = optional_text(obj, "updatedAt", where);
        if (!text) return fallback;
        auto parsed = parse_time(*text);
        if (!parsed) fail(fmt::format("{}: \"updatedAt\" is not an RFC 3339 time", where));
        return parsed.value_or(fallback);
    }

    void fail(std::string message) {
        // Later problems are often results of the first one, so they are dropped.
        if (!error) error = std::move(message);
    }
};

// FNV-1a: each byte is mixed in by XOR before the multiplication, and unsigned overflow wraps
// modulo 2^32 as the hash requires. The loop variable is unsigned so that bytes above 127 do not
// sign-extend.
std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

// The same id and size give the same bytes on every run. With a seed of 7 the bytes begin 7, 138,
// 18, since 2 * 131 + 7 = 269 and 269 mod 251 = 18. The pattern repeats after 251 bytes, and
// different ids can share a seed.
std::string generated_content(std::string_view id, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t seed = fnv1a(id) % 251;
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return bytes;
}

// Problems with the fixture's or the account's shape return at once. Others are collected in the
// reader and checked after the companies and again at the end, so a partly filled store never
// reaches the caller.
Result<Store, std::string> Store::from_fixture(const json& fixture, TimePoint now) {
    if (!fixture.is_object()) return make_unexpected(std::string("the fixture must be an object"));
    Store store;
    FixtureReader in;
    std::set<std::string> ids;
    // Ids need to be unique within one section only. For "contacts[2]" and the id "c1" the key is
    // "contacts:c1", so a user may also be called "c1" but a second contact may not.
    auto unique = [&](const std::string& id, const std::string& where) {
        if (id.empty() || !ids.insert(where.substr(0, where.find('[')) + ":" + id).second) {
            in.fail(fmt::format("{}: \"_id\" is empty or used twice", where));
        }
    };

    // Indexing a const JSON object by a missing key is undefined, so the key must be tested before
    // it is read.
    if (!fixture.contains("account") || !fixture["account"].is_object()) {
        return make_unexpected(std::string("\"account\" must be an object"));
    }
    store.account = {in.text(fixture["account"], "_id", "account"),
                     in.text(fixture["account"], "name", "account")};

    const auto& users = in.list(fixture, "users");
    for (std::size_t i = 0; i < users.size(); ++i) {
        auto where = fmt::format("users[{}]", i);
        User user{in.text(users[i], "_id", where), in.text(users[i], "email", where),
                  in.optional_text(users[i], "name", where).value_or(""),
                  in.text(users[i], "password", where)};
        unique(user.id, where);
        store.users.push_back(std::move(user));
    }
    // If the users list was malformed, its own problem is already recorded and this message is
    // ignored.
    if (store.users.empty()) in.fail("\"users\" must name at least one user");

    const auto& contacts = in.list(fixture, "contacts");
    for (std::size_t i = 0; i < contacts.size(); ++i) {
        auto where = fmt::format("contacts[{}]", i);
        Contact contact{in.text(contacts[i], "_id", where),
                        in.optional_text(contacts[i], "firstName", where),
                        in.optional_text(contacts[i], "lastName", where),
                        in.optional_text(contacts[i], "businessName", where),
                        in.optional_text(contacts[i], "type", where)};
        unique(contact.id, where);
        store.contacts.push_back(std::move(contact));
    }

    const auto& companies = in.list(fixture, "companies");
    for (std::size_t i = 0; i < companies.size(); ++i) {
        auto where = fmt::format("companies[{}]", i);
        Company company{in.text(companies[i], "_id", where), in.text(companies[i], "name", where)};
        unique(company.id, where);
        store.companies.push_back(std::move(company));
    }
    // Stops before the folders, because placing them looks up contacts and companies, and an
    // incomplete list would produce misleading "unknown" messages.
    if (in.error) return make_unexpected(*in.error);

    // Folders name their parent before their children; files come after every folder.
    const auto& folders = in.list(fixture, "folders");
    for (std::size_t i = 0; i < folders.size() && !in.error; ++i) {
        auto where = fmt::format("folders[{}]", i);
        // The three empty fields are the parent, contact and company. They are filled below, once
        // the ids have been resolved.
        Folder folder{in.text(folders[i], "_id", where),
                      in.text(folders[i], "name", where),
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      in.time(folders[i], where, now)};
        unique(folder.id, where);
        // The parent is looked up among the folders added so far. A folder that names itself or a
        // later one is therefore refused as unknown, which also keeps cycles out of a loaded
        // store.
        auto placed = store.place(in.optional_text(folders[i], "parentId", where),
                                  in.optional_text(folders[i], "contact", where),
                                  in.optional_text(folders[i], "company", where));
        if (!placed) {
            in.fail(fmt::format("{}: {}", where, placed.error()));
            break;
        }
        // The owner is taken from the resolved placement and not from the fixture's keys, since a
        // sub-folder may name only its parent and still belong to a contact.
        folder.parent_id = placed->folder_id;
        folder.contact = placed->contact;
        folder.company = placed->company;
        store.folders.push_back(std::move(folder));
    }

    const auto& files = in.list(fixture, "files");
    for (std::size_t i = 0; i < files.size() && !in.error; ++i) {
        auto where = fmt::format("files[{}]", i);
        const auto& item = files[i];
        File file;
        file.id = in.text(item, "_id", where);
        file.name = in.text(item, "name", where);
        file.mime_type =
            in.optional_text(item, "mimeType", where).value_or("application/octet-stream");
        file.visibility = in.optional_text(item, "visibility", where).value_or("internal");
        file.updated_at = in.time(item, where, now);
        unique(file.id, where);
        // The two keys exclude each other: "content" gives the text itself, "size" asks for
        // generated bytes. With neither, the file is empty.
        if (item.contains("content") && item.contains("size")) {
            in.fail(fmt::format("{}: give either \"content\" or \"size\"", where));
        } else if (item.contains("size")) {
            // A negative number, a fraction or a text fails this test, so the conversion to a size
            // below only sees whole numbers from zero up.
            if (!item["size"].is_number_unsigned()) {
                in.fail(fmt::format("{}: \"size\" must be a whole number of bytes", where));
            } else {
                file.content = generated_content(file.id, item["size"].get<std::size_t>());
            }
        } else {
            file.content = in.optional_text(item, "content", where).value_or("");
        }
        // All folders are loaded by now, so the files may come in any order.
        auto placed = store.place(in.optional_text(item, "folderId", where),
                                  in.optional_text(item, "contact", where),
                                  in.optional_text(item, "company", where));
        if (!placed) {
            in.fail(fmt::format("{}: {}", where, placed.error()));
            break;
        }
        file.folder_id = placed->folder_id;
        file.contact = placed->contact;
        file.company = placed->company;
        store.files.push_back(std::move(file));
    }

    const auto& locks = in.list(fixture, "locks");
    for (std::size_t i = 0; i < locks.size() && !in.error; ++i) {
        auto where = fmt::format("locks[{}]", i);
        auto file_id = in.text(locks[i], "fileId", where);
        auto user_id = in.text(locks[i], "userId", where);
        // Without this stop, a missing id would go into the lookups below as an empty text.
        if (in.error) break;
        // A lock must refer to a loaded file and user. Locks are keyed by file id, so a second
        // entry for the same file replaces the first.
        if (!store.find_file(file_id) || !store.find_user(user_id)) {
            in.fail(fmt::format("{}: unknown fileId or userId", where));
            break;
        }
        // Seeded locks last a day so that a demo can show them.
        store.locks[file_id] =
            Lock{file_id, user_id, random_hex(16), now, now + std::chrono::hours(24)};
    }

    if (in.error) return make_unexpected(*in.error);
    return store;
}

namespace {

// A linear search that gives the first match or null. It does not look at the deleted flag, which
// lets callers decide whether tombstones count.
template <class T>
T* find_by_id(std::vector<T>& items, std::string_view id) {
    for (auto& item : items) {
        if (item.id == id) return &item;
    }
    return nullptr;
}

}  // namespace

User* Store::find_user(std::string_view id) {
    return find_by_id(users, id);
}

// The comparison is exact, so a different letter case is a different address.
User* Store::find_user_by_email(std::string_view email) {
    for (auto& user : users) {
        if (user.email == email) return &user;
    }
    return nullptr;
}

Contact* Store::find_contact(std::string_view id) {
    return find_by_id(contacts, id);
}
Company* Store::find_company(std::string_view id) {
    return find_by_id(companies, id);
}

// A deleted folder gives null just like an unknown id, so callers cannot place anything in it.
Folder* Store::find_folder(std::string_view id) {
    auto* folder = find_by_id(folders, id);
    return folder && !folder->deleted ? folder : nullptr;
}

File* Store::find_file(std::string_view id) {
    auto* file = find_by_id(files, id);
    return file && !file->deleted ? file : nullptr;
}

// Removes a lapsed lock while looking it up, so a call may change the map. A lock that expires
// exactly at `now` has already lapsed. The returned pointer holds until that entry is erased.
Lock* Store::active_lock(std::string_view file_id, TimePoint now) {
    auto it = locks.find(std::string(file_id));
    if (it == locks.end()) return nullptr;
    if (it->second.expires_at <= now) {
        locks.erase(it);
        return nullptr;
    }
    return &it->second;
}

// The owner is resolved first and then checked against the folder. With no ids at all the result
// is an empty placement: no folder and no owner.
Result<Placement, std::string> Store::place(const std::optional<std::string>& folder_id,
                                            const std::optional<std::string>& contact_id,
                                            const std::optional<std::string>& company_id) {
    if (contact_id && company_id) {
        return make_unexpected(std::string("name either contactId or companyId, not both"));
    }
    Placement placement;
    if (contact_id) {
        if (!find_contact(*contact_id)) {
            return make_unexpected(fmt::format("unknown contact \"{}\"", *contact_id));
        }
        placement.contact = contact_id;
    }
    // A real company is tried first. Otherwise a business contact with that id is accepted, and
    // the id is stored as the contact, so the item looks the same as if the contact had been named
    // directly.
    if (company_id) {
        if (find_company(*company_id)) {
            placement.company = company_id;
        } else if (auto* c = find_contact(*company_id); c && c->type == "business") {
            placement.contact = company_id;
        } else {
            return make_unexpected(fmt::format("unknown company \"{}\"", *company_id));
        }
    }
    if (folder_id) {
        auto* folder = find_folder(*folder_id);
        if (!folder) return make_unexpected(fmt::format("unknown folder \"{}\"", *folder_id));
        // A request may name only the folder and inherit its owner. If it also names an owner,
        // both fields must match: naming contact "c1" with a folder of company "k1", or with a
        // folder that has no owner, is refused.
        bool named_owner = placement.contact || placement.company;
        if (named_owner &&
            (placement.contact != folder->contact || placement.company != folder->company)) {
            return make_unexpected(
                fmt::format("folder \"{}\" belongs to another contact or company", *folder_id));
        }
        // Copying the folder's owner keeps items in one tree under one owner, and deletion by
        // owner relies on that because it does not walk the tree.
        placement = {folder->id, folder->contact, folder->company};
    }
    return placement;
}

// Climbs from the candidate through its parents until it meets the folder or runs out of parents.
// An id counts as within itself.
bool Store::is_within(const std::string& candidate, const std::string& folder_id) {
    std::optional<std::string> current = candidate;
    // Bounded by the number of folders, so a damaged chain cannot loop forever.
    for (std::size_t steps = 0; current && steps <= folders.size(); ++steps) {
        if (*current == folder_id) return true;
        // Uses the raw search so that the climb also passes through deleted folders. The live
        // lookup would break the chain there.
        auto* folder = find_by_id(folders, *current);
        current = folder ? folder->parent_id : std::nullopt;
    }
    return false;
}

void Store::delete_folder_tree(const std::string& folder_id, TimePoint now) {
    std::set<std::string> doomed;
    for (auto& folder : folders) {
        // Folders deleted earlier are left out, so they keep the time of their own deletion. The
        // collected ids also serve the pass over the files below.
        if (!folder.deleted && is_within(folder.id, folder_id)) doomed.insert(folder.id);
    }
    for (auto& folder : folders) {
        if (doomed.count(folder.id)) {
            folder.deleted = true;
            folder.updated_at = now;
        }
    }
    for (auto& file : files) {
        // A file outside any folder has no folder id, which must be tested before it is read.
        if (!file.deleted && file.folder_id && doomed.count(*file.folder_id)) {
            file.deleted = true;
            file.updated_at = now;
            // A deleted file must not stay locked. Erasing a key that is absent does nothing.
            locks.erase(file.id);
        }
    }
}

// Compares both owner fields, because the caller passes just an id and a business contact is
// stored as a contact. An item without an owner never matches.
void Store::delete_owned_by(const std::string& owner_id, TimePoint now) {
    for (auto& folder : folders) {
        if (!folder.deleted && (folder.contact == owner_id || folder.company == owner_id)) {
            folder.deleted = true;
            folder.updated_at = now;
        }
    }
    for (auto& file : files) {
        if (!file.deleted && (file.contact == owner_id || file.company == owner_id)) {
            file.deleted = true;
            file.updated_at = now;
            locks.erase(file.id);
        }
    }
}

std::string Store::new_id() {
    return random_hex(12);
}

}  // namespace quorvy::dev_service
