#pragma once
// Release versions as the update server writes them: MAJOR.MINOR.PATCH with an optional
// "-pre.release" part and an optional leading "v"; build metadata after "+" is ignored.
#include <cstdint>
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

}  // namespace quorvy
