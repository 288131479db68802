/*
 * Finds, for each scanned folder, the contact whose name fits the folder's name best.
 * build_match_plan moves the contacts into the plan, match_candidates derives one name per usable
 * contact, and match_folder_to_contacts compares each folder with those names. The candidates
 * point into the plan's contact vector, so that vector must keep its elements in place while they
 * are in use. The first equality hit in list order ends the search for a folder; fuzzy scores
 * count only when no contact is equal. Nothing marks a contact as taken, so several folders may
 * get the same one.
 */
#include "capture/contact_match.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "utils/unicode_case.h"

namespace quorvy::capture {
namespace {

// Splits UTF-8 into whole code points, so that a letter of several bytes counts as one edit and
// one unit of length. ICU turns malformed bytes into U+FFFD instead of failing.
std::u32string code_points(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::u32string out;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        // ICU strings are UTF-16: a code point above U+FFFF takes two units, and the index must
        // pass both.
        i += U16_LENGTH(c);
    }
    return out;
}

std::string to_utf8(const std::u32string& text) {
    icu::UnicodeString unicode;
    for (char32_t c : text) unicode.append(static_cast<UChar32>(c));
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool present_non_empty(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// A contact without a type counts as an individual, both when its name is chosen and in the match
// that is returned.
std::string type_of(const Contact& contact) {
    return contact.type.value_or("individual");
}

}  // namespace

std::optional<std::string> contact_match_name(const Contact& contact) {
    const std::string type = type_of(contact);
    if (type == "company" || type == "business") {
        // A company without a business name gets no match name at all; its first and last names
        // are not consulted.
        if (present_non_empty(contact.business_name)) return contact.business_name;
        return std::nullopt;
    }
    const bool first = present_non_empty(contact.first_name);
    const bool last = present_non_empty(contact.last_name);
    if (first && last) return *contact.first_name + " " + *contact.last_name;
    if (first) return contact.first_name;
    if (last) return contact.last_name;
    if (present_non_empty(contact.business_name)) return contact.business_name;
    return std::nullopt;
}

std::string normalize_name(std::string_view text) {
    const std::string lower = unicode_lower(text);
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(lower);
    std::u32string out;
    bool pending_blank = false;
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        i += U16_LENGTH(c);
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
            // A blank is only noted here and written before the next visible character. Trailing
            // white space therefore vanishes, and leading white space is ignored because the
            // output is still empty: "  Jane   Doe " becomes "jane doe".
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out.push_back(U' ');
        pending_blank = false;
        out.push_back(static_cast<char32_t>(c));
    }
    return to_utf8(out);
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
    const std::u32string s = code_points(a);
    const std::u32string t = code_points(b);
    // One row of the distance table is enough: after round i, row[j] is the distance between the
    // first i characters of s and the first j of t. Before the first round that is j insertions.
    std::vector<std::size_t> row(t.size() + 1);
    for (std::size_t j = 0; j <= t.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= s.size(); ++i) {
        // Keeps the previous round's value for j - 1, which the loop has already overwritten in
        // the row by the time the substitution needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= t.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (s[i - 1] == t[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[t.size()];
}

std::uint32_t fuzzy_score(std::string_view normalized_a, std::string_view normalized_b) {
    const std::size_t longest =
        std::max(code_points(normalized_a).size(), code_points(normalized_b).size());
    // Two empty names score 0, which also keeps the division below away from zero.
    if (longest == 0) return 0;
    const double d = static_cast<double>(edit_distance(normalized_a, normalized_b));
    // "jon doe" and "john doe" differ by one edit and the longer has 8 characters: (1 - 1/8) * 90
    // = 78.75, cut to 78.
    const double score = (1.0 - d / static_cast<double>(longest)) * 90.0;
    return score <= 0.0 ? 0u : static_cast<std::uint32_t>(score);
}

std::vector<MatchCandidate> match_candidates(const std::vector<Contact>& contacts) {
    std::vector<MatchCandidate> candidates;
    for (const Contact& contact : contacts) {
        if (auto name = contact_match_name(contact)) candidates.push_back({&contact, *name});
    }
    return candidates;
}

std::optional<ContactMatch> match_folder_to_contacts(
    std::string_view folder_name, const std::vector<MatchCandidate>& candidates) {
    const std::string folder = normalize_name(folder_name);
    auto make = [](const MatchCandidate& c, std::uint32_t score, const char* tier) {
        return ContactMatch{c.contact->id, c.match_name, type_of(*c.contact), score, tier};
    };
    std::optional<ContactMatch> best;
    for (const MatchCandidate& candidate : candidates) {
        const Contact& contact = *candidate.contact;
        const bool both = contact.first_name.has_value() && contact.last_name.has_value();
        // Lets a folder called "Doe, Jane" match the contact Jane Doe. This form takes part in the
        // equality tests only, not in the fuzzy score.
        const std::string last_first =
            both ? *contact.last_name + ", " + *contact.first_name : std::string();
        if (candidate.match_name == folder_name) return make(candidate, 100, "exact");
        if (both && last_first == folder_name) return make(candidate, 100, "exact");
        const std::string normalized = normalize_name(candidate.match_name);
        if (normalized == folder) return make(candidate, 95, "normalized");
        if (both && normalize_name(last_first) == folder) return make(candidate, 95, "normalized");
        const std::uint32_t score = fuzzy_score(folder, normalized);
        // The strict comparison keeps the earlier contact on a tie. With 8 characters, three edits
        // give 56 and pass, while four give 45 and are dropped.
        if (score >= 50 && (!best || score > best->score)) best = make(candidate, score, "fuzzy");
    }
    return best;
}

BulkMatchPlan build_match_plan(const ScanResult& scan, std::vector<Contact> contacts) {
    BulkMatchPlan plan;
    plan.contacts = std::move(contacts);
    const auto candidates = match_candidates(plan.contacts);
    for (const ScannedFolder& folder : scan.folders) {
        plan.matches.push_back(
            FolderMatch{folder.folder_name, folder.path,
                        match_folder_to_contacts(folder.folder_name, candidates)});
    }
    plan.root_files = scan.root_files;
    return plan;
}

}  // namespace quorvy::capture
