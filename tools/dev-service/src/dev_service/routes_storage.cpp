// The object storage behind the pre-signed addresses: PUT for uploads, GET for downloads. These
// requests carry no client header or token; the signed address is their permission.
#include <fmt/format.h>

#include <charconv>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/http_util.h"

namespace quorvy::dev_service {

namespace {

// Plays the object storage for the addresses the file routes sign. A PUT must match a grant in
// ctx.store.uploads and leaves its bytes there, where confirming the upload picks them up; a GET
// reads the content of a file in the store. Both pass through check_signature, which recomputes
// the signature from the method, key, content type and expiry, so an address made for one of these
// does not serve for another.
constexpr const char* kEncryptionHeader = "x-amz-server-side-encryption";

// Checks the address's signature and expiry; answers 403 when they do not hold.
bool check_signature(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                     std::string_view method, const std::string& key,
                     const std::string& content_type) {
    auto expires_text = req.get_param_value("expires");
    std::int64_t expires = 0;
    auto [end, error] =
        std::from_chars(expires_text.data(), expires_text.data() + expires_text.size(), expires);
    // The whole text must be a number before it goes into the signature; the short-circuit keeps a
    // half-parsed expiry out of the comparison.
    if (expires_text.empty() || error != std::errc() ||
        end != expires_text.data() + expires_text.size() ||
        !constant_time_equals(req.get_param_value("signature"),
                              ctx.storage_signature(method, key, content_type, expires))) {
        send_storage_error(res, 403, "SignatureDoesNotMatch",
                           "The request signature we calculated does not match the signature "
                           "you provided.");
        return false;
    }
    // The expiry is covered by the signature already checked, so a client cannot extend it. The
    // end is exclusive: an address that expires at second 1000 works at 999 and is refused at
    // 1000.
    if (unix_seconds(ctx.now()) >= expires) {
        send_storage_error(res, 403, "AccessDenied", "Request has expired");
        return false;
    }
    return true;
}

void put_object(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto key = req.matches[1].str();
    auto grant = ctx.store.uploads.find(key);
    // The grant comes first because the signed content type is read from it. Once an upload is
    // confirmed its grant is gone, so a late PUT to the same address ends here.
    if (grant == ctx.store.uploads.end()) {
        send_storage_error(res, 403, "AccessDenied", "Access Denied");
        return;
    }
    if (!check_signature(ctx, req, res, "PUT", key, grant->second.content_type)) return;
    // The comparison is exact: "text/plain; charset=utf-8" does not match a grant for
    // "text/plain".
    if (req.get_header_value("Content-Type") != grant->second.content_type) {
        send_storage_error(res, 403, "SignatureDoesNotMatch",
                           "The Content-Type does not match the signed upload.");
        return;
    }
    // The bucket refuses objects that are not encrypted with the account's key.
    if (req.get_header_value(kEncryptionHeader) != "aws:kms") {
        send_storage_error(res, 403, "AccessDenied",
                           "Uploads must set x-amz-server-side-encryption: aws:kms");
        return;
    }
    // The bytes wait in the grant and no file changes yet. Another PUT before the confirmation
    // replaces them.
    grant->second.object = req.body;
    // The tag depends on the body alone, so equal bytes get equal tags; the quotes are part of the
    // ETag syntax.
    res.set_header("ETag", fmt::format("\"{}\"", hmac_sha256_hex("etag", req.body).substr(0, 32)));
    res.status = 200;
}

void get_object(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res) {
    auto key = req.matches[1].str();
    if (!check_signature(ctx, req, res, "GET", key, "")) return;
    // rfind with position 0 tests for a prefix, and 6 is the length of "files/": the key
    // "files/ab12" looks up the file "ab12". Keys that start with "uploads/" cannot be read back.
    const File* file = key.rfind("files/", 0) == 0 ? ctx.store.find_file(key.substr(6)) : nullptr;
    if (!file) {
        send_storage_error(res, 404, "NoSuchKey", "No object has this key.");
        return;
    }
    res.status = 200;
    res.set_content(file->content, file->mime_type);
}

}  // namespace

void add_storage_routes(Routes& routes, ServiceContext& ctx) {
    // The group takes slashes too, since storage keys such as "files/ab12" contain them.
    routes.open(Method::Put, "/storage/(.+)",
                [&ctx](const auto& req, auto& res) { put_object(ctx, req, res); });
    routes.open(Method::Get, "/storage/(.+)",
                [&ctx](const auto& req, auto& res) { get_object(ctx, req, res); });
}

}  // namespace quorvy::dev_service
