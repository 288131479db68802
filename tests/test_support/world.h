#pragma once
// The test world: a temporary folder with a real database and drive folder, and the in-process
// dev service with a client signed in to it. Fixtures hold one (or derive from it) and add the
// engine, the application state or the parts under test on top.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "test_support/dev_service_support.h"
#include "test_support/temp_dir.h"

namespace quorvy::test {

// A client of `base_url` with the test client header value and a credential store of its own.
inline ApiClientOptions client_options(const std::string& base_url,
                                       std::shared_ptr<SecretStore> store = nullptr) {
    ApiClientOptions options;
    options.base_url = base_url;
    options.desktop_secret = dev_service::kTestDesktopSecret;
    options.request_timeout = std::chrono::seconds(5);
    options.secret_store = store ? std::move(store) : std::make_shared<MemorySecretStore>();
    return options;
}

// A client of `service` holding an access token of `user`.
inline ::testing::AssertionResult sign_in(dev_service::DevService& service, ApiClient& client,
                                          const std::string& user = "user-alice") {
    auto tokens = service.sign_in_directly(user);
    if (!tokens)
        return ::testing::AssertionFailure() << "sign-in of " << user << ": " << tokens.error();
    client.set_access_token(tokens->access_token);
    return ::testing::AssertionSuccess();
}

struct WorldOptions {
    std::optional<nlohmann::json> data;  // the service's data set; none: the sample
    dev_service::Options service;
    std::string user = "user-alice";  // signed in; empty: the client stays signed out
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);  // the client's own
    std::string data_folder;                    // below the temporary folder; empty: its top
    std::string drive_folder = "Quorvy Drive";  // below the temporary folder
    bool create_drive = true;                   // false: the test makes the folder itself
};

class World {
  public:
    // Starts the service, signs the client in, opens the database and creates the drive folder.
    ::testing::AssertionResult start_world(const WorldOptions& options = {}) {
        auto started = start_dev_service(service, options.data ? *options.data : sample_data(),
                                         options.service);
        if (!started) return started;
        auto client = client_options(service->api_base_url());
        client.request_timeout = options.request_timeout;
        api = std::make_shared<ApiClient>(client);
        if (!options.user.empty()) {
            auto signed_in = sign_in(*service, *api, options.user);
            if (!signed_in) return signed_in;
        }
        return open_local(options);
    }

    // The local half alone: the database and the drive folder.
    ::testing::AssertionResult open_local(const WorldOptions& options = {}) {
        data_dir = options.data_folder.empty() ? dir.path() : dir.path() / options.data_folder;
        std::filesystem::create_directories(data_dir);
        auto opened = open_database(database_path());
        if (!opened) return ::testing::AssertionFailure() << opened.error().to_string();
        db = *opened;
        drive = dir.path() / options.drive_folder;
        if (options.create_drive) std::filesystem::create_directories(drive);
        return ::testing::AssertionSuccess();
    }

    std::filesystem::path database_path() const { return data_dir / "quorvy.db"; }

    void fault(const std::string& method, const std::string& path, int status, int count = -1) {
        service->add_fault(status_fault(method, path, status, count));
    }
    int count_requests(const std::string& method, const std::string& path) const {
        return test::count_requests(*service, method, path);
    }

    // The row of `id`; none when there is none or it cannot be read.
    std::optional<SyncState> row(const std::string& id) const {
        auto found = db->get_sync_state(id);
        return found ? *found : std::nullopt;
    }
    // The row's sync status, "(none)" without a row.
    std::string status_of(const std::string& id) const {
        const auto found = row(id);
        return found ? found->sync_status : "(none)";
    }

    // Runs `sql` through a second connection (what another program, or a broken schema, does).
    void exec_sql(const std::string& sql) const {
        sqlite3* conn = nullptr;
        sqlite3_open(database_path().c_str(), &conn);
        ASSERT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(conn);
        sqlite3_close(conn);
    }

    TempDir dir;
    std::unique_ptr<dev_service::DevService> service;
    std::shared_ptr<ApiClient> api;
    std::shared_ptr<Database> db;
    std::filesystem::path data_dir;
    std::filesystem::path drive;
};

}  // namespace quorvy::test
