#pragma once
// Strict readers of the API records (services/api_types.h). Reading rules: keys in any order,
// unknown keys skipped, a key twice or a missing required key fails the whole body, null only in
// optional fields, integers without fraction or exponent and within their range.
//
//   auto page = read_api_record<ApiResponse<ContactsPage>>(body);
//   if (!page) ... page.error().description ...
#include <string>
#include <string_view>
#include <vector>

#include "services/api_types.h"
#include "services/strict_json.h"

namespace quorvy {

bool read_json_value(const StrictJson& j, RefreshData& out, std::string& error);
bool read_json_value(const StrictJson& j, RefreshResponse& out, std::string& error);
bool read_json_value(const StrictJson& j, ApiErrorDetail& out, std::string& error);
bool read_json_value(const StrictJson& j, ApiErrorEnvelope& out, std::string& error);
bool read_json_value(const StrictJson& j, ApiUser& out, std::string& error);
bool read_json_value(const StrictJson& j, ApiAccount& out, std::string& error);
bool read_json_value(const StrictJson& j, TokenData& out, std::string& error);
bool read_json_value(const StrictJson& j, AuthUserInfo& out, std::string& error);
bool read_json_value(const StrictJson& j, ExchangeCodeRequest& out, std::string& error);
bool read_json_value(const StrictJson& j, RemoteFile& out, std::string& error);
bool read_json_value(const StrictJson& j, RemoteFolder& out, std::string& error);
bool read_json_value(const StrictJson& j, RemoteContact& out, std::string& error);
bool read_json_value(const StrictJson& j, RemoteCompany& out, std::string& error);
bool read_json_value(const StrictJson& j, ChangesResponse& out, std::string& error);
bool read_json_value(const StrictJson& j, DownloadUrlData& out, std::string& error);
bool read_json_value(const StrictJson& j, UrlData& out, std::string& error);
bool read_json_value(const StrictJson& j, CreatedFolder& out, std::string& error);
bool read_json_value(const StrictJson& j, Contact& out, std::string& error);
bool read_json_value(const StrictJson& j, ContactsPage& out, std::string& error);
bool read_json_value(const StrictJson& j, AcquireLockData& out, std::string& error);
bool read_json_value(const StrictJson& j, LockStatusData& out, std::string& error);
bool read_json_value(const StrictJson& j, RenewLockData& out, std::string& error);
bool read_json_value(const StrictJson& j, ReleaseLockData& out, std::string& error);

template <class T>
bool read_json_value(const StrictJson& j, ApiResponse<T>& out, std::string& error) {
    return RecordReader("ApiResponse").required("data", out.data).read(j, error);
}

namespace auth_service {
template <class T>
bool read_json_value(const StrictJson& j, ApiResponse<T>& out, std::string& error) {
    return RecordReader("ApiResponse")
        .required("status", out.status)
        .optional("data", out.data)
        .optional("message", out.message)
        .read(j, error);
}
}  // namespace auth_service

// Reads one answer body (JSON text) as T: a record, an envelope, a list of records, or
// StrictJson for "the whole document".
template <class T>
Result<T, RecordReadError> read_api_record(std::string_view body) {
    return read_strict_body<T>(body);
}

// Reads an already parsed value (e.g. a command argument) as T.
template <class T>
Result<T, RecordReadError> read_api_value(const StrictJson& j) {
    return read_strict_value<T>(j);
}
template <class T>
Result<T, RecordReadError> read_api_value(const nlohmann::json& j) {
    return read_strict_value<T>(StrictJson(j));
}

}  // namespace quorvy
