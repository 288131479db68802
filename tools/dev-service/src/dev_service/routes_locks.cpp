// File locks: list, status, acquire, renew, release. A lock lapses lock_ttl after it was taken
// or last renewed.
#include <fmt/format.h>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/http_util.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Keeps at most one lock for each file in ctx.store.locks, keyed by file id, and reads it through
// active_lock with the current time. A lock belongs to a user and also carries a random clientId:
// acquiring and releasing look at the user alone, while renewing needs the clientId as well. The
// file routes first resolve the path's id to a file, so the handlers can count on it; a conflict
// with another user ends in one shared 409 answer.
void send_locked(ServiceContext& ctx, httplib::Response& res, const Lock& lock) {
    const User* holder = ctx.store.find_user(lock.user_id);
    send_error(res, 409, "FileLocked",
               fmt::format("File is locked by {}", holder ? holder->name : lock.user_id));
}

void list_locks(ServiceContext& ctx, httplib::Response& res) {
    ordered_json list = ordered_json::array();
    auto now = ctx.now();
    // The ids are copied first and the locks looked up afterwards, so the loop does not walk the
    // map while active_lock works on the store. Entries that are no longer active are left out of
    // the list.
    std::vector<std::string> ids;
    for (const auto& [file_id, lock] : ctx.store.locks) ids.push_back(file_id);
    for (const auto& file_id : ids) {
        if (const Lock* lock = ctx.store.active_lock(file_id, now)) {
            list.push_back(lock_record(*lock, ctx.store.find_user(lock->user_id)));
        }
    }
    send_data(res, list);
}

void lock_status(ServiceContext& ctx, const File& file, httplib::Response& res, const User& user) {
    const Lock* lock = ctx.store.active_lock(file.id, ctx.now());
    // No lock is a normal state here, not an error; the record is then built from two null
    // pointers.
    const User* holder = lock ? ctx.store.find_user(lock->user_id) : nullptr;
    send_data(res, lock_status_record(file.id, lock, holder, user.id));
}

// Taking a lock one already holds extends it and keeps its clientId.
void acquire(ServiceContext& ctx, const File& file, httplib::Response& res, const User& user) {
    // Read once, so the moment that decides whether the old lock still counts is also the one the
    // new expiry is measured from.
    auto now = ctx.now();
    Lock* lock = ctx.store.active_lock(file.id, now);
    if (lock && lock->user_id != user.id) return send_locked(ctx, res, *lock);
    if (!lock) {
        // No active lock remains at this point, so an entry still stored under this id is
        // overwritten, together with its clientId. A holder whose lock has lapsed thus cannot
        // renew it after someone else took the file.
        lock = &ctx.store.locks[file.id];
        *lock = Lock{file.id, user.id, random_hex(16), now, now};
    }
    // Shared by new and repeated locks. With a lock_ttl of 5 minutes, a lock taken at 10:00 and
    // taken again at 10:03 runs until 10:08, not 10:10.
    lock->expires_at = now + ctx.options.lock_ttl;
    send_data(res, lock_record(*lock, &user));
}

void renew(ServiceContext& ctx, const File& file, const httplib::Request& req,
           httplib::Response& res, const User& user) {
    BodyReader in(req);
    auto client_id = in.required_text("clientId");
    if (in.reject_if_bad(res)) return;
    auto now = ctx.now();
    Lock* lock = ctx.store.active_lock(file.id, now);
    // The tests go from no lock to another user's lock to another client of the same user. A
    // lapsed lock is not revived here; the client has to acquire again and gets a new clientId.
    if (!lock) {
        send_error(res, 409, "LockNotHeld", "The file is not locked");
    } else if (lock->user_id != user.id) {
        send_locked(ctx, res, *lock);
    } else if (!constant_time_equals(lock->client_id, client_id)) {
        send_error(res, 409, "LockNotHeld", "The lock belongs to another client");
    } else {
        lock->expires_at = now + ctx.options.lock_ttl;
        send_data(res,
                  ordered_json{{"renewed", true}, {"expiresAt", format_time(lock->expires_at)}});
    }
}

void release(ServiceContext& ctx, const File& file, httplib::Response& res, const User& user) {
    const Lock* lock = ctx.store.active_lock(file.id, ctx.now());
    if (lock && lock->user_id != user.id) return send_locked(ctx, res, *lock);
    // Kept in a variable because the erase below ends the life of the lock that the pointer refers
    // to. Releasing a file that is not locked succeeds with "released": false, so a repeated
    // release does no harm.
    bool held = lock != nullptr;
    if (held) ctx.store.locks.erase(file.id);
    send_data(res, ordered_json{{"released", held}});
}

}  // namespace

void add_lock_routes(Routes& routes, ServiceContext& ctx) {
    auto prefix = std::string(kApiPrefix);
    routes.session(Method::Get, prefix + "/locks",
                   [&ctx](const auto&, auto& res, const User&) { list_locks(ctx, res); });
    // Each file route finds the live file of the path first.
    auto on_file = [&ctx](auto handler) {
        return
            [&ctx, handler](const httplib::Request& req, httplib::Response& res, const User& user) {
                const File* file = ctx.store.find_file(req.matches[1].str());
                if (!file) return send_error(res, 404, "NotFound", "File not found");
                handler(*file, req, res, user);
            };
    };
    auto lock_path = prefix + "/files/([^/]+)/lock";
    routes.session(Method::Get, lock_path,
                   on_file([&ctx](const File& f, const auto&, auto& res, const User& u) {
                       lock_status(ctx, f, res, u);
                   }));
    routes.session(Method::Post, lock_path,
                   on_file([&ctx](const File& f, const auto&, auto& res, const User& u) {
                       acquire(ctx, f, res, u);
                   }));
    routes.session(Method::Patch, lock_path,
                   on_file([&ctx](const File& f, const auto& req, auto& res, const User& u) {
                       renew(ctx, f, req, res, u);
                   }));
    routes.session(Method::Delete, lock_path,
                   on_file([&ctx](const File& f, const auto&, auto& res, const User& u) {
                       release(ctx, f, res, u);
                   }));
}

}  // namespace quorvy::dev_service
