// Pushes a queue of N pending uploads of new files to the dev service through the sync engine
// (one sync run) and compares the rate with curl sending the same files one after another to
// the same endpoints: the upload address, the storage PUT and the confirmation, one curl
// process per request, as a script would.
//
//   sync_upload_bench [--files N] [--size BYTES]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "database/connection.h"
#include "dev_service/dev_service.h"
#include "platform/desktop/spawn.h"
#include "platform/secret_store.h"
#include "services/api_client.h"
#include "test_support/stub_mode_engine.h"
#include "test_support/temp_dir.h"
#include "utils/drive_path.h"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct Options {
    long files = 1'000;
    long size = 4'096;
};

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

std::string content_of(long i, long size) {
    std::string text = fmt::format("file {}\n", i);
    text.resize(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    return text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One curl request; the answer body goes to `out`. The headers with the session come from a
// config file, so that the token never shows on a command line.
int curl(const std::vector<std::string>& args, const fs::path& config, const fs::path& out) {
    std::vector<std::string> argv = {"curl", "-s", "-f", "--max-time", "60", "-o", out.string()};
    if (!config.empty()) {
        argv.push_back("-K");
        argv.push_back(config.string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    auto status = platform::run_program(argv);
    return status ? *status : 127;
}

// The three requests of one new file, as the engine sends them.
bool curl_upload(const std::string& api_base, const fs::path& config, const fs::path& file,
                 const fs::path& scratch) {
    const nlohmann::json body = {{"name", file.filename().string()},
                                 {"mimeType", "text/plain"},
                                 {"size", fs::file_size(file)},
                                 {"contactId", "contact-jane"}};
    const fs::path answer = scratch / "answer.json";
    if (curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body.dump(),
              api_base + "/desktop/files/upload-url"},
             config, answer) != 0) {
        return false;
    }
    const auto address = nlohmann::json::parse(read_text(answer), nullptr, false);
    if (!address.is_object() || !address.contains("data")) return false;
    const auto& data = address["data"];
    const std::string type = data.value("contentType", std::string("text/plain"));
    if (curl({"-X", "PUT", "-T", file.string(), "-H", "Content-Type: " + type, "-H",
              "x-amz-server-side-encryption: aws:kms", data.value("uploadUrl", std::string())},
             {}, scratch / "put.out") != 0) {
        return false;
    }
    nlohmann::json confirm = body;
    confirm["s3Key"] = data.value("s3Key", std::string());
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                 confirm.dump(), api_base + "/desktop/files/confirm-upload"},
                config, scratch / "confirm.json") == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--files") o.files = std::stol(argv[i + 1]);
        if (key == "--size") o.size = std::stol(argv[i + 1]);
    }
    auto fixture = dev_service::DevService::load_fixture(QUORVY_DEV_SERVICE_FIXTURE);
    if (!fixture) return 2;
    auto service = dev_service::DevService::create(*fixture);
    if (!service || !(*service)->start()) return 2;
    auto tokens = (*service)->sign_in_directly("user-alice");
    if (!tokens) return 2;

    TempDir temp;
    const fs::path drive = temp.path() / "drive";
    auto db = open_database(temp.path() / "quorvy.db");
    if (!db) return 2;
    ApiClientOptions options;
    options.base_url = (*service)->api_base_url();
    options.desktop_secret = dev_service::kTestDesktopSecret;
    options.secret_store = std::make_shared<MemorySecretStore>();
    auto api = std::make_shared<ApiClient>(options);
    api->set_access_token(tokens->access_token);
    auto engine = test::make_stub_mode_engine(api, *db, drive);
    if (auto built = engine->run_sync(); !built) {
        std::fprintf(stderr, "first sync: %s\n", built.error().to_string().c_str());
        return 3;
    }

    // The new files go into Jane's folder, queued as the folder watcher queues them.
    auto notes = (*db)->get_sync_state("file-jane-notes");
    if (!notes || !*notes || !(*notes)->local_path) return 3;
    const fs::path folder = to_native_path(drive, *(*notes)->local_path).parent_path();
    for (long i = 0; i < o.files; ++i) {
        const fs::path file = folder / fmt::format("Upload {}.txt", i);
        std::ofstream(file, std::ios::binary) << content_of(i, o.size);
        if (!(*db)->enqueue_change("upload", "file", std::nullopt, file.string(),
                                   R"({"companyId":null,"contactId":"contact-jane"})")) {
            return 3;
        }
    }
    auto started = Steady::now();
    auto pushed = engine->run_sync();
    const double engine_s = seconds_since(started);
    if (!pushed || pushed->pushed != static_cast<std::uint32_t>(o.files)) {
        std::fprintf(
            stderr, "engine pushed %s\n",
            pushed ? std::to_string(pushed->pushed).c_str() : pushed.error().to_string().c_str());
        return 4;
    }

    const fs::path outside = temp.path() / "curl";
    fs::create_directories(outside);
    const fs::path config = temp.path() / "session.cfg";
    std::ofstream(config) << fmt::format(
        "header = \"Authorization: Bearer {}\"\nheader = \"x-desktop-secret: {}\"\n",
        tokens->access_token, dev_service::kTestDesktopSecret);
    for (long i = 0; i < o.files; ++i) {
        std::ofstream(outside / fmt::format("Curl {}.txt", i), std::ios::binary)
            << content_of(i, o.size);
    }
    started = Steady::now();
    for (long i = 0; i < o.files; ++i) {
        if (!curl_upload((*service)->api_base_url(), config,
                         outside / fmt::format("Curl {}.txt", i), temp.path())) {
            std::fprintf(stderr, "curl upload %ld failed (curl must be installed: Debian curl)\n",
                         i);
            return 5;
        }
    }
    const double curl_s = seconds_since(started);

    const double engine_rate = static_cast<double>(o.files) / engine_s;
    const double curl_rate = static_cast<double>(o.files) / curl_s;
    fmt::print("engine queue push: {} files of {} bytes in {:.2f} s ({:.0f} files/s)\n", o.files,
               o.size, engine_s, engine_rate);
    fmt::print("curl, one by one:  {} files of {} bytes in {:.2f} s ({:.0f} files/s)\n", o.files,
               o.size, curl_s, curl_rate);
    fmt::print("engine rate / curl rate: {:.2f}\n", engine_rate / curl_rate);
    return 0;
}
