// Folders: create, rename, move, delete.
#include "dev_service/context.h"
#include "dev_service/http_util.h"
#include "dev_service/mutations.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

namespace {

// Turns folder requests into calls of create_folder, update_folder and delete_folder. Each handler
// that takes a body reads all its fields first and lets reject_if_bad answer for them together, so
// a malformed request never reaches the store. Create, rename and move then pass their result
// through one function, which sends either the folder's record or the error with its own status;
// remove answers by itself, as it has no folder to show.
void answer(ServiceContext& ctx, httplib::Response& res, const Result<Folder*, ChangeError>& result,
            int status = 200) {
    if (!result) {
        const auto& error = result.error();
        send_error(res, error.status, error.status == 404 ? "NotFound" : "ValidationError",
                   error.message);
        return;
    }
    send_data(res, folder_record(**result, ctx.store.account.id), status);
}

// Bulk upload also sends "visibility"; folders have none here, so it is accepted and not kept.
void create(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    FolderFields fields;
    fields.name = in.required_text("name");
    fields.parent_id = in.optional_text("parentId");
    fields.contact_id = in.optional_text("contactId");
    fields.company_id = in.optional_text("companyId");
    in.optional_text("visibility");
    if (in.reject_if_bad(res)) return;
    answer(ctx, res, create_folder(ctx.store, fields, ctx.now()), 201);
}

void rename(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    FolderFields change;
    // Only the name is set, so the same update_folder that serves moves sees no new parent here.
    change.name = in.required_text("name");
    if (in.reject_if_bad(res)) return;
    answer(ctx, res, update_folder(ctx.store, req.matches[1].str(), change, ctx.now()));
}

// The new parent is parentId (null: the top of the folder's contact or company); an empty body
// leaves the folder where it is.
void move(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    BodyReader in(req);
    FolderFields change;
    change.parent_id = in.optional_text("parentId");
    // A null and a missing parentId both read as no text. {"parentId": null} must mean a move to
    // the top and {} no move, so a key that is present still sets the field. The contact and
    // company are not read here.
    if (!change.parent_id && in.has("parentId")) change.parent_id = "";
    if (in.reject_if_bad(res)) return;
    answer(ctx, res, update_folder(ctx.store, req.matches[1].str(), change, ctx.now()));
}

void remove(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto id = req.matches[1].str();
    // The id was copied out of the path because the answer repeats it. A refusal is sent as 404
    // whatever status the error carries, unlike in the other handlers.
    if (auto done = delete_folder(ctx.store, id, ctx.now()); !done) {
        send_error(res, 404, "NotFound", done.error().message);
        return;
    }
    send_data(res, ordered_json{{"_id", id}, {"deleted", true}});
}

}  // namespace

void add_folder_routes(Routes& routes, ServiceContext& ctx) {
    auto folders = std::string(kApiPrefix) + "/folders";
    // The handler parameter is deduced, so each name passed in must stand for a single function;
    // an overload of create or move would no longer compile here. ctx is kept by reference for as
    // long as the routes exist.
    auto bind = [&ctx](auto handler) {
        return [&ctx, handler](const httplib::Request& req, httplib::Response& res, const User&) {
            handler(ctx, req, res);
        };
    };
    routes.session(Method::Post, folders, bind(create));
    routes.session(Method::Post, folders + "/([^/]+)/move", bind(move));
    routes.session(Method::Patch, folders + "/([^/]+)", bind(rename));
    routes.session(Method::Delete, folders + "/([^/]+)", bind(remove));
}

}  // namespace quorvy::dev_service
