// Heartbeat, snapshot pages and the delta feed.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "dev_service/context.h"
#include "dev_service/http_util.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Gives a client the whole state in pages and afterwards what has changed since a given time. A
// snapshot lines up live folders and files in one list and serves slices of it, with a cursor that
// holds nothing but the next position. The change feed instead filters the store by updated_at and
// answers in a single page. Contacts and companies have no delta: they are sent as full lists,
// with the first snapshot page and with each regular changes answer.
constexpr std::size_t kMaxPageSize = 1000;
constexpr const char* kCursorPrefix = "offset-";

// Accepts digits only and refuses empty text, signs, trailing characters and overflow. Zero is
// allowed, as it is a valid offset; snapshot rules it out for the limit itself.
std::optional<std::size_t> parse_count(const std::string& text) {
    std::size_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

ordered_json contacts_json(const Store& store) {
    ordered_json list = ordered_json::array();
    for (const auto& contact : store.contacts) list.push_back(remote_contact_record(contact));
    return list;
}

ordered_json companies_json(const Store& store) {
    ordered_json list = ordered_json::array();
    for (const auto& company : store.companies) list.push_back(company_record(company));
    return list;
}

// Live folders, parents before children, then live files: the order snapshot pages walk.
std::vector<std::pair<const Folder*, const File*>> snapshot_items(const Store& store) {
    // Each pair has exactly one pointer set, the folder or the file. The pointers lead into the
    // store, so the list is good only while the store is left unchanged.
    std::vector<std::pair<const Folder*, const File*>> items;
    std::vector<const Folder*> pending;
    for (const auto& folder : store.folders) {
        if (!folder.deleted) pending.push_back(&folder);
    }
    std::set<std::string> placed;
    // Each pass places the folders whose parent is already placed. If the store holds C (in B), B
    // (in A), A, the first pass places A, the second B and the third C; stored as A, B, C, all
    // three go in one pass.
    while (!pending.empty()) {
        auto before = pending.size();
        std::erase_if(pending, [&](const Folder* folder) {
            if (folder->parent_id && !placed.count(*folder->parent_id)) return false;
            items.emplace_back(folder, nullptr);
            placed.insert(folder->id);
            return true;
        });
        // A pass that places nothing would repeat forever, so the loop stops, and the folders
        // still pending are left out of the snapshot.
        if (pending.size() == before) break;  // orphans; cannot happen through the API
    }
    for (const auto& file : store.files) {
        if (!file.deleted) items.emplace_back(nullptr, &file);
    }
    return items;
}

void snapshot(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // Unlike page and limit of the contact list, this one has no default: a missing limit reads as
    // empty text and gets 400.
    auto limit = parse_count(req.get_param_value("limit"));
    if (!limit || *limit == 0 || *limit > kMaxPageSize) {
        send_error(res, 400, "ValidationError",
                   fmt::format("limit must be a whole number from 1 to {}", kMaxPageSize));
        return;
    }
    std::size_t offset = 0;
    if (req.has_param("cursor")) {
        auto cursor = req.get_param_value("cursor");
        // The prefix must be there and the rest a whole number: "offset-2000" gives 2000, while
        // "2000" and "offset-" are refused.
        auto parsed = cursor.rfind(kCursorPrefix, 0) == 0
                          ? parse_count(cursor.substr(std::string_view(kCursorPrefix).size()))
                          : std::nullopt;
        if (!parsed) {
            send_error(res, 400, "ValidationError", "Unknown snapshot cursor");
            return;
        }
        offset = *parsed;
    }

    // The list is built anew for every page; nothing is remembered between requests.
    auto items = snapshot_items(ctx.store);
    ordered_json files = ordered_json::array();
    ordered_json folders = ordered_json::array();
    // With 2500 items and a limit of 1000, the pages cover 0 to 999, 1000 to 1999 and 2000 to
    // 2499. The second carries the cursor "offset-2000"; the third stops at the end of the list,
    // has hasMore false and no cursor.
    auto end = std::min(items.size(), offset + *limit);
    for (auto i = std::min(offset, items.size()); i < end; ++i) {
        if (items[i].first) folders.push_back(folder_record(*items[i].first, ctx.store.account.id));
        if (items[i].second) files.push_back(file_record(*items[i].second, ctx.store.account.id));
    }
    bool has_more = end < items.size();
    ordered_json page{{"files", files},
                      {"folders", folders},
                      {"serverTime", format_time(ctx.now())},
                      {"hasMore", has_more}};
    if (has_more) page["cursor"] = fmt::format("{}{}", kCursorPrefix, end);
    // The contact and company lists ride on the first page only.
    if (offset == 0) {
        page["contacts"] = contacts_json(ctx.store);
        page["companies"] = companies_json(ctx.store);
    }
    send_data(res, page);
}

void changes(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto since = parse_time(req.get_param_value("since"));
    if (!since) {
        send_error(res, 400, "ValidationError", "since must be an RFC 3339 time");
        return;
    }
    ordered_json page{{"files", ordered_json::array()},
                      {"folders", ordered_json::array()},
                      {"serverTime", format_time(ctx.now())},
                      {"hasMore", false}};
    // The flag works once: it is cleared before the answer goes out, so the next request gets an
    // ordinary delta. This answer has empty file and folder lists and leaves out contacts and
    // companies.
    if (ctx.store.reset_required) {
        ctx.store.reset_required = false;
        page["resetRequired"] = true;
        send_data(res, page);
        return;
    }
    // Oldest change first, so a parent made before its child comes before it. A change in the
    // cursor's own millisecond is sent again rather than risk losing it.
    std::vector<const Folder*> folders;
    // Deleted folders are not skipped here, unlike in the snapshot, and the same goes for files
    // below; a client that already has them must hear of the deletion.
    for (const auto& folder : ctx.store.folders) {
        if (folder.updated_at >= *since) folders.push_back(&folder);
    }
    // Sorting is by time alone, and the stable sort keeps folders with equal times in the order of
    // the store.
    std::stable_sort(folders.begin(), folders.end(),
                     [](auto* a, auto* b) { return a->updated_at < b->updated_at; });
    std::vector<const File*> files;
    for (const auto& file : ctx.store.files) {
        if (file.updated_at >= *since) files.push_back(&file);
    }
    std::stable_sort(files.begin(), files.end(),
                     [](auto* a, auto* b) { return a->updated_at < b->updated_at; });
    for (auto* folder : folders)
        page["folders"].push_back(folder_record(*folder, ctx.store.account.id));
    for (auto* file : files) page["files"].push_back(file_record(*file, ctx.store.account.id));
    // Full lists: the client prunes the folders of contacts and companies no longer listed.
    page["contacts"] = contacts_json(ctx.store);
    page["companies"] = companies_json(ctx.store);
    send_data(res, page);
}

}  // namespace

void add_sync_routes(Routes& routes, ServiceContext& ctx) {
    auto prefix = std::string(kApiPrefix);
    // The heartbeat reads nothing from the body and changes nothing in the store; it confirms the
    // session and tells the server's time.
    routes.session(
        Method::Post, prefix + "/sync/heartbeat", [&ctx](const auto&, auto& res, const User&) {
            send_data(res, ordered_json{{"ok", true}, {"serverTime", format_time(ctx.now())}});
        });
    routes.session(Method::Get, prefix + "/sync/snapshot",
                   [&ctx](const auto& req, auto& res, const User&) { snapshot(ctx, req, res); });
    routes.session(Method::Get, prefix + "/sync/changes",
                   [&ctx](const auto& req, auto& res, const User&) { changes(ctx, req, res); });
}

}  // namespace quorvy::dev_service
