#pragma once
// What every endpoint family shares: options, the store with its mutex, the fault injector, the
// service's clock and the signing of storage addresses; and the route registration that puts
// recording, faults and the client checks in front of every handler.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "dev_service/dev_service.h"
#include "dev_service/faults.h"
#include "dev_service/store.h"

namespace quorvy::dev_service {

inline constexpr const char* kApiPrefix = "/v2/desktop";

struct ServiceContext {
    Options options;
    Store store;             // guarded by store_mutex
    std::mutex store_mutex;  // held for the whole of every handler
    FaultInjector faults;
    std::string origin;       // handed-out addresses begin with it
    std::string signing_key;  // signs storage addresses
    std::atomic<std::int64_t> clock_offset_ms{0};
    // The release served at /updates/latest.json and /updates/package; guarded by store_mutex.
    std::optional<PublishedUpdate> update;

    TimePoint now() const;
    // A pre-signed storage address for `method` on `key`, valid until `expires`.
    std::string storage_url(std::string_view method, const std::string& key,
                            std::string_view content_type, TimePoint expires) const;
    std::string storage_signature(std::string_view method, std::string_view key,
                                  std::string_view content_type, std::int64_t expires) const;
};

enum class Method { Get, Post, Put, Patch, Delete };

class Routes {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using SessionHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const User&)>;

    Routes(httplib::Server& server, ServiceContext& ctx) : server_(server), ctx_(ctx) {}

    // Recorded and open to faults; run under the store mutex. No client checks (page, storage).
    void open(Method method, const std::string& pattern, Handler handler);
    // Also needs the x-desktop-secret header.
    void client(Method method, const std::string& pattern, Handler handler);
    // Also needs a valid bearer token; the handler gets its user.
    void session(Method method, const std::string& pattern, SessionHandler handler);
    // Admin endpoints: neither recorded nor open to faults.
    void admin(Method method, const std::string& pattern, Handler handler);
    // Last: answers 404 for every other path, recorded like the rest.
    void fallback();

  private:
    void add(Method method, const std::string& pattern, Handler handler);

    httplib::Server& server_;
    ServiceContext& ctx_;
};

// Starts a session for a user: a new refresh token and its first access token.
TokenPair issue_session(ServiceContext& ctx, const std::string& user_id);

void add_auth_routes(Routes& routes, ServiceContext& ctx);
void add_sign_in_page(Routes& routes, ServiceContext& ctx);
void add_sync_routes(Routes& routes, ServiceContext& ctx);
void add_file_routes(Routes& routes, ServiceContext& ctx);
void add_storage_routes(Routes& routes, ServiceContext& ctx);
void add_folder_routes(Routes& routes, ServiceContext& ctx);
void add_contact_routes(Routes& routes, ServiceContext& ctx);
void add_lock_routes(Routes& routes, ServiceContext& ctx);
void add_admin_routes(Routes& routes, ServiceContext& ctx);
void add_update_routes(Routes& routes, ServiceContext& ctx);

}  // namespace quorvy::dev_service
