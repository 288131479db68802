#pragma once
// A local stand-in of the document service for tests and demos: the desktop API under "/v2", the
// browser sign-in page "/desktop-auth", pre-signed storage addresses under "/storage", and admin
// endpoints under "/__admin". It listens on 127.0.0.1 only.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dev_service/faults.h"
#include "utils/result.h"

namespace quorvy::dev_service {

// A value for tests; the real client secret comes from the program's configuration.
inline constexpr const char* kTestDesktopSecret = "0123456789abcdef0123456789abcdef";

struct Options {
    int port = 0;  // 0 picks a free port
    std::string desktop_secret = kTestDesktopSecret;
    // Origin that handed-out addresses begin with; empty means the bound address. Loopback only.
    std::string web_origin;
    std::chrono::seconds access_token_ttl{3600};
    std::chrono::seconds refresh_token_ttl{30 * 24 * 3600};
    std::chrono::seconds auth_code_ttl{300};
    std::chrono::seconds storage_url_ttl{900};
    std::chrono::seconds lock_ttl{600};
    // Requests handled at once; each injected delay holds one. 0: the HTTP library's default.
    int handler_threads = 0;
};

struct TokenPair {
    std::string access_token;
    std::string refresh_token;
};

// A file made or changed on the server side. Unset fields of a change stay as they are.
struct FileFields {
    std::optional<std::string> name;
    std::optional<std::string> folder_id;
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
    std::optional<std::string> mime_type;
    std::optional<std::string> visibility;
    std::optional<std::string> content;
};

struct FolderFields {
    std::optional<std::string> name;
    std::optional<std::string> parent_id;
    std::optional<std::string> contact_id;
    std::optional<std::string> company_id;
};

struct ServiceContext;

// A release of the desktop program: its latest.json (served as given) and its package.
struct PublishedUpdate {
    nlohmann::json manifest;
    std::string package;
};

class DevService {
  public:
    // Fails with a description when the fixture or an option is unusable.
    static Result<std::unique_ptr<DevService>, std::string> create(const nlohmann::json& fixture,
                                                                   Options options = {});
    static Result<nlohmann::json, std::string> load_fixture(const std::filesystem::path& file);
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds 127.0.0.1 and serves on a thread of its own until `stop`.
    Result<void, std::string> start();
    void stop();
    int port() const;
    std::string origin() const;        // "http://127.0.0.1:<port>"
    std::string api_base_url() const;  // origin + "/v2"

    // Faults and the request log.
    int add_fault(FaultRule rule);
    void clear_faults();
    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // The service's clock runs this much ahead of the system clock from now on.
    void advance_clock(std::chrono::milliseconds by);

    // Server-side changes, stamped with the service's clock so the delta feed reports them.
    Result<std::string, std::string> create_file(const FileFields& fields);
    Result<void, std::string> update_file(const std::string& id, const FileFields& change);
    Result<void, std::string> delete_file(const std::string& id);
    Result<std::string, std::string> create_folder(const FolderFields& fields);
    Result<void, std::string> update_folder(const std::string& id, const FolderFields& change);
    Result<void, std::string> delete_folder(const std::string& id);
    // Removes a contact or company together with its folders and files.
    Result<void, std::string> remove_contact(const std::string& id);
    Result<void, std::string> remove_company(const std::string& id);
    // Puts a lock on a file in the name of a user, as if that user's client had taken it.
    Result<void, std::string> lock_file_as(const std::string& file_id, const std::string& user_id);
    // Revokes the sessions of one user, or of everyone.
    void revoke_sessions(const std::optional<std::string>& user_id = std::nullopt);
    // The next delta answer asks the client for a new snapshot.
    void request_reset();
    // Serves a release at /updates/latest.json and its package at /updates/package; none
    // answers 404 there.
    void publish_update(std::optional<PublishedUpdate> release);

    // A session as the token exchange would give it, without the browser.
    Result<TokenPair, std::string> sign_in_directly(const std::string& user_id);
    // The whole data set as the admin endpoint shows it (deleted records included).
    nlohmann::json state() const;
    // A live file's bytes.
    std::optional<std::string> file_content(const std::string& id) const;

  private:
    explicit DevService(std::unique_ptr<ServiceContext> ctx);
    struct Server;
    std::unique_ptr<ServiceContext> ctx_;
    std::unique_ptr<Server> server_;
};

}  // namespace quorvy::dev_service
