// Files: download and upload addresses, upload confirmation, rename, visibility, move, delete.
#include <fmt/format.h>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/http_util.h"
#include "dev_service/mutations.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Hands out signed storage addresses and applies file changes to the store. An upload takes three
// steps: an upload-url handler records a grant in ctx.store.uploads under a random key, the client
// puts its bytes at the signed address, and a confirm handler redeems the grant through
// take_upload and creates or updates the file. The helpers that refuse a request write the answer
// themselves, so a handler must return at once when path_file gives null, locked_by_other gives
// true or take_upload gives nothing.
void send_change_error(httplib::Response& res, const ChangeError& error) {
    send_error(res, error.status, error.status == 404 ? "NotFound" : "ValidationError",
               error.message);
}

// A live file of the request's path, or nothing after a 404 answer.
File* path_file(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    // The id is the first capture of the route's pattern, so this helper works only for routes
    // whose path has an id group.
    File* file = ctx.store.find_file(req.matches[1].str());
    if (!file) send_error(res, 404, "NotFound", "File not found");
    return file;
}

// Refuses a change to a file whose lock another user holds.
bool locked_by_other(ServiceContext& ctx, const File& file, const User& user,
                     httplib::Response& res) {
    const Lock* lock = ctx.store.active_lock(file.id, ctx.now());
    // A user's own lock never stands in the way, whichever of the user's clients took it; the
    // clientId matters only for renewing.
    if (!lock || lock->user_id == user.id) return false;
    const User* holder = ctx.store.find_user(lock->user_id);
    // The holder may no longer be found among the users; the message then shows the bare user id.
    send_error(res, 409, "FileLocked",
               fmt::format("File is locked by {}", holder ? holder->name : lock->user_id));
    return true;
}

void send_upload_address(ServiceContext& ctx, httplib::Response& res, const std::string& key,
                         const std::string& content_type) {
    // One value goes both into the signed address and into expiresAt, so the time told to the
    // client is the one the storage route will enforce.
    auto expires = ctx.now() + ctx.options.storage_url_ttl;
    send_data(res, ordered_json{{"uploadUrl", ctx.storage_url("PUT", key, content_type, expires)},
                                {"s3Key", key},
                                {"contentType", content_type},
                                {"expiresAt", format_time(expires)}});
}

// The uploaded bytes of a grant for `file_id` (none: a new file), or nothing after a 400 answer.
std::optional<std::string> take_upload(ServiceContext& ctx, const std::string& key,
                                       const std::optional<std::string>& file_id, std::int64_t size,
                                       httplib::Response& res) {
    auto grant = ctx.store.uploads.find(key);
    // Both sides are optionals, and two empty ones are equal. A key granted for a new file
    // therefore passes only with no file_id, and a key granted for a version only with that same
    // file's id; neither can be confirmed through the other route.
    if (grant == ctx.store.uploads.end() || grant->second.file_id != file_id) {
        send_error(res, 400, "ValidationError", "Unknown s3Key");
        return std::nullopt;
    }
    if (!grant->second.object) {
        send_error(res, 400, "ValidationError", "Nothing was uploaded under this s3Key");
        return std::nullopt;
    }
    // A wrong size leaves the grant and its bytes in place, so the client can confirm again with
    // the right size or put the object again under the same key.
    if (static_cast<std::int64_t>(grant->second.object->size()) != size) {
        send_error(res, 400, "ValidationError",
                   fmt::format("size {} does not match the {} bytes uploaded", size,
                               grant->second.object->size()));
        return std::nullopt;
    }
    // The bytes are moved out before the erase, which destroys the grant that holds them. After
    // this the key is spent: a second confirm with it gets "Unknown s3Key".
    auto bytes = std::move(*grant->second.object);
    ctx.store.uploads.erase(grant);
    return bytes;
}

