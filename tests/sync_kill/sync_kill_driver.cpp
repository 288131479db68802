// One sync run of the real engine (the drive in stub mode) in a process of its own, so that the
// kill test can end it at any point and start it again.
//
//   sync_kill_driver DATABASE DRIVE_FOLDER
//
// The service address, the client header value and the access token come from the environment
// (QUORVY_KILL_API, QUORVY_KILL_SECRET, QUORVY_KILL_TOKEN), never from the command line. The
// engine's log goes to standard error. Exit status: 0 after a successful run, 1 after a failed
// one, 2 when the run could not be set up.
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "database/connection.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "test_support/stub_mode_engine.h"
#include "utils/logger.h"

namespace {

using namespace quorvy;

const char* env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: sync_kill_driver DATABASE DRIVE_FOLDER\n");
        return 2;
    }
    process_log_sink()->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());

    auto db = open_database(argv[1]);
    if (!db) {
        std::fprintf(stderr, "database: %s\n", db.error().to_string().c_str());
        return 2;
    }
    ApiClientOptions options;
    options.base_url = env_or_empty("QUORVY_KILL_API");
    options.desktop_secret = env_or_empty("QUORVY_KILL_SECRET");
    options.secret_store = std::make_shared<MemorySecretStore>();
    auto api = std::make_shared<ApiClient>(options);
    api->set_access_token(env_or_empty("QUORVY_KILL_TOKEN"));

    auto engine = test::make_stub_mode_engine(api, *db, argv[2]);
    auto summary = engine->run_sync();
    if (!summary) {
        std::printf("failed: %s\n", summary.error().to_string().c_str());
        return 1;
    }
    std::printf("pulled %u pushed %u conflicts %u\n", summary->pulled, summary->pushed,
                summary->conflicts);
    return 0;
}
