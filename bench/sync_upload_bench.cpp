// Pushes a queue of N pending uploads of new files to the dev service through the sync engine
// (one sync run) and compares the rate with libcurl sending the same files one after another to
// the same endpoints: the upload address, the storage PUT and the confirmation, on one handle
// that keeps its connection open across the batch, which is what a tuned client does.
//
//   sync_upload_bench [--files N] [--size BYTES]
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.h"
#include "dev_service/dev_service.h"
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

// Gives exactly size bytes: a first line with the file's number, padded with a letter that changes
// from file to file. For i = 27 and size 4,096 that is "file 27", a newline and 4,088 times 'b'. A
// size shorter than the first line cuts it off.
std::string content_of(long i, long size) {
    std::string text = fmt::format("file {}\n", i);
    text.resize(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    return text;
}

// Binary mode keeps the bytes as they are on disk; a file that cannot be opened gives an empty
// string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One libcurl handle for the whole batch: its connection stays open from one request to the
// next (curl_easy_reset keeps it).
class Curl {
  public:
    Curl() : handle_(curl_easy_init()) {}
    ~Curl() { curl_easy_cleanup(handle_); }
    // The object owns the handle, and a copy would clean it up a second time.
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;

    // The answer's body, or none for a failed request or a status of 400 or more.
    std::optional<std::string> request(const char* method, const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string& body) {
        // Clears the options of the request before, which still point at that call's body, headers
        // and answer, all of them possibly gone by now.
        curl_easy_reset(handle_);
        curl_slist* list = nullptr;
        // libcurl copies each string into the list but not the list itself, so it may be freed
        // only after the transfer.
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        std::string answer;
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        // Setting POSTFIELDS makes the request a POST; this replaces the verb alone, so a PUT
        // sends its body by the same path.
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
        // libcurl keeps this pointer without copying the data, so body must live until
        // curl_easy_perform returns. The explicit size below lets the body hold zero bytes, which
        // would otherwise end it early.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle_, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Curl::append);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &answer);
        const CURLcode done = curl_easy_perform(handle_);
        curl_slist_free_all(list);
        // Read before the result is checked, so that connections opened by failed requests are
        // counted too.
        long opened = 0;  // new connections this transfer made
        if (curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK)
            connections_ += opened;
        if (done != CURLE_OK) return std::nullopt;
        return answer;
    }

    // Connections opened so far (one when every request reused the first).
    long connections() const { return connections_; }

  private:
    // libcurl may call this several times for one answer, so each piece is added to the end.
    // Returning anything but the number of bytes it was given would make libcurl abort the
    // transfer.
    static std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    CURL* handle_;
    long connections_ = 0;
};

// The three requests of one new file, as the engine sends them.
bool curl_upload(Curl& curl, const std::string& api_base, const std::vector<std::string>& session,
                 const fs::path& file) {
    // Names the same contact as the uploads queued for the engine in main, so both sides add files
    // for one contact.
    const nlohmann::json body = {{"name", file.filename().string()},
                                 {"mimeType", "text/plain"},
                                 {"size", fs::file_size(file)},
                                 {"contactId", "contact-jane"}};
    // A copy, so that the content type is added for the two API calls only. The storage PUT gets
    // neither this list nor the session's headers.
    auto json_headers = session;
    json_headers.push_back("Content-Type: application/json");
    const auto answer =
        curl.request("POST", api_base + "/desktop/files/upload-url", json_headers, body.dump());
    if (!answer) return false;
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object test below like any other wrong answer.
    const auto address = nlohmann::json::parse(*answer, nullptr, false);
    if (!address.is_object() || !address.contains("data")) return false;
    const auto& data = address["data"];
    const std::string type = data.value("contentType", std::string("text/plain"));
    if (!curl.request("PUT", data.value("uploadUrl", std::string()),
                      {"Content-Type: " + type, "x-amz-server-side-encryption: aws:kms"},
                      read_text(file))) {
        return false;
    }
    // The confirmation repeats the fields of the first request and adds the storage key that came
    // with the upload address, so it can be built only after that answer.
    nlohmann::json confirm = body;
    confirm["s3Key"] = data.value("s3Key", std::string());
    return curl
        .request("POST", api_base + "/desktop/files/confirm-upload", json_headers, confirm.dump())
        .has_value();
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
    // This first run comes before the clock starts, so the initial sync is not counted as upload
    // time. The lookup of the notes file below reads the state it leaves in the database.
    if (auto built = engine->run_sync(); !built) {
        std::fprintf(stderr, "first sync: %s\n", built.error().to_string().c_str());
        return 3;
    }

    // The new files go into Jane's folder, queued as the folder watcher queues them.
    auto notes = (*db)->get_sync_state("file-jane-notes");
    // Three cases stop here: the lookup failed, it found no record, or the record has no local
    // path to take the folder from.
    if (!notes || !*notes || !(*notes)->local_path) return 3;
    const fs::path folder = to_native_path(drive, *(*notes)->local_path).parent_path();
    for (long i = 0; i < o.files; ++i) {
        const fs::path file = folder / fmt::format("Upload {}.txt", i);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before its change is queued.
        std::ofstream(file, std::ios::binary) << content_of(i, o.size);
        if (!(*db)->enqueue_change("upload", "file", std::nullopt, file.string(),
                                   R"({"companyId":null,"contactId":"contact-jane"})")) {
            return 3;
        }
    }
    // Writing and queueing the files is already done; the time covers the whole run_sync call.
    auto started = Steady::now();
    auto pushed = engine->run_sync();
    const double engine_s = seconds_since(started);
    // The rate below divides the number of files asked for by the time, so a run that pushed fewer
    // would look faster than it was.
    if (!pushed || pushed->pushed != static_cast<std::uint32_t>(o.files)) {
        std::fprintf(
            stderr, "engine pushed %s\n",
            pushed ? std::to_string(pushed->pushed).c_str() : pushed.error().to_string().c_str());
        return 4;
    }

    // Lies beside the drive folder, not in it, so these files stay out of the tree the engine was
    // given.
    const fs::path outside = temp.path() / "curl";
    fs::create_directories(outside);
    const std::vector<std::string> session = {
        "Authorization: Bearer " + tokens->access_token,
        std::string("x-desktop-secret: ") + dev_service::kTestDesktopSecret};
    // Written before the clock starts, with the same contents as the engine's files. Reading them
    // back is timed, as curl_upload does that for each PUT.
    for (long i = 0; i < o.files; ++i) {
        std::ofstream(outside / fmt::format("Curl {}.txt", i), std::ios::binary)
            << content_of(i, o.size);
    }
    Curl curl;
    started = Steady::now();
    for (long i = 0; i < o.files; ++i) {
        if (!curl_upload(curl, (*service)->api_base_url(), session,
                         outside / fmt::format("Curl {}.txt", i))) {
            std::fprintf(stderr, "libcurl upload %ld failed\n", i);
            return 5;
        }
    }
    const double curl_s = seconds_since(started);

    const double engine_rate = static_cast<double>(o.files) / engine_s;
    const double curl_rate = static_cast<double>(o.files) / curl_s;
    fmt::print("engine queue push: {} files of {} bytes in {:.2f} s ({:.0f} files/s)\n", o.files,
               o.size, engine_s, engine_rate);
    fmt::print(
        "libcurl, one by one on one handle ({} connection(s)): {} files of {} bytes in {:.2f} s "
        "({:.0f} files/s)\n",
        curl.connections(), o.files, o.size, curl_s, curl_rate);
    // Above 1 means the engine was faster: 1,000 files in 2 s against 4 s are 500 and 250 files
    // per second, a ratio of 2.00.
    fmt::print("engine rate / curl rate: {:.2f}\n", engine_rate / curl_rate);
    return 0;
}