void new_upload_url(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    auto name = in.required_text("name");
    auto mime_type = in.required_text("mimeType");
    // The size must be given but is not kept in the grant; the check against the real bytes uses
    // the size sent with the confirmation.
    in.required_size("size");
    auto folder = in.optional_text("folderId");
    auto contact = in.optional_text("contactId");
    auto company = in.optional_text("companyId");
    if (in.reject_if_bad(res)) return;
    // A bad place is refused before a key is granted, so the client does not upload bytes for a
    // file that could not be created there.
    if (auto placed = ctx.store.place(folder, contact, company); !placed) {
        send_error(res, 400, "ValidationError", placed.error());
        return;
    }
    auto key = fmt::format("uploads/{}/{}", ctx.store.account.id, random_hex(16));
    // The grant belongs to no file yet and has no object until put_object stores one. Its content
    // type is also part of the signature, so the PUT must send the same one.
    ctx.store.uploads[key] = UploadGrant{std::nullopt, mime_type, std::nullopt};
    send_upload_address(ctx, res, key, mime_type);
}

void confirm_new_upload(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    auto key = in.required_text("s3Key");
    FileFields fields;
    fields.name = in.required_text("name");
    fields.mime_type = in.required_text("mimeType");
    auto size = in.required_size("size");
    fields.folder_id = in.optional_text("folderId");
    fields.contact_id = in.optional_text("contactId");
    fields.company_id = in.optional_text("companyId");
    if (in.reject_if_bad(res)) return;
    // The place comes with the confirmation and is not remembered from the address request, so it
    // is checked here too. It has to come before take_upload: a refusal at this point leaves the
    // grant usable for another try.
    if (auto placed = ctx.store.place(fields.folder_id, fields.contact_id, fields.company_id);
        !placed) {
        send_error(res, 400, "ValidationError", placed.error());
        return;
    }
    auto bytes = take_upload(ctx, key, std::nullopt, size, res);
    if (!bytes) return;
    fields.content = std::move(*bytes);
    // The outer result says whether the change was accepted, and the pointer inside it is the file
    // in the store, hence the double dereference below.
    auto file = create_file(ctx.store, fields, ctx.now());
    if (!file) return send_change_error(res, file.error());
    send_data(res, file_record(**file, ctx.store.account.id), 201);
}

void version_upload_url(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                        const User& user) {
    File* file = path_file(ctx, req, res);
    // The null test must stay first, as the lock check dereferences file.
    if (!file || locked_by_other(ctx, *file, user, res)) return;
    auto key = fmt::format("files/{}/{}", file->id, random_hex(16));
    // Tying the grant to file->id is what lets take_upload refuse this key for another file.
    ctx.store.uploads[key] = UploadGrant{file->id, file->mime_type, std::nullopt};
    send_upload_address(ctx, res, key, file->mime_type);
}

void confirm_version_upload(ServiceContext& ctx, const httplib::Request& req,
                            httplib::Response& res, const User& user) {
    File* file = path_file(ctx, req, res);
    // Checked again although the address request did so: another user may have taken the lock
    // while the bytes were being uploaded.
    if (!file || locked_by_other(ctx, *file, user, res)) return;
    BodyReader in(req);
    auto key = in.required_text("s3Key");
    auto size = in.required_size("size");
    // Only the content and its type are set here; name, place and visibility stay unset in the
    // change.
    FileFields change;
    change.mime_type = in.required_text("mimeType");
    if (in.reject_if_bad(res)) return;
    auto bytes = take_upload(ctx, key, file->id, size, res);
    if (!bytes) return;
    change.content = std::move(*bytes);
    auto updated = update_file(ctx.store, file->id, change, ctx.now());
    if (!updated) return send_change_error(res, updated.error());
    send_data(res, file_record(**updated, ctx.store.account.id));
}

void download_url(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    File* file = path_file(ctx, req, res);
    if (!file) return;
    auto expires = ctx.now() + ctx.options.storage_url_ttl;
    // The key is "files/" plus the id and the content type is empty. get_object strips that prefix
    // and checks the signature with an empty type too, so the two must change together.
    send_data(res, ordered_json{{"url", ctx.storage_url("GET", "files/" + file->id, "", expires)},
                                {"expiresAt", format_time(expires)}});
}

