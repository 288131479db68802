/*
 * Runs the HTTP service inside the calling process and lets its owner change the data behind the
 * clients' backs. Creation checks the options and loads the fixture into a context that lives as
 * long as the object; starting registers the routes, binds the port and hands the listening loop
 * to a thread. Stopping discards only the HTTP server, so data, rules and the request log are
 * still there on the next start. The direct data calls take the same store mutex as the request
 * handlers, while the fault calls rely on the injector's own lock.
 */
#include "dev_service/dev_service.h"

#include <fmt/format.h>
#include <httplib.h>

#include <fstream>
#include <regex>
#include <thread>

#include "dev_service/context.h"
#include "dev_service/crypto.h"
#include "dev_service/mutations.h"
#include "dev_service/records.h"

namespace quorvy::dev_service {

using nlohmann::json;

// One run of the HTTP server. The thread works on http through a raw pointer, so it must be joined
// before this object is destroyed.
struct DevService::Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
};

namespace {

constexpr const char* kLoopback = "127.0.0.1";

bool is_loopback_origin(const std::string& origin) {
    // The whole text must match: scheme, one of three hosts and an optional port of up to five
    // digits. A path, even a lone trailing slash, does not match.
    static const std::regex pattern(R"(^https?://(127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?$)");
    return std::regex_match(origin, pattern);
}

// The change functions report a ChangeError, of which callers of this class get only the message.
// A successful value is moved through unchanged.
template <class T>
Result<T, std::string> without_status(Result<T, ChangeError> result) {
    if (!result) return make_unexpected(result.error().message);
    return std::move(*result);
}

Result<void, std::string> without_status(Result<void, ChangeError> result) {
    if (!result) return make_unexpected(result.error().message);
    return {};
}

}  // namespace

Result<std::unique_ptr<DevService>, std::string> DevService::create(const json& fixture,
                                                                    Options options) {
    if (options.port < 0 || options.port > 65535) {
        return make_unexpected(fmt::format("port {} is out of range", options.port));
    }
    if (options.desktop_secret.empty()) {
        return make_unexpected(std::string("the desktop secret must not be empty"));
    }
    while (!options.web_origin.empty() && options.web_origin.back() == '/') {
        options.web_origin.pop_back();
    }
    if (!options.web_origin.empty() && !is_loopback_origin(options.web_origin)) {
        return make_unexpected(fmt::format(
            "web origin {} is not a loopback origin (http://127.0.0.1, localhost or [::1])",
            options.web_origin));
    }
    auto ctx = std::make_unique<ServiceContext>();
    auto store = Store::from_fixture(fixture, ctx->now());
    if (!store) return make_unexpected("fixture: " + store.error());
    ctx->options = std::move(options);
    ctx->store = std::move(*store);
    // 32 random bytes, so 64 hexadecimal characters, drawn once for each created service. The key
    // stays the same over a stop and a new start.
    ctx->signing_key = random_hex(32);
    // The constructor is private, which std::make_unique cannot reach, hence the plain new.
    return std::unique_ptr<DevService>(new DevService(std::move(ctx)));
}

Result<json, std::string> DevService::load_fixture(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return make_unexpected(fmt::format("cannot read {}", file.string()));
    // With exceptions switched off by the last argument, bad JSON comes back as a discarded value,
    // which the next check turns into an error.
    auto fixture = json::parse(in, nullptr, false);
    if (fixture.is_discarded()) {
        return make_unexpected(fmt::format("{} is not valid JSON", file.string()));
    }
    return fixture;
}

DevService::DevService(std::unique_ptr<ServiceContext> ctx) : ctx_(std::move(ctx)) {}

// The listening thread has to be joined here: destroying a std::thread that is still joinable ends
// the process.
DevService::~DevService() {
    stop();
}

