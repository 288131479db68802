/*
 * Translates the two change_queue enums to and from the texts stored in the database. Each enum
 * has one table of pairs, and both the parser and the to_text overload search it from the top, so
 * the two directions cannot drift apart. A stored text must therefore keep its spelling, or rows
 * written earlier fall through to the parser's default.
 */
#include "database/models.h"

#include <array>
#include <utility>

namespace quorvy {
namespace {

constexpr std::array<std::pair<ChangeOperation, std::string_view>, 10> kOperationTexts{{
    {ChangeOperation::Upload, "upload"},
    {ChangeOperation::Update, "update"},
    {ChangeOperation::Delete, "delete"},
    {ChangeOperation::Move, "move"},
    {ChangeOperation::Rename, "rename"},
    {ChangeOperation::Download, "download"},
    {ChangeOperation::CreateFolder, "create_folder"},
    {ChangeOperation::DeleteFolder, "delete_folder"},
    {ChangeOperation::MoveFolder, "move_folder"},
    {ChangeOperation::RenameFolder, "rename_folder"},
}};

constexpr std::array<std::pair<ChangeStatus, std::string_view>, 4> kStatusTexts{{
    {ChangeStatus::Pending, "pending"},
    {ChangeStatus::Processing, "processing"},
    {ChangeStatus::Completed, "completed"},
    {ChangeStatus::Failed, "failed"},
}};

}  // namespace

ChangeOperation parse_change_operation(std::string_view text) {
    for (const auto& [op, t] : kOperationTexts) {
        if (t == text) return op;
    }
    // A text outside the table is not an error here: "Upload" with a capital U matches no entry
    // and gives Update.
    return ChangeOperation::Update;
}

ChangeStatus parse_change_status(std::string_view text) {
    for (const auto& [status, t] : kStatusTexts) {
        if (t == text) return status;
    }
    return ChangeStatus::Pending;
}

std::string_view to_text(ChangeOperation op) {
    for (const auto& [o, t] : kOperationTexts) {
        if (o == op) return t;
    }
    // The table lists every enumerator, so only a value cast from outside the enum gets here.
    return "update";
}

std::string_view to_text(ChangeStatus status) {
    for (const auto& [s, t] : kStatusTexts) {
        if (s == status) return t;
    }
    return "pending";
}

}  // namespace quorvy
