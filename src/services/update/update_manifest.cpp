/*
 * Reads the JSON that announces an update and picks out the entry for one platform. The general
 * fields are read first, then the platform's url and signature, and the first problem is returned
 * as a text. The signature is handed on decoded from base64 but is not verified here.
 */
#include "services/update/update_manifest.h"

#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace quorvy {
namespace {

using Json = nlohmann::json;

// A missing key, a value that is not a text and an empty text all give the same error.
Result<std::string, std::string> text_at(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        return make_unexpected(fmt::format("Invalid update manifest: no {}", key));
    }
    return it->get<std::string>();
}

// Absent and null both mean none, while an empty text is kept as a value. Any other type fails the
// whole manifest.
Result<std::optional<std::string>, std::string> optional_text_at(const Json& object,
                                                                 const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return make_unexpected(fmt::format("Invalid update manifest: {} is not a text", key));
    }
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view text,
                                                          std::string_view platform) {
    const auto json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return make_unexpected(std::string("Invalid update manifest"));
    UpdateManifest manifest;
    auto version = text_at(json, "version");
    if (!version) return make_unexpected(version.error());
    manifest.version = *version;
    auto notes = optional_text_at(json, "notes");
    if (!notes) return make_unexpected(notes.error());
    manifest.notes = *notes;
    auto date = optional_text_at(json, "pub_date");
    if (!date) return make_unexpected(date.error());
    manifest.pub_date = *date;

    const auto platforms = json.find("platforms");
    // The order matters: at() throws for a missing key, so contains() has to come before it.
    if (platforms == json.end() || !platforms->is_object() ||
        !platforms->contains(std::string(platform)) ||
        !platforms->at(std::string(platform)).is_object()) {
        return make_unexpected(fmt::format("No update for this platform ({})", platform));
    }
    const Json& entry = platforms->at(std::string(platform));
    auto url = text_at(entry, "url");
    if (!url) return make_unexpected(url.error());
    manifest.url = *url;
    auto signature = text_at(entry, "signature");
    if (!signature) return make_unexpected(signature.error());
    std::vector<unsigned char> decoded(signature->size());
    std::size_t length = 0;
    // sodium_init may be called again at no harm, so this parser does not depend on another caller
    // having run it. Blanks and line breaks are skipped, so wrapped base64 is accepted.
    if (sodium_init() < 0 ||
        sodium_base642bin(decoded.data(), decoded.size(), signature->data(), signature->size(),
                          " \n\r\t", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return make_unexpected(std::string("Invalid update manifest: signature is not base64"));
    }
    // Takes only the decoded bytes, not the whole buffer: "QUJD\n" reserves 5 bytes but decodes to
    // the 3 bytes "ABC".
    manifest.signature.assign(decoded.begin(),
                              decoded.begin() + static_cast<std::ptrdiff_t>(length));
    return manifest;
}

}  // namespace quorvy