// Everything is built in a local server that becomes server_ only at the end. A failed bind
// therefore leaves the service stopped, and start can be called again.
Result<void, std::string> DevService::start() {
    if (server_) return make_unexpected(std::string("the service is already running"));
    auto server = std::make_unique<Server>();
    // Short keep-alive so that stop() does not wait long for idle client connections.
    server->http.set_keep_alive_timeout(2);
    // cpp-httplib closes a connection after 5 requests by default; a real service keeps it for
    // many more, and a client's connection reuse is part of what the benchmarks measure.
    server->http.set_keep_alive_max_count(1000);
    // An answer goes out in several writes; with Nagle's algorithm on, the second waits for the
    // client's delayed acknowledgement (40 ms) on every reused connection.
    server->http.set_tcp_nodelay(true);
    if (const int threads = ctx_->options.handler_threads; threads > 0) {
        // The library takes ownership of the returned queue and deletes it when listening ends, so
        // a raw new is right here.
        server->http.new_task_queue = [threads] {
            return new httplib::ThreadPool(static_cast<size_t>(threads));
        };
    }

    // The library tries handlers in the order they were registered and takes the first match. The
    // fallback covers every path, so a route added after it would not be reached; new families
    // belong above it.
    Routes routes(server->http, *ctx_);
    add_admin_routes(routes, *ctx_);
    add_auth_routes(routes, *ctx_);
    add_sign_in_page(routes, *ctx_);
    add_sync_routes(routes, *ctx_);
    add_file_routes(routes, *ctx_);
    add_lock_routes(routes, *ctx_);
    add_folder_routes(routes, *ctx_);
    add_contact_routes(routes, *ctx_);
    add_storage_routes(routes, *ctx_);
    add_update_routes(routes, *ctx_);
    routes.fallback();

    int port = ctx_->options.port;
    // Both ways of binding are brought to one result: a positive port, or -1 on failure.
    // bind_to_any_port returns the port the system chose, or -1 itself.
    if (port == 0) {
        port = server->http.bind_to_any_port(kLoopback);
    } else if (!server->http.bind_to_port(kLoopback, port)) {
        port = -1;
    }
    if (port <= 0) {
        return make_unexpected(
            fmt::format("cannot listen on {}:{}", kLoopback, ctx_->options.port));
    }
    server->port = port;
    ctx_->origin = ctx_->options.web_origin.empty() ? fmt::format("http://{}:{}", kLoopback, port)
                                                    : ctx_->options.web_origin;
    // Undoes what an earlier stop() left behind; with the flag still set, injected delays would
    // end at once.
    ctx_->faults.set_stopping(false);
    // The pointer stays valid when the unique_ptr is moved into server_ below, because the Server
    // itself does not move on the heap.
    server->thread = std::thread([http = &server->http] { http->listen_after_bind(); });
    // A stop() that came before the loop had started would not reach it and the join would
    // wait for ever: return only once the server is running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server->http.is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_ = std::move(server);
    return {};
}

// The order matters. Raising the flag first wakes handlers that sit in an injected delay; the join
// waits for running handlers and would otherwise last as long as the delay. The server is
// destroyed only after its thread has ended. Calling this on a stopped service does nothing.
void DevService::stop() {
    if (!server_) return;
    ctx_->faults.set_stopping(true);
    server_->http.stop();
    if (server_->thread.joinable()) server_->thread.join();
    server_.reset();
}

// 0 while the service is not running.
int DevService::port() const {
    return server_ ? server_->port : 0;
}

// Built from the bound port, not from the web_origin option, so it can differ from the origin in
// handed-out addresses. While stopped it ends in ":0".
std::string DevService::origin() const {
    return fmt::format("http://{}:{}", kLoopback, port());
}

std::string DevService::api_base_url() const {
    return origin() + "/v2";
}

// This call and the three after it take no store mutex: the injector guards its rules and its log
// itself.
int DevService::add_fault(FaultRule rule) {
    return ctx_->faults.add(std::move(rule));
}
void DevService::clear_faults() {
    ctx_->faults.clear();
}
std::vector<RecordedRequest> DevService::requests() const {
    return ctx_->faults.requests();
}
void DevService::clear_requests() {
    ctx_->faults.clear_requests();
}

void DevService::advance_clock(std::chrono::milliseconds by) {
    // Steps add up: 1000 ms and then 500 ms put the clock 1500 ms further ahead. The offset is
    // atomic, so no lock is needed.
    ctx_->clock_offset_ms += by.count();
}

