// The contact list, one page at a time: the account's contacts, then its companies as contacts
// of the kind "company".
#include <fmt/format.h>

#include <charconv>

#include "dev_service/context.h"
#include "dev_service/http_util.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Serves the contact list by building it whole in memory and cutting one page out of it. The page
// and limit values of the query are both checked before the store is read, so a bad query costs
// nothing but a 400 answer. The route keeps ctx by reference, so ctx must outlive the routes.
constexpr std::uint32_t kDefaultLimit = 100;
constexpr std::uint32_t kMaxLimit = 1000;

// A query value as a positive number; `fallback` when the key is absent.
std::optional<std::uint32_t> positive(const httplib::Request& req, const char* key,
                                      std::uint32_t fallback) {
    if (!req.has_param(key)) return fallback;
    auto text = req.get_param_value(key);
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A key that is present must hold digits and nothing else: "12x", "-3", "0", an empty value
    // and a number too large for 32 bits all give nothing, which the caller answers with 400.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

void list_contacts(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto page = positive(req, "page", 1);
    auto limit = positive(req, "limit", kDefaultLimit);
    if (!page || !limit || *limit > kMaxLimit) {
        send_error(res, 400, "ValidationError",
                   fmt::format("page must be 1 or more and limit from 1 to {}", kMaxLimit));
        return;
    }
    ordered_json all = ordered_json::array();
    for (const auto& contact : ctx.store.contacts) all.push_back(contact_record(contact));
    for (const auto& company : ctx.store.companies) all.push_back(contact_record(company));

    std::uint64_t total = all.size();
    // Widened to 64 bits before multiplying, since a high page times limit can pass 32 bits. With
    // 250 entries and limit 100, page 3 starts at 200 and holds 50, while page 4 starts at 300 and
    // is an empty list, not an error.
    std::uint64_t first = std::uint64_t{*page - 1} * *limit;
    ordered_json contacts = ordered_json::array();
    for (auto i = first; i < total && i < first + *limit; ++i) contacts.push_back(all[i]);
    // The page count rounds up: 250 entries at 100 a page give (250 + 99) / 100 = 3, and no
    // entries give 0.
    send_data(res, ordered_json{{"contacts", contacts},
                                {"total", total},
                                {"page", *page},
                                {"pages", (total + *limit - 1) / *limit}});
}

}  // namespace

void add_contact_routes(Routes& routes, ServiceContext& ctx) {
    routes.session(
        Method::Get, std::string(kApiPrefix) + "/contacts",
        [&ctx](const auto& req, auto& res, const User&) { list_contacts(ctx, req, res); });
}

}  // namespace quorvy::dev_service
