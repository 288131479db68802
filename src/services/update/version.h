#pragma once
// Release versions as the update server writes them: MAJOR.MINOR.PATCH with an optional
// "-pre.release" part and an optional leading "v"; build metadata after "+" is ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace quorvy {

struct ReleaseVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> prerelease;  // empty for a release
};

Result<ReleaseVersion, std::string> parse_release_version(std::string_view text);

// Semantic-versioning precedence: negative, zero or positive.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// Whether `offered` is strictly newer than `running`; an unreadable version is never newer.
bool is_newer_version(std::string_view offered, std::string_view running);

// The version a package's signature vouches for: the value of the "version:" field of the
// signature's trusted comment, whose fields are separated by tabs or spaces
// ("timestamp:1765000000\tfile:quorvy-desktop\tversion:0.2.0"). None when the field is absent,
// empty or given twice.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quorvy
