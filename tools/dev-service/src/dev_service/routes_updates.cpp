// The update server of the desktop program: latest.json and the package it names. Open to faults
// and recorded like the API; an admin endpoint publishes a release.
#include <openssl/evp.h>

#include "dev_service/context.h"
#include "dev_service/http_util.h"

namespace quorvy::dev_service {

namespace {

// Publishes at most one release, held in ctx.update, to the desktop program. The admin route
// decodes and checks a manifest and its package and stores them as a pair; the two public routes
// serve them from there and answer 404 while there is none. The manifest is sent as it was given,
// so the package address in it has to be right when it is published.
std::optional<std::string> base64_decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Four characters decode to three bytes, and EVP_DecodeBlock writes the full three even for a
    // padded group, so the buffer is sized without regard to padding and cut afterwards.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // The returned length counts padding as bytes: "TQ==" reports 3, and taking off one for each
    // "=" leaves the single byte "M".
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

}  // namespace

void add_update_routes(Routes& routes, ServiceContext& ctx) {
    routes.open(Method::Get, "/updates/latest.json", [&ctx](const auto&, auto& res) {
        if (!ctx.update) return send_error(res, 404, "NotFound", "No release published");
        res.status = 200;
        res.set_content(ctx.update->manifest.dump(), "application/json");
    });
    routes.open(Method::Get, "/updates/package", [&ctx](const auto&, auto& res) {
        if (!ctx.update) return send_error(res, 404, "NotFound", "No release published");
        res.status = 200;
        res.set_content(ctx.update->package, "application/octet-stream");
    });
    // {manifest, package: base64}; an empty body withdraws the release.
    routes.admin(Method::Put, "/__admin/update", [&ctx](const auto& req, auto& res) {
        BodyReader in(req);
        // The manifest key alone decides: a body without it withdraws the release even if it has a
        // package.
        if (!in.has("manifest")) {
            ctx.update.reset();
            res.status = 204;
            return;
        }
        auto package = base64_decode(in.required_text("package"));
        if (in.reject_if_bad(res)) return;
        // Both parts are checked before ctx.update is touched, so a refused request leaves the
        // current release in place.
        if (!package || !in.json().at("manifest").is_object()) {
            return send_error(res, 400, "ValidationError",
                              "manifest must be an object, package base64");
        }
        // Manifest and package are replaced together, so a new manifest is never served beside the
        // old package.
        ctx.update = PublishedUpdate{in.json().at("manifest"), std::move(*package)};
        res.status = 204;
    });
}

}  // namespace quorvy::dev_service