void patch_file(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                const User& user) {
    File* file = path_file(ctx, req, res);
    if (!file) return;
    BodyReader in(req);
    FileFields change;
    change.name = in.optional_text("name");
    change.visibility = in.optional_text("visibility");
    if (in.reject_if_bad(res)) return;
    if (!change.name && !change.visibility) {
        send_error(res, 400, "ValidationError", "give \"name\" or \"visibility\"");
        return;
    }
    // Only a rename is held back by another user's lock. {"visibility": ...} alone goes through on
    // a locked file, while a body with both fields is refused whole, before anything is changed.
    if (change.name && locked_by_other(ctx, *file, user, res)) return;
    auto updated = update_file(ctx.store, file->id, change, ctx.now());
    if (!updated) return send_change_error(res, updated.error());
    send_data(res, file_record(**updated, ctx.store.account.id));
}

void remove_file(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                 const User& user) {
    File* file = path_file(ctx, req, res);
    if (!file || locked_by_other(ctx, *file, user, res)) return;
    // Copied before the delete, so the answer does not depend on the state of the file afterwards.
    auto id = file->id;
    if (auto done = delete_file(ctx.store, id, ctx.now()); !done) {
        return send_change_error(res, done.error());
    }
    send_data(res, ordered_json{{"_id", id}, {"deleted", true}});
}

// A move names the new place with folderId (null: the top of the owner), contactId or
// companyId; an empty body leaves the file where it is.
void move_file(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
               const User& user) {
    File* file = path_file(ctx, req, res);
    if (!file || locked_by_other(ctx, *file, user, res)) return;
    BodyReader in(req);
    FileFields change;
    change.folder_id = in.optional_text("folderId");
    // A null and a missing folderId both read as no text, and has tells them apart: {"folderId":
    // null} sets the field and so asks for the top, while {} leaves it unset and asks for no
    // change.
    if (!change.folder_id && in.has("folderId")) change.folder_id = "";
    change.contact_id = in.optional_text("contactId");
    change.company_id = in.optional_text("companyId");
    if (in.reject_if_bad(res)) return;
    auto updated = update_file(ctx.store, file->id, change, ctx.now());
    if (!updated) return send_change_error(res, updated.error());
    send_data(res, file_record(**updated, ctx.store.account.id));
}

}  // namespace

void add_file_routes(Routes& routes, ServiceContext& ctx) {
    auto files = std::string(kApiPrefix) + "/files";
    // These two wrappers give every handler the one signature the router wants. The handler is
    // copied into the inner lambda, as the outer parameter is gone once the route is registered;
    // ctx is held by reference and must outlive the routes. Handlers that check locks need the
    // user, the others do not receive it.
    auto with_user = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res,
                               const User& user) { handler(ctx, req, res, user); };
    };
    auto without_user = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res, const User&) {
            handler(ctx, req, res);
        };
    };
    routes.session(Method::Post, files + "/upload-url", without_user(new_upload_url));
    routes.session(Method::Post, files + "/confirm-upload", without_user(confirm_new_upload));
    // An id group matches exactly one path segment, so these patterns cannot take the two fixed
    // paths above, which have one segment fewer.
    routes.session(Method::Get, files + "/([^/]+)/download", without_user(download_url));
    routes.session(Method::Post, files + "/([^/]+)/upload-url", with_user(version_upload_url));
    routes.session(Method::Post, files + "/([^/]+)/confirm-upload",
                   with_user(confirm_version_upload));
    routes.session(Method::Post, files + "/([^/]+)/move", with_user(move_file));
    routes.session(Method::Patch, files + "/([^/]+)", with_user(patch_file));
    routes.session(Method::Delete, files + "/([^/]+)", with_user(remove_file));
}

}  // namespace quorvy::dev_service