Result<std::string, std::string> DevService::create_file(const FileFields& fields) {
    // Held until the return value has been built, so the id is copied out while no handler can
    // change the record. The other data calls below follow the same pattern.
    std::lock_guard lock(ctx_->store_mutex);
    auto file = without_status(dev_service::create_file(ctx_->store, fields, ctx_->now()));
    if (!file) return make_unexpected(file.error());
    return (*file)->id;
}

Result<void, std::string> DevService::update_file(const std::string& id, const FileFields& change) {
    std::lock_guard lock(ctx_->store_mutex);
    auto file = without_status(dev_service::update_file(ctx_->store, id, change, ctx_->now()));
    if (!file) return make_unexpected(file.error());
    // The changed record is not passed on; callers learn only that the change succeeded.
    return {};
}

Result<void, std::string> DevService::delete_file(const std::string& id) {
    std::lock_guard lock(ctx_->store_mutex);
    return without_status(dev_service::delete_file(ctx_->store, id, ctx_->now()));
}

Result<std::string, std::string> DevService::create_folder(const FolderFields& fields) {
    std::lock_guard lock(ctx_->store_mutex);
    auto folder = without_status(dev_service::create_folder(ctx_->store, fields, ctx_->now()));
    if (!folder) return make_unexpected(folder.error());
    return (*folder)->id;
}

Result<void, std::string> DevService::update_folder(const std::string& id,
                                                    const FolderFields& change) {
    std::lock_guard lock(ctx_->store_mutex);
    auto folder = without_status(dev_service::update_folder(ctx_->store, id, change, ctx_->now()));
    if (!folder) return make_unexpected(folder.error());
    return {};
}

Result<void, std::string> DevService::delete_folder(const std::string& id) {
    std::lock_guard lock(ctx_->store_mutex);
    return without_status(dev_service::delete_folder(ctx_->store, id, ctx_->now()));
}

Result<void, std::string> DevService::remove_contact(const std::string& id) {
    std::lock_guard lock(ctx_->store_mutex);
    return without_status(dev_service::remove_contact(ctx_->store, id, ctx_->now()));
}

Result<void, std::string> DevService::remove_company(const std::string& id) {
    std::lock_guard lock(ctx_->store_mutex);
    return without_status(dev_service::remove_company(ctx_->store, id, ctx_->now()));
}

Result<void, std::string> DevService::lock_file_as(const std::string& file_id,
                                                   const std::string& user_id) {
    std::lock_guard lock(ctx_->store_mutex);
    // Read once, so that the start and the expiry of the lock lie exactly lock_ttl apart, 600
    // seconds by default.
    auto now = ctx_->now();
    return without_status(dev_service::lock_file_as(ctx_->store, file_id, user_id, now,
                                                    now + ctx_->options.lock_ttl));
}

void DevService::revoke_sessions(const std::optional<std::string>& user_id) {
    std::lock_guard lock(ctx_->store_mutex);
    dev_service::revoke_sessions(ctx_->store, user_id);
}

void DevService::publish_update(std::optional<PublishedUpdate> release) {
    std::lock_guard lock(ctx_->store_mutex);
    // Manifest and package are replaced together under the mutex, so a handler cannot see one
    // release's manifest with another's package. An empty optional withdraws the release.
    ctx_->update = std::move(release);
}

void DevService::request_reset() {
    std::lock_guard lock(ctx_->store_mutex);
    ctx_->store.reset_required = true;
}

Result<TokenPair, std::string> DevService::sign_in_directly(const std::string& user_id) {
    std::lock_guard lock(ctx_->store_mutex);
    // Checked here so that an unknown id gives an error and no session is issued for it.
    if (!ctx_->store.find_user(user_id)) {
        return make_unexpected(fmt::format("unknown user \"{}\"", user_id));
    }
    return issue_session(*ctx_, user_id);
}

json DevService::state() const {
    std::lock_guard lock(ctx_->store_mutex);
    // The JSON is built completely under the lock and shows the data at one moment.
    return state_record(ctx_->store, ctx_->now());
}

std::optional<std::string> DevService::file_content(const std::string& id) const {
    std::lock_guard lock(ctx_->store_mutex);
    const File* file = ctx_->store.find_file(id);
    if (!file) return std::nullopt;
    // The bytes are copied before the lock is released, so the caller holds nothing that points
    // into the store.
    return file->content;
}

}  // namespace quorvy::dev_service
