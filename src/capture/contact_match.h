#pragma once
// Proposes, for a bulk-upload sub-folder, the contact whose name best matches the folder's
// name: an exact hit (100), a hit after normalising (95), or the best fuzzy score (50 to 89).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_records.h"
#include "services/api_types.h"

namespace quorvy::capture {

// The name a contact is matched by: the business name for the types "company" and "business";
// otherwise "first last", one of them, or the business name; none when nothing is left.
std::optional<std::string> contact_match_name(const Contact& contact);

// Trimmed, fully lower-cased (Unicode case mapping), inner runs of white space made one blank.
std::string normalize_name(std::string_view text);

// Levenshtein distance over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);
// (1 - d/m) * 90 in double precision, clamped at 0 and truncated.
std::uint32_t fuzzy_score(std::string_view normalized_a, std::string_view normalized_b);

struct MatchCandidate {
    const Contact* contact = nullptr;
    std::string match_name;
};

// Every contact that has a match name, in list order.
std::vector<MatchCandidate> match_candidates(const std::vector<Contact>& contacts);

std::optional<ContactMatch> match_folder_to_contacts(std::string_view folder_name,
                                                     const std::vector<MatchCandidate>& candidates);

// One FolderMatch per scanned folder, in order.
BulkMatchPlan build_match_plan(const ScanResult& scan, std::vector<Contact> contacts);

}  // namespace quorvy::capture
